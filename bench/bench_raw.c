/* Raw baseline for the mail-store benchmark: the same system calls a delivery and a
 * listing need, with nothing around them.
 *   bench_raw deliver DIR COUNT SIZE FSYNC   -> prints deliveries per second
 *   bench_raw list MAILDIR RUNS              -> prints the best listing time in ms */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

/* Times deliveries and listings on a monotonic clock, so a change of the wall clock cannot bend a
   result. A delivery writes a file under tmp, renames it into new and, when asked, syncs both file
   and directory. A listing gathers new and cur into one growing array and sorts it. A failed
   delivery ends the run with status 1 and no rate printed. */
static double now_s(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static int deliver(const char* dir, long count, size_t size, int do_fsync) {
    char* msg = malloc(size);
    char tmp[512], dst[512], newdir[512], tmpdir[512];
    if (msg == NULL) {
        return 1;
    }
    memset(msg, 'x', size);
    snprintf(newdir, sizeof newdir, "%s/new", dir);
    snprintf(tmpdir, sizeof tmpdir, "%s/tmp", dir);
    /* Results are ignored because the directories may already exist; one that could not be made
       shows up as a failing open below. */
    mkdir(dir, 0700);
    mkdir(newdir, 0700);
    mkdir(tmpdir, 0700);
    double t0 = now_s();
    for (long i = 0; i < count; i++) {
        /* The index keeps names apart within a run and the process id between runs side by side:
           index 2 in process 42 at second 1700000000 gives 1700000000.P42Q2.localhost;2, and
           cutting the directory at 400 bytes leaves room for that in 512. */
        snprintf(tmp, sizeof tmp, "%.400s/%ld.P%dQ%ld.localhost;2,", tmpdir, (long)time(NULL),
                 (int)getpid(), i);
        snprintf(dst, sizeof dst, "%.400s/%ld.P%dQ%ld.localhost;2,", newdir, (long)time(NULL),
                 (int)getpid(), i);
        int fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 || write(fd, msg, size) != (ssize_t)size) {
            return 1;
        }
        /* The data must reach the disk before the rename, or a crash could leave a name in new
           without its content. */
        if (do_fsync && fdatasync(fd) != 0) {
            return 1;
        }
        if (close(fd) != 0 ||
            syscall(SYS_renameat2, AT_FDCWD, tmp, AT_FDCWD, dst, 1u /* NOREPLACE */) != 0) {
            return 1;
        }
        /* The rename changes the directory, which needs a sync of its own to last. */
        if (do_fsync) {
            int dfd = open(newdir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (dfd < 0 || fsync(dfd) != 0) {
                return 1;
            }
            close(dfd);
        }
    }
    printf("%.0f\n", (double)count / (now_s() - t0));
    free(msg);
    return 0;
}

struct entry {
    char name[256];
    long ts;
    int64_t size;
};

static int entry_cmp(const void* a, const void* b) {
    const struct entry* x = a;
    const struct entry* y = b;
    /* Compares instead of subtracting, since a difference of longs may not fit an int. By number 9
       sorts before 10, which strcmp would reverse. */
    if (x->ts != y->ts) {
        return x->ts < y->ts ? -1 : 1;
    }
    return strcmp(x->name, y->name);
}

/* Appends the regular, non-hidden files of dir with their sizes. */
static void scan(const char* dir, struct entry** v, size_t* n, size_t* cap) {
    DIR* d = opendir(dir);
    struct dirent* e;
    if (d == NULL) {
        return;
    }
    while ((e = readdir(d)) != NULL) {
        struct stat st;
        /* The dot test also drops . and .., and not following links makes a symbolic link fail the
           regular-file test. */
        if (e->d_name[0] == '.' || fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode)) {
            continue;
        }
        if (*n == *cap) {
            *cap = *cap ? *cap * 2 : 256;
            *v = realloc(*v, *cap * sizeof **v);
        }
        snprintf((*v)[*n].name, sizeof(*v)[*n].name, "%s", e->d_name);
        (*v)[*n].ts = strtol(e->d_name, NULL, 10);
        (*v)[*n].size = st.st_size;
        (*n)++;
    }
    closedir(d);
}

/* Lists MAILDIR/new and MAILDIR/cur and sorts them: the work of one mailbox listing. */
static double list_once(const char* maildir, long* count) {
    char dir[512];
    struct entry* v = NULL;
    size_t n = 0, cap = 0;
    double t0 = now_s();
    snprintf(dir, sizeof dir, "%s/new", maildir);
    scan(dir, &v, &n, &cap);
    snprintf(dir, sizeof dir, "%s/cur", maildir);
    scan(dir, &v, &n, &cap);
    qsort(v, n, sizeof *v, entry_cmp);
    free(v);
    *count = (long)n;
    return (now_s() - t0) * 1000.0;
}

int main(int argc, char** argv) {
    if (argc == 6 && strcmp(argv[1], "deliver") == 0) {
        return deliver(argv[2], atol(argv[3]), (size_t)atol(argv[4]), atoi(argv[5]));
    }
    if (argc == 4 && strcmp(argv[1], "list") == 0) {
        double best = 1e9;
        long count = 0;
        for (int i = 0; i < atoi(argv[3]); i++) {
            double ms = list_once(argv[2], &count);
            /* The fastest run is the one least disturbed by other work on the machine. */
            best = ms < best ? ms : best;
        }
        printf("%.2f %ld\n", best, count);
        return 0;
    }
    fprintf(stderr, "usage: bench_raw deliver DIR COUNT SIZE FSYNC | list MAILDIR RUNS\n");
    return 2;
}

/* Baseline for the reader benchmark: what any scan of the tree costs at least. Lists the
 * "cur" and "new" directories of every account below the mail root, stats each file and
 * reads its first 8,191 bytes. Prints the seconds per pass (best of the runs) and the count.
 * Usage: bench_reader_raw <mail root> <runs> */
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static double now_s(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static long scan_dir(const char* dir, char* buf, size_t size) {
    DIR* d = opendir(dir);
    if (d == NULL) {
        return 0;
    }
    long n = 0;
    struct dirent* e;
    char path[4096];
    while ((e = readdir(d)) != NULL) {
        if (e->d_name[0] == '.') {
            continue;
        }
        snprintf(path, sizeof path, "%s/%s", dir, e->d_name);
        struct stat st;
        if (stat(path, &st) != 0) {
            continue;
        }
        int fd = open(path, O_RDONLY);
        if (fd < 0) {
            continue;
        }
        if (read(fd, buf, size) >= 0) {
            n++;
        }
        close(fd);
    }
    closedir(d);
    return n;
}

static long one_pass(const char* root) {
    static char buf[8191];
    DIR* d = opendir(root);
    if (d == NULL) {
        return 0;
    }
    long n = 0;
    struct dirent* e;
    char dir[4096];
    while ((e = readdir(d)) != NULL) {
        if (e->d_name[0] == '.') {
            continue;
        }
        snprintf(dir, sizeof dir, "%s/%s/cur", root, e->d_name);
        n += scan_dir(dir, buf, sizeof buf);
        snprintf(dir, sizeof dir, "%s/%s/new", root, e->d_name);
        n += scan_dir(dir, buf, sizeof buf);
    }
    closedir(d);
    return n;
}

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s <mail root> <runs>\n", argv[0]);
        return 2;
    }
    int runs = atoi(argv[2]);
    double best = 1e9;
    long n = 0;
    for (int i = 0; i < runs; i++) {
        double t0 = now_s();
        n = one_pass(argv[1]);
        double t = now_s() - t0;
        if (t < best) {
            best = t;
        }
    }
    printf("%.4f %ld\n", best, n);
    return 0;
}

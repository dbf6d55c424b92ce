// Platform helpers for Linux. Everything that differs between operating systems lives
// here; the mail modules call only these functions. Two caches are the only state kept:
// the temporary directory after its first non-empty lookup, and the trees whose file system
// refused a rename without replace.
#include "libtwutil/tw_platform.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>

#include <unistd.h>

#include "libtwutil/tw_sys.h"
#else
#include <dirent.h>
#include <linux/openat2.h>
#include <fcntl.h>
#include <limits.h>
#include <mutex>
#include <poll.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/vfs.h>
#include <iconv.h>
#include <signal.h>
#include <unistd.h>
#endif

#ifndef _WIN32
// Wraps Linux calls for text, files, directories, sockets, polling, time and character sets in
// small functions, many of which give 0 or -1 and leave the cause in errno. The beneath functions
// cut a path into a base and a rest, open the directory that holds the last part, and act on that
// part relative to the descriptor, so links below the base are not followed on the way. Their
// closing steps preserve errno, so the first error reaches the caller. A listing runs open, next,
// close; a poll pass runs add, wait, ready, clear. Threads share two caches, each under its own
// mutex.
constexpr size_t TW_PLATFORM_TEMP_DIR_SIZE = 512;

// An empty path means not looked up yet, which is how static storage starts. Once filled, the path
// is not written again, so tw_get_temp_dir can hand out a pointer to it after releasing the lock.
struct tw_temp_dir_cache {
    std::mutex lock;
    char path[TW_PLATFORM_TEMP_DIR_SIZE];
};
static tw_temp_dir_cache g_temp_dir;

// When this many bases are noted, further ones are not remembered, and their renames go on trying
// the system call first.
constexpr int32_t TW_RENAME_REFUSED_MAX = 8;

// Trees (named by the base directory given to tw_beneath_rename, which costs no stat) whose
// file system refused RENAME_NOREPLACE: their renames go to the fallback at once instead of
// making a call sure to fail, a network round trip each on a network file system.
struct tw_rename_refused_cache {
    std::mutex lock;
    // Entries in use. It only grows, so a noted base stays listed until the process ends.
    int32_t count;
    char bases[TW_RENAME_REFUSED_MAX][TW_PLATFORM_TEMP_DIR_SIZE];
};
static tw_rename_refused_cache g_rename_refused;

#endif // _WIN32

// Gives 0 when all of src fitted and -1 when it was cut; dst is terminated in both cases, and a
// null src counts as "". With dst_size 4, "abc" fits, while "abcd" leaves "abc" and gives -1.
int32_t tw_str_copy(char* dst, size_t dst_size, const char* src) {
    if (dst == nullptr || dst_size == 0) {
        return -1;
    }
    if (src == nullptr) {
        dst[0] = '\0';
        return 0;
    }
    // strnlen looks at no more than dst_size bytes, so a very long src costs nothing extra; a
    // result equal to dst_size means that text and terminator do not fit.
    size_t n = strnlen(src, dst_size);
    if (n < dst_size) {
        memcpy(dst, src, n + 1);
        return 0;
    }
    memcpy(dst, src, dst_size - 1);
    dst[dst_size - 1] = '\0';
    return -1;
}

// Works by length, so src needs no terminator and a NUL inside it is copied like any other byte.
// It gives -1 when the text was cut to dst_size - 1 bytes.
int32_t tw_str_copy_n(char* dst, size_t dst_size, const char* src, size_t src_len) {
    if (dst == nullptr || dst_size == 0) {
        return -1;
    }
    if (src == nullptr) {
        src_len = 0;
    }
    int32_t rc = 0;
    if (src_len >= dst_size) {
        src_len = dst_size - 1;
        rc = -1;
    }
    // A null src has its length set to 0 above, and memcpy must not be given a null pointer even
    // for zero bytes.
    if (src_len > 0) {
        memcpy(dst, src, src_len);
    }
    dst[src_len] = '\0';
    return rc;
}

int32_t tw_str_format(char* dst, size_t dst_size, const char* fmt, ...) {
    if (dst == nullptr || dst_size == 0) {
        return -1;
    }
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(dst, dst_size, fmt, ap);
    va_end(ap);
    if (n < 0) {
        // After a formatting error the buffer's content cannot be relied on, so the caller gets an
        // empty string.
        dst[0] = '\0';
        return -1;
    }
    // vsnprintf returns the length the whole text would have had, without the NUL. With dst_size
    // 8, a result of 7 fits, and 8 means the last character was lost.
    return static_cast<size_t>(n) < dst_size ? 0 : -1;
}

// Changes only A to Z and leaves bytes above 127 alone, so the result does not depend on the
// process locale.
char tw_ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

char tw_ascii_upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// Negative, zero or positive order of at most n bytes with ASCII case folded. A null sorts before
// a string and equals another null. The loop ends at a NUL common to both, so n may be larger than
// either text.
int32_t tw_ascii_ncasecmp(const char* a, const char* b, size_t n) {
    if (a == nullptr || b == nullptr) {
        return a == b ? 0 : (a == nullptr ? -1 : 1);
    }
    for (size_t i = 0; i < n; i++) {
        // Compared as unsigned, so bytes above 127 sort after ASCII whether or not plain char is
        // signed.
        unsigned char ca = static_cast<unsigned char>(tw_ascii_lower(a[i]));
        unsigned char cb = static_cast<unsigned char>(tw_ascii_lower(b[i]));
        if (ca != cb) {
            return ca < cb ? -1 : 1;
        }
        if (ca == '\0') {
            return 0;
        }
    }
    return 0;
}

// SIZE_MAX sets no real bound: the loop ends at the first difference or the common NUL, so both
// strings must be terminated.
int32_t tw_ascii_casecmp(const char* a, const char* b) {
    return tw_ascii_ncasecmp(a, b, SIZE_MAX);
}

// The six-bit value of one base64 character: 'b' gives 1 + 26 = 27 and '9' gives 9 + 52 = 61. The
// padding '=' gives -1 like other characters outside the alphabet, so the caller has to handle it
// separately.
int32_t tw_b64_digit(unsigned char c) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '+') {
        return 62;
    }
    if (c == '/') {
        return 63;
    }
    return -1;
}

// Tells whether text starts with word, ASCII case ignored, and the word ends there, at the NUL or
// at one of the characters in stops. For word "max" and stops " =", "MAX=5" gives 1 and "maximum"
// gives 0.
int32_t tw_ascii_word_is(const char* text, const char* word, const char* stops) {
    if (text == nullptr || word == nullptr) {
        return 0;
    }
    size_t n = strlen(word);
    if (tw_ascii_ncasecmp(text, word, n) != 0) {
        return 0;
    }
    // The compare above stops at a NUL in text, so text has at least n bytes here.
    char after = text[n];
    return (after == '\0' || (stops != nullptr && strchr(stops, after) != nullptr)) ? 1 : 0;
}

// Skips white space, takes one optional sign and then digits up to the first other byte; the value
// is clamped to min and max. digits receives how many digits were read, which tells "no number"
// from a real zero: with min 1, "abc" gives 1 with a count of 0.
int64_t tw_parse_int_clamp(const char* s, int64_t min, int64_t max, int32_t* digits) {
    // The magnitude stops growing here: every limit is reached by then, and the sum of the
    // remaining digits cannot wrap.
    const uint64_t cap = static_cast<uint64_t>(INT64_MAX) + 1;
    int32_t count = 0;
    uint64_t magnitude = 0;
    uint8_t negative = 0;
    if (s != nullptr) {
        while (*s == ' ' || *s == '\t' || *s == '\n' || *s == '\r' || *s == '\v' || *s == '\f') {
            s++;
        }
        if (*s == '+' || *s == '-') {
            negative = (*s == '-') ? 1 : 0;
            s++;
        }
        for (; *s >= '0' && *s <= '9'; s++) {
            uint64_t digit = static_cast<uint64_t>(*s - '0');
            // (cap - digit) / 10 is the largest magnitude that can take this digit without passing
            // cap. For digit 9 that is 922337203685477579, so a magnitude of 922337203685477580
            // saturates; once at cap, the magnitude stays there.
            magnitude = magnitude > (cap - digit) / 10 ? cap : magnitude * 10 + digit;
            count++;
        }
    }
    if (digits != nullptr) {
        *digits = count;
    }
    int64_t value = 0;
    if (negative) {
        // cap is 2 to the power 63, which does not fit in int64_t as a positive number, so it maps
        // straight to INT64_MIN instead of being cast and negated.
        value = magnitude >= cap ? INT64_MIN : -static_cast<int64_t>(magnitude);
    } else {
        value = magnitude >= cap ? INT64_MAX : static_cast<int64_t>(magnitude);
    }
    return value < min ? min : (value > max ? max : value);
}

// The clamp has already brought the value into range, so the cast loses nothing: "99999999999"
// gives 2147483647.
int32_t tw_parse_int32_clamp(const char* s, int32_t* digits) {
    return static_cast<int32_t>(tw_parse_int_clamp(s, INT32_MIN, INT32_MAX, digits));
}

#ifndef _WIN32
void tw_mem_wipe(void* p, size_t len) {
    if (p != nullptr) {
        // The compiler may drop a memset of memory that is not read again; explicit_bzero is
        // guaranteed to stay.
        explicit_bzero(p, len);
    }
}

int32_t tw_get_exe_dir(char* buf, size_t size) {
    if (buf == nullptr || size == 0) {
        return -1;
    }
    char path[PATH_MAX];
    // readlink writes no terminator, so one byte is held back for the NUL added below.
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) {
        (void)tw_str_copy(buf, size, ".");
        return -1;
    }
    path[n] = '\0';
    // For a path without a slash tw_path_parent would succeed with "."; here that has to count as
    // a failure, so it is tested first.
    if (strchr(path, '/') == nullptr || tw_path_parent(path, buf, size) != 0) {
        (void)tw_str_copy(buf, size, ".");
        return -1;
    }
    return 0;
}

// An existing directory also counts as success, including one reached through a link, since
// tw_is_dir follows links. Any other file of that name is a failure, and missing parents are not
// created.
int32_t tw_mkdir(const char* path) {
    if (path == nullptr || path[0] == '\0') {
        return -1;
    }
    if (mkdir(path, 0700) == 0) {
        return 0;
    }
    if (errno == EEXIST && tw_is_dir(path)) {
        return 0;
    }
    return -1;
}

int32_t tw_path_exists(const char* path) {
    struct stat st;
    // stat follows links, so a link whose target is missing counts as not existing, as does a path
    // that cannot be reached.
    return (path != nullptr && stat(path, &st) == 0) ? 1 : 0;
}

int32_t tw_is_dir(const char* path) {
    struct stat st;
    return (path != nullptr && stat(path, &st) == 0 && S_ISDIR(st.st_mode)) ? 1 : 0;
}

void tw_sleep_ms(uint32_t ms) {
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    // nanosleep writes the time still left into ts, so after a signal the loop sleeps only the
    // rest and not the whole pause again.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

int32_t tw_getpid(void) {
    return static_cast<int32_t>(getpid());
}

// Gives at least 1, also when sysconf fails, so the result can be used as a divisor or a thread
// count.
int32_t tw_cpu_count(void) {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n >= 1 && n <= INT32_MAX ? static_cast<int32_t>(n) : 1;
}

uint32_t tw_random_u32(void) {
    uint32_t bits = 0;
    // GRND_NONBLOCK makes the call fail at once, rather than wait, while the kernel's random pool
    // is not yet ready early in the boot.
    if (getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
        // Without the system's random source, time still tells calls apart.
        bits = static_cast<uint32_t>(tw_monotonic_ms());
    }
    return bits;
}

#endif // _WIN32

// Works on the text alone: "/a/b" gives "/a", "/a" gives "/", "a" gives ".", and "/a/" gives "/a"
// because the last slash is the one that cuts. A null path or a parent too long for out gives -1.
int32_t tw_path_parent(const char* path, char* out, size_t out_size) {
    if (path == nullptr) {
        (void)tw_str_copy(out, out_size, nullptr);
        return -1;
    }
    const char* slash = strrchr(path, '/');
    if (slash == nullptr) {
        return tw_str_copy(out, out_size, ".");
    }
    if (slash == path) {
        return tw_str_copy(out, out_size, "/");
    }
    return tw_str_copy_n(out, out_size, path, static_cast<size_t>(slash - path));
}

#ifndef _WIN32
// Goes on after short writes and signals. It returns the number of bytes written; fewer than len
// means an error, with errno set, and that first part has already been written.
size_t tw_write_all(int fd, const void* data, size_t len) {
    const char* p = static_cast<const char*>(data);
    size_t done = 0;
    while (done < len) {
        ssize_t n = write(fd, p + done, len - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                errno = EIO; // no progress and no error: do not spin
            }
            break;
        }
        done += static_cast<size_t>(n);
    }
    return done;
}

int32_t tw_unlink(const char* path) {
    return (path != nullptr && unlink(path) == 0) ? 0 : -1;
}

// The first non-empty of the three variables wins, in the order listed, else /tmp. The first call
// fixes the answer, so later changes to the environment have no effect. The pointer belongs to the
// cache and must not be freed.
const char* tw_get_temp_dir(void) {
    std::lock_guard<std::mutex> guard(g_temp_dir.lock);
    if (g_temp_dir.path[0] == '\0') {
        static const char* const s_vars[] = {"TEMP", "TMP", "TMPDIR"};
        const char* dir = "/tmp";
        for (const char* var : s_vars) {
            const char* v = getenv(var);
            if (v != nullptr && v[0] != '\0') {
                dir = v;
                break;
            }
        }
        (void)tw_str_copy(g_temp_dir.path, sizeof g_temp_dir.path, dir);
    }
    return g_temp_dir.path;
}

int32_t tw_rename_noreplace(const char* from, const char* to) {
    if (from == nullptr || to == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, 1u /* RENAME_NOREPLACE */) == 0) {
        return 0;
    }
    // Only these two errors can mean that the call or its flag is not supported. Others, such as
    // EEXIST or ENOENT, are the real answer and must not lead into the fallback.
    if (errno != EINVAL && errno != ENOSYS) {
        return -1;
    }
    // File systems without RENAME_NOREPLACE: a hard link fails on an existing target.
    struct stat st;
    if (lstat(from, &st) != 0) {
        return -1;
    }
    // A directory cannot be hard-linked, so an existing target is looked for and reported as
    // EEXIST before the plain rename.
    if (S_ISDIR(st.st_mode)) {
        if (lstat(to, &st) == 0) {
            errno = EEXIST;
            return -1;
        }
        return rename(from, to) == 0 ? 0 : -1;
    }
    if (link(from, to) != 0) {
        return -1;
    }
    // Linking first and unlinking second means that an interruption between the two leaves the
    // file under both names, never under none.
    return unlink(from) == 0 ? 0 : -1;
}

int32_t tw_fsync_fd(int fd) {
    // fdatasync writes the data and the metadata needed to read it back, such as the size, but may
    // leave out the timestamps.
    return fdatasync(fd) == 0 ? 0 : -1;
}

// A created or renamed file can lose its name in a crash until the directory that holds the name
// is synced as well as the file.
int32_t tw_fsync_dir(const char* path) {
    if (path == nullptr) {
        return -1;
    }
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    int rc = fsync(fd);
    close(fd);
    return rc == 0 ? 0 : -1;
}

// utimensat with whole seconds. 0 or -1.
static int32_t set_times_at(int dfd, const char* path, int64_t atime, int64_t mtime, int flags) {
    struct timespec ts[2];
    // utimensat expects the access time at index 0 and the modification time at index 1.
    ts[0].tv_sec = static_cast<time_t>(atime);
    ts[0].tv_nsec = 0;
    ts[1].tv_sec = static_cast<time_t>(mtime);
    ts[1].tv_nsec = 0;
    return utimensat(dfd, path, ts, flags) == 0 ? 0 : -1;
}

int32_t tw_set_file_times(const char* path, int64_t atime, int64_t mtime) {
    if (path == nullptr) {
        return -1;
    }
    // With flags 0 a link as the last part is followed, so its target gets the times;
    // tw_beneath_set_times changes the link itself.
    return set_times_at(AT_FDCWD, path, atime, mtime, 0);
}

// Handle of one listing. It owns the DIR stream, which in turn owns the descriptor; tw_dir_close
// releases all of it.
struct tw_dir {
    DIR* dir;
};

// Takes over fd (closed on failure).
static tw_dir* dir_from_fd(int fd) {
    if (fd < 0) {
        return nullptr;
    }
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
        close(fd);
        return nullptr;
    }
    tw_dir* d = static_cast<tw_dir*>(malloc(sizeof *d));
    if (d == nullptr) {
        // The stream has taken over fd by now, so closedir closes both and a separate close(fd)
        // would be a second one.
        closedir(dir);
        return nullptr;
    }
    d->dir = dir;
    return d;
}

tw_dir* tw_dir_open(const char* path) {
    if (path == nullptr) {
        return nullptr;
    }
    return dir_from_fd(open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// ---- Paths below a trusted directory ----------------------------------------------------

// The part of path after base and its slashes ("" for base itself), or null (EINVAL) when
// path is not below base.
static const char* beneath_rel(const char* base, const char* path) {
    size_t bl = base != nullptr ? strlen(base) : 0;
    while (bl > 1 && base[bl - 1] == '/') {
        bl--;
    }
    // The byte after the prefix must be a slash or the end: with base "/srv/m", "/srv/m/a" gives
    // "a", but "/srv/mx" is refused. The comparison is of text only, so path has to spell the base
    // just as base does; ".." parts are dealt with when the rest is opened.
    if (bl == 0 || path == nullptr || strncmp(path, base, bl) != 0 ||
        (path[bl] != '\0' && path[bl] != '/')) {
        errno = EINVAL;
        return nullptr;
    }
    const char* rel = path + bl;
    while (*rel == '/') {
        rel++;
    }
    return rel;
}

// For clean-up after a failed step: the caller reads the error of that step, not one left by
// close.
static void close_keep_errno(int fd) {
    int saved = errno;
    (void)close(fd);
    errno = saved;
}

// Opens the first len bytes of rel below the directory dfd, one part at a time, never
// through a link and never up: for kernels without openat2. The descriptor, or -1.
static int beneath_walk(int dfd, const char* rel, size_t len, int flags, mode_t mode) {
    // The walk closes each level as it goes down, so it starts on a duplicate and leaves the
    // caller's dfd open.
    int fd = fcntl(dfd, F_DUPFD_CLOEXEC, 0);
    size_t i = 0;
    while (fd >= 0 && i < len) {
        size_t j = i;
        while (j < len && rel[j] != '/') {
            j++;
        }
        char part[NAME_MAX + 1];
        size_t n = j - i;
        size_t next = j;
        while (next < len && rel[next] == '/') {
            next++;
        }
        bool last = next >= len;
        int nfd = -1;
        // Empty and "." parts stay in the directory already open, so "a//./b" opens a and then b.
        if (n == 0 || (n == 1 && rel[i] == '.')) {
            i = next;
            continue;
        }
        if (n > NAME_MAX) {
            errno = ENAMETOOLONG;
        } else if (n == 2 && rel[i] == '.' && rel[i + 1] == '.') {
            errno = EXDEV; // stricter than openat2, which allows one that stays below
        } else {
            memcpy(part, rel + i, n);
            part[n] = '\0';
            // Only the last part gets the caller's flags and mode. Directories on the way are
            // opened with O_PATH, which asks for no read permission on them.
            nfd = last ? openat(fd, part, flags | O_NOFOLLOW | O_CLOEXEC, mode)
                       : openat(fd, part, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        // O_PATH with O_NOFOLLOW opens a link itself: it is no directory to go on from.
        struct stat st;
        if (nfd >= 0 && !last && (fstat(nfd, &st) != 0 || !S_ISDIR(st.st_mode))) {
            (void)close(nfd);
            nfd = -1;
            errno = ELOOP;
        }
        // The level above is finished with, whether or not the step down worked. After a failure
        // nfd is -1, which ends the loop with errno still describing that failure.
        close_keep_errno(fd);
        fd = nfd;
        i = next;
    }
    return fd;
}

// openat2 with RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH where the kernel has it, else the walk.
static int beneath_at(int dfd, const char* rel, size_t len, int flags, mode_t mode) {
    char part[PATH_MAX];
    if (len >= sizeof part) {
        errno = ENAMETOOLONG;
        return -1;
    }
    // openat2 does not accept an empty path, so the directory itself is answered with a duplicate
    // descriptor.
    if (len == 0) {
        return fcntl(dfd, F_DUPFD_CLOEXEC, 0);
    }
    memcpy(part, rel, len);
    part[len] = '\0';
    struct open_how how;
    // openat2 rejects a structure with bits it does not know, so nothing in it may be left
    // uninitialised.
    memset(&how, 0, sizeof how);
    how.flags = static_cast<uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
    // Unlike open, openat2 fails with EINVAL when a mode is given without a flag that creates a
    // file.
    how.mode = (flags & O_CREAT) != 0 ? mode : 0;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
    long fd = syscall(SYS_openat2, dfd, part, &how, sizeof how);
    // ENOSYS comes from a kernel without the call, and EPERM is what a system call filter, as used
    // for containers, may answer. Any other error is the result for this path and must not be
    // retried by the walk.
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) {
        return static_cast<int>(fd);
    }
    return beneath_walk(dfd, rel, len, flags, mode);
}

// Opens base and below it rel's first len bytes with flags. The descriptor, or -1.
// statfs' f_type of a FUSE mount.
constexpr long TW_FUSE_SUPER_MAGIC = 0x65735546;

static int beneath_open_n(const char* base, const char* rel, size_t len, int flags, mode_t mode) {
    if (len == 0) {
        return open(base, flags | O_CLOEXEC, mode);
    }
    // Links within base itself are followed; refusing them begins below it. O_PATH is enough to
    // resolve from and needs no read permission on the directory.
    int bfd = open(base, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (bfd < 0) {
        return -1;
    }
    int fd = beneath_at(bfd, rel, len, flags, mode);
    close_keep_errno(bfd);
    // A path descriptor opened with O_NOFOLLOW may be the link itself.
    struct stat st;
    if (fd >= 0 && (flags & O_DIRECTORY) != 0 && (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode))) {
        (void)close(fd);
        errno = ELOOP;
        return -1;
    }
    return fd;
}

// The directory that holds path's last part (a path descriptor) and that part. -1 when the
// directory cannot be reached or path is base itself (nothing above it to act in).
static int beneath_parent(const char* base, const char* path, const char** leaf) {
    const char* rel = beneath_rel(base, path);
    if (rel == nullptr) {
        return -1;
    }
    size_t len = strlen(rel);
    while (len > 0 && rel[len - 1] == '/') {
        len--;
    }
    if (len == 0) {
        errno = EINVAL;
        return -1;
    }
    // Moves back to just after the last slash. For "a/b/c" cut becomes 4, so "a/b/" is opened and
    // the leaf is "c"; for a single part cut is 0 and base itself is opened.
    size_t cut = len;
    while (cut > 0 && rel[cut - 1] != '/') {
        cut--;
    }
    // The leaf points into the caller's path and is used up to its NUL, so path must outlive it,
    // and a trailing slash would become part of the name.
    if (strchr(rel + cut, '/') != nullptr ||
        (len - cut == 2 && rel[cut] == '.' && rel[cut + 1] == '.')) {
        errno = EXDEV; // a trailing slash or ".." as the last part
        return -1;
    }
    *leaf = rel + cut;
    return beneath_open_n(base, rel, cut, O_PATH | O_DIRECTORY, 0);
}

// The descriptor is close-on-exec and belongs to the caller. mode matters only when flags include
// O_CREAT.
int tw_beneath_open(const char* base, const char* path, int32_t flags, uint32_t mode) {
    const char* rel = beneath_rel(base, path);
    if (rel == nullptr) {
        return -1;
    }
    return beneath_open_n(base, rel, strlen(rel), flags, static_cast<mode_t>(mode));
}

int tw_beneath_open_shared(const char* base, const char* path, int32_t flags, uint32_t mode) {
    // This open does any creating and truncating. The second open below leaves those flags out:
    // with O_EXCL it would fail on the file just created.
    int fd = tw_beneath_open(base, path, flags, mode);
    struct statfs fs;
    if (fd < 0 || fstatfs(fd, &fs) != 0 || fs.f_type != TW_FUSE_SUPER_MAGIC) {
        return fd;
    }
    // The page cache of a FUSE file and the caches of the file system's own client are
    // bypassed by direct I/O; a file system that refuses it keeps the plain descriptor.
    int direct = tw_beneath_open(base, path, (flags & ~(O_CREAT | O_EXCL | O_TRUNC)) | O_DIRECT, 0);
    if (direct < 0) {
        return fd;
    }
    (void)close(fd);
    return direct;
}

// The descriptor stands for the directory itself, so opens made from it stay in that directory
// even if base is renamed meanwhile.
int32_t tw_beneath_root_open(const char* base) {
    return base != nullptr ? open(base, O_PATH | O_DIRECTORY | O_CLOEXEC) : -1;
}

// Sets the caller's variable to -1, so a repeated close does nothing and tw_beneath_open_from
// falls back to opening base by name.
void tw_beneath_root_close(int32_t* root) {
    if (root != nullptr && *root >= 0) {
        (void)close(*root);
        *root = -1;
    }
}

int tw_beneath_open_from(int32_t root, const char* base, const char* path, int32_t flags,
                         uint32_t mode) {
    const char* rel = beneath_rel(base, path);
    // beneath_at neither opens base itself with the caller's flags nor checks that a directory
    // result is not a link, so both cases take the full route. A root that is not open does too,
    // and a path outside base fails there with errno set.
    if (root < 0 || rel == nullptr || rel[0] == '\0' || (flags & O_DIRECTORY) != 0) {
        return tw_beneath_open(base, path, flags, mode);
    }
    return beneath_at(root, rel, strlen(rel), flags, static_cast<mode_t>(mode));
}

int32_t tw_beneath_stat(const char* base, const char* path, tw_file_info* out) {
    if (out == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // Cleared before the lookup, so after a failure the caller finds zeros and no values from an
    // earlier call.
    memset(out, 0, sizeof *out);
    const char* leaf = nullptr;
    struct stat st;
    int dfd = -1;
    const char* rel = beneath_rel(base, path);
    int rc = -1;
    // The base has no parent to look it up in, so it is examined by name with links followed.
    // Below it a final link is described itself and comes out as TW_FILE_OTHER.
    if (rel != nullptr && rel[0] == '\0') {
        rc = stat(base, &st);
    } else if ((dfd = beneath_parent(base, path, &leaf)) >= 0) {
        rc = fstatat(dfd, leaf, &st, AT_SYMLINK_NOFOLLOW);
        close_keep_errno(dfd);
    }
    if (rc != 0) {
        return -1;
    }
    out->kind =
        S_ISREG(st.st_mode) ? TW_FILE_REGULAR : (S_ISDIR(st.st_mode) ? TW_FILE_DIR : TW_FILE_OTHER);
    out->size = static_cast<int64_t>(st.st_size);
    // A file dated past 2262 (APPEND takes any four-digit year) saturates rather than wraps.
    const int64_t ns_per_s = 1000000000;
    const int64_t sec = static_cast<int64_t>(st.st_mtim.tv_sec);
    // INT64_MAX / ns_per_s is 9223372036. One second less, times a billion and plus up to
    // 999999999, still fits, so only values from that limit on saturate.
    out->mtime_ns = sec >= INT64_MAX / ns_per_s   ? INT64_MAX
                    : sec <= INT64_MIN / ns_per_s ? INT64_MIN
                                                  : sec * ns_per_s + st.st_mtim.tv_nsec;
    out->ino = static_cast<uint64_t>(st.st_ino);
    return 0;
}

int32_t tw_beneath_mkdir(const char* base, const char* path) {
    const char* leaf = nullptr;
    int dfd = beneath_parent(base, path, &leaf);
    if (dfd < 0) {
        return -1;
    }
    int rc = mkdirat(dfd, leaf, 0700);
    struct stat st;
    // A directory that is already there counts as success, so two threads creating the same one
    // both get 0. A link to a directory does not count, unlike in tw_mkdir.
    if (rc != 0 && errno == EEXIST && fstatat(dfd, leaf, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(st.st_mode)) {
        rc = 0;
    }
    close_keep_errno(dfd);
    return rc == 0 ? 0 : -1;
}

// how is unlinkat's flag: 0 removes a file or a link itself, AT_REMOVEDIR an empty directory.
static int32_t beneath_unlinkat(const char* base, const char* path, int how) {
    const char* leaf = nullptr;
    int dfd = beneath_parent(base, path, &leaf);
    if (dfd < 0) {
        return -1;
    }
    int rc = unlinkat(dfd, leaf, how);
    close_keep_errno(dfd);
    return rc == 0 ? 0 : -1;
}

int32_t tw_beneath_unlink(const char* base, const char* path) {
    return beneath_unlinkat(base, path, 0);
}

int32_t tw_beneath_rmdir(const char* base, const char* path) {
    return beneath_unlinkat(base, path, AT_REMOVEDIR);
}

// Looks base up and, with note set, adds it when absent. With note set the answer is true even if
// the list is full or base is too long for a slot; that rename then still uses the fallback, but
// the base is not remembered.
static bool rename_refused(const char* base, bool note) {
    std::lock_guard<std::mutex> guard(g_rename_refused.lock);
    for (int32_t i = 0; i < g_rename_refused.count; i++) {
        if (strcmp(g_rename_refused.bases[i], base) == 0) {
            return true;
        }
    }
    // A base that would be cut is not counted, since a shortened name could match another tree;
    // the next entry overwrites its slot.
    if (note && g_rename_refused.count < TW_RENAME_REFUSED_MAX &&
        tw_str_copy(g_rename_refused.bases[g_rename_refused.count],
                    sizeof g_rename_refused.bases[0], base) == 0) {
        g_rename_refused.count++;
    }
    return note;
}

// A rename that never replaces, for file systems without RENAME_NOREPLACE: a hard link
// fails on an existing target; a directory, which cannot be linked, is renamed when its
// target is free. 0, or -1 with errno set.
static int rename_by_link(int from_fd, const char* from_leaf, int to_fd, const char* to_leaf) {
    int rc = linkat(from_fd, from_leaf, to_fd, to_leaf, 0);
    struct stat st;
    // EEXIST and ENOENT are final. Another error may only mean that the source is a directory,
    // which is looked at next; if it is not one, the link's own error is restored over whatever
    // fstatat left.
    if (rc != 0 && errno != EEXIST && errno != ENOENT) {
        int err = errno;
        if (fstatat(from_fd, from_leaf, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
            return fstatat(to_fd, to_leaf, &st, AT_SYMLINK_NOFOLLOW) == 0
                       ? (errno = EEXIST, -1)
                       : renameat(from_fd, from_leaf, to_fd, to_leaf);
        }
        errno = err;
        return -1;
    }
    if (rc == 0 && (rc = unlinkat(from_fd, from_leaf, 0)) != 0 && errno == ENOENT) {
        // Someone renamed the source away between the link and the unlink: that rename
        // won, and the link would leave the file under a second name.
        (void)unlinkat(to_fd, to_leaf, 0);
        errno = ENOENT;
    }
    return rc;
}

// Both paths must lie below base. Both parent directories stay open until the rename is done, so
// changes to the directories above them do not redirect it.
int32_t tw_beneath_rename(const char* base, const char* from, const char* to, uint8_t replace) {
    const char* from_leaf = nullptr;
    const char* to_leaf = nullptr;
    int from_fd = beneath_parent(base, from, &from_leaf);
    int to_fd = from_fd >= 0 ? beneath_parent(base, to, &to_leaf) : -1;
    int rc = -1;
    if (to_fd >= 0 && replace == TW_RENAME_REPLACE) {
        rc = renameat(from_fd, from_leaf, to_fd, to_leaf);
    } else if (to_fd >= 0) {
        bool refused = rename_refused(base, false);
        if (!refused) {
            rc = static_cast<int>(syscall(SYS_renameat2, from_fd, from_leaf, to_fd, to_leaf,
                                          1u /* RENAME_NOREPLACE */));
            // With note set rename_refused returns true, so this one expression records the base
            // and also switches this call to the fallback below.
            refused = rc != 0 && (errno == EINVAL || errno == ENOSYS) && rename_refused(base, true);
        }
        if (refused) {
            // In this mode the fallback is a plain renameat with no look at the target, so the
            // caller must already have made sure that the name is free.
            rc = replace == TW_RENAME_KEEP_LOCKED
                     ? renameat(from_fd, from_leaf, to_fd, to_leaf)
                     : rename_by_link(from_fd, from_leaf, to_fd, to_leaf);
        }
    }
    if (to_fd >= 0) {
        close_keep_errno(to_fd);
    }
    if (from_fd >= 0) {
        close_keep_errno(from_fd);
    }
    return rc == 0 ? 0 : -1;
}

tw_dir* tw_beneath_dir_open(const char* base, const char* path) {
    // dir_from_fd accepts the -1 of a failed open and turns it into null, leaving errno as the
    // open set it.
    return dir_from_fd(tw_beneath_open(base, path, O_RDONLY | O_DIRECTORY, 0));
}

int32_t tw_beneath_fsync_dir(const char* base, const char* path) {
    // fsync does not work on an O_PATH descriptor such as beneath_parent gives, so the directory
    // is opened for reading.
    int fd = tw_beneath_open(base, path, O_RDONLY | O_DIRECTORY, 0);
    if (fd < 0) {
        return -1;
    }
    int rc = fsync(fd);
    close_keep_errno(fd);
    return rc == 0 ? 0 : -1;
}

int32_t tw_beneath_set_times(const char* base, const char* path, int64_t atime, int64_t mtime) {
    const char* leaf = nullptr;
    int dfd = beneath_parent(base, path, &leaf);
    if (dfd < 0) {
        return -1;
    }
    int32_t rc = set_times_at(dfd, leaf, atime, mtime, AT_SYMLINK_NOFOLLOW);
    close_keep_errno(dfd);
    return rc;
}

// Fills in type, size and time for an entry from tw_dir_next. The name is looked up in the open
// directory, so e must come from the same d. Links are not followed: for one, is_dir and is_reg
// are both 0.
int32_t tw_dir_stat(tw_dir* d, tw_dir_entry* e) {
    if (d == nullptr || e == nullptr) {
        return -1;
    }
    struct stat st;
    if (fstatat(dirfd(d->dir), e->name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return -1;
    }
    e->is_dir = S_ISDIR(st.st_mode);
    e->is_reg = S_ISREG(st.st_mode);
    e->has_stat = 1;
    e->size = static_cast<int64_t>(st.st_size);
    e->mtime = static_cast<int64_t>(st.st_mtime);
    return 0;
}

// Gives 1 with an entry, 0 at the end and -1 on a read error. Skipped are "." and "..", names that
// do not fit in out->name, and entries whose stat fails.
int32_t tw_dir_next(tw_dir* d, uint8_t want_stat, tw_dir_entry* out) {
    if (d == nullptr || out == nullptr) {
        return -1;
    }
    for (;;) {
        // readdir returns null both at the end and on an error; only an errno cleared beforehand
        // tells the two apart.
        errno = 0;
        struct dirent* e = readdir(d->dir);
        if (e == nullptr) {
            return errno == 0 ? 0 : -1;
        }
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) {
            continue;
        }
        memset(out, 0, sizeof *out);
        if (tw_str_copy(out->name, sizeof out->name, e->d_name) != 0) {
            continue;
        }
        // Some file systems report no type. The stat is then made even if the caller did not ask
        // for it, so that is_dir and is_reg can be relied on.
        uint8_t known = (e->d_type != DT_UNKNOWN);
        out->is_dir = (e->d_type == DT_DIR);
        out->is_reg = (e->d_type == DT_REG);
        if ((want_stat || !known) && tw_dir_stat(d, out) != 0) {
            continue; // vanished between readdir and stat
        }
        return 1;
    }
}

// Takes the address of the handle to set it to null, which makes a second call harmless.
void tw_dir_close(tw_dir** d) {
    if (d == nullptr || *d == nullptr) {
        return;
    }
    closedir((*d)->dir);
    free(*d);
    *d = nullptr;
}

int64_t tw_time_now(void) {
    return static_cast<int64_t>(time(nullptr));
}

// Does not jump when the wall clock is set, so it suits timeouts. Its starting point is arbitrary,
// so values cannot be compared with tw_time_now.
int64_t tw_monotonic_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// gmtime_r fills the caller's structure instead of a static one shared by all threads.
int32_t tw_gmtime(int64_t t, struct tm* out) {
    time_t tt = static_cast<time_t>(t);
    return (out != nullptr && gmtime_r(&tt, out) != nullptr) ? 0 : -1;
}

int32_t tw_localtime(int64_t t, struct tm* out) {
    time_t tt = static_cast<time_t>(t);
    return (out != nullptr && localtime_r(&tt, out) != nullptr) ? 0 : -1;
}

// Reads errno, so it has to follow the failed socket call directly, before another call can change
// it; the same goes for the two tests after it.
int32_t tw_sock_would_block(void) {
    return (errno == EAGAIN || errno == EWOULDBLOCK) ? 1 : 0;
}

int32_t tw_sock_interrupted(void) {
    return errno == EINTR ? 1 : 0;
}

int32_t tw_sock_peer_gone(void) {
    return (errno == ECONNRESET || errno == EPIPE) ? 1 : 0;
}

// Three answers: 1 for a regular file of at most max_bytes, -1 for something that exists but is
// larger or of another kind, and 0 when there is nothing that can be examined. A caller can thus
// accept a missing file and still reject a wrong one.
int32_t tw_file_check_bounded(const char* path, int64_t max_bytes) {
    struct stat st;
    if (path == nullptr || stat(path, &st) != 0) {
        return 0;
    }
    return S_ISREG(st.st_mode) && static_cast<int64_t>(st.st_size) <= max_bytes ? 1 : -1;
}

int tw_sock_tcp4(void) {
    return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

int32_t tw_sock_bind_any(int fd, int32_t port) {
    // Port 0 would make the kernel pick a port by itself, so it is refused here.
    if (port < 1 || port > TW_SOCK_PORT_MAX) {
        errno = EINVAL;
        return -1;
    }
    // SO_REUSEADDR lets a restarted server bind while old connections to the port are still in
    // TIME_WAIT. It is a convenience, so its result is ignored.
    int one = 1;
    (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    return bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0 ? 0 : -1;
}

// Text of a socket address: IPv4-mapped IPv6 peers read as the IPv4 address they are.
static void sock_addr_text(const struct sockaddr_storage* ss, char* ip, size_t ip_size) {
    const char* ok = nullptr;
    if (ss->ss_family == AF_INET) {
        const sockaddr_in* a = reinterpret_cast<const sockaddr_in*>(ss);
        ok = inet_ntop(AF_INET, &a->sin_addr, ip, static_cast<socklen_t>(ip_size));
    } else if (ss->ss_family == AF_INET6) {
        const sockaddr_in6* a = reinterpret_cast<const sockaddr_in6*>(ss);
        // In a mapped address the last four of the sixteen bytes, from index 12, are the IPv4
        // address.
        if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
            ok = inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], ip, static_cast<socklen_t>(ip_size));
        } else {
            ok = inet_ntop(AF_INET6, &a->sin6_addr, ip, static_cast<socklen_t>(ip_size));
        }
    }
    if (ok == nullptr) {
        (void)tw_str_copy(ip, ip_size, "?");
    }
}

// The accepted socket is non-blocking from the start, whatever the listener's mode. ip is written
// only on success and becomes "?" when the address has no text form.
int tw_sock_accept(int listener, char* ip, size_t ip_size) {
    struct sockaddr_storage addr;
    memset(&addr, 0, sizeof addr);
    socklen_t addr_len = sizeof addr;
    int fd = accept4(listener, reinterpret_cast<struct sockaddr*>(&addr), &addr_len,
                     SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0 && ip != nullptr && ip_size > 0) {
        sock_addr_text(&addr, ip, ip_size);
    }
    return fd;
}

int32_t tw_sock_local_port(int fd) {
    struct sockaddr_storage addr;
    memset(&addr, 0, sizeof addr);
    socklen_t addr_len = sizeof addr;
    if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&addr), &addr_len) != 0) {
        return -1;
    }
    if (addr.ss_family == AF_INET) {
        return ntohs(reinterpret_cast<const struct sockaddr_in*>(&addr)->sin_port);
    }
    if (addr.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const struct sockaddr_in6*>(&addr)->sin6_port);
    }
    return -1;
}

#endif // _WIN32

// After a failure family stays 0, which tw_addr_in_net matches with no network. A mapped IPv6
// address is stored with family 4, so it is tested against IPv4 networks.
int32_t tw_addr_parse(const char* text, tw_addr* out) {
    if (out == nullptr) {
        return -1;
    }
    memset(out, 0, sizeof *out);
    if (text == nullptr) {
        return -1;
    }
    struct in_addr v4;
    struct in6_addr v6;
    if (inet_pton(AF_INET, text, &v4) == 1) {
        out->family = 4;
        memcpy(out->bytes, &v4, sizeof v4);
        return 0;
    }
    if (inet_pton(AF_INET6, text, &v6) == 1) {
        if (IN6_IS_ADDR_V4MAPPED(&v6)) {
            out->family = 4;
            memcpy(out->bytes, &v6.s6_addr[12], 4);
        } else {
            out->family = 6;
            memcpy(out->bytes, &v6, sizeof v6);
        }
        return 0;
    }
    return -1;
}

int32_t tw_addr_in_net(const tw_addr* addr, const tw_addr* net, int32_t prefix_bits) {
    if (addr == nullptr || net == nullptr || addr->family == 0 || addr->family != net->family) {
        return 0;
    }
    int32_t max_bits = addr->family == 4 ? 32 : 128;
    if (prefix_bits < 0 || prefix_bits > max_bits) {
        return 0;
    }
    // Whole bytes are compared first, then the remaining bits. A prefix of 20 gives full 2 and
    // rest 4: two bytes must be equal, and of the third only the bits under mask 0xF0.
    int32_t full = prefix_bits / 8;
    if (memcmp(addr->bytes, net->bytes, static_cast<size_t>(full)) != 0) {
        return 0;
    }
    int32_t rest = prefix_bits % 8;
    // Must come before the masked compare: with a prefix of 128, full is 16, one past the last
    // address byte.
    if (rest == 0) {
        return 1;
    }
    uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
    return (addr->bytes[full] & mask) == (net->bytes[full] & mask) ? 1 : 0;
}

#ifndef _WIN32
// Creates and binds a socket but does not listen yet; tw_sock_listen comes next. failed_step
// receives a static string, "bind" also for a bad port or address. It is set on success too, so it
// means something only after -1.
int tw_sock_bind_listener(const char* bind_address, int32_t port, const char** failed_step) {
    const char* unused = nullptr;
    if (failed_step == nullptr) {
        failed_step = &unused;
    }
    *failed_step = "bind";
    struct sockaddr_storage ss;
    memset(&ss, 0, sizeof ss);
    socklen_t len = 0;
    int family = AF_INET;
    if (port < 1 || port > TW_SOCK_PORT_MAX) {
        errno = EINVAL;
        return -1;
    }
    // Without an address the socket serves all IPv4 interfaces; IPv6 has to be asked for with an
    // address of its own.
    if (bind_address == nullptr || bind_address[0] == '\0') {
        sockaddr_in* in = reinterpret_cast<sockaddr_in*>(&ss);
        in->sin_family = AF_INET;
        in->sin_addr.s_addr = htonl(INADDR_ANY);
        in->sin_port = htons(static_cast<uint16_t>(port));
        len = sizeof *in;
    } else {
        struct in6_addr v6;
        struct in_addr v4;
        if (inet_pton(AF_INET, bind_address, &v4) == 1) {
            sockaddr_in* in = reinterpret_cast<sockaddr_in*>(&ss);
            in->sin_family = AF_INET;
            in->sin_addr = v4;
            in->sin_port = htons(static_cast<uint16_t>(port));
            len = sizeof *in;
        } else if (inet_pton(AF_INET6, bind_address, &v6) == 1) {
            sockaddr_in6* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
            in6->sin6_family = AF_INET6;
            in6->sin6_addr = v6;
            in6->sin6_port = htons(static_cast<uint16_t>(port));
            len = sizeof *in6;
            family = AF_INET6;
        } else {
            errno = EINVAL;
            return -1;
        }
    }
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *failed_step = "socket";
        return -1;
    }
    int one = 1;
    (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (family == AF_INET6) {
        // "::" serves both families; a specific IPv6 address only its own.
        int v6only = 0;
        (void)setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
    }
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&ss), len) != 0) {
        // close may overwrite errno, and the caller needs the reason why bind failed.
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

// Gives the index to pass to tw_poll_ready, valid until tw_poll_clear. Growing may move the array,
// so callers keep the index and no pointer. Capacity runs 64, 128, 256 and so on.
int32_t tw_poll_add(tw_poll_set* set, int32_t fd, uint8_t want_read, uint8_t want_write) {
    if (set == nullptr || fd < 0 || (!want_read && !want_write)) {
        return -1;
    }
    if (set->len == set->cap) {
        uint32_t cap = set->cap > 0 ? set->cap * 2 : 64;
        void* grown = realloc(set->entries, static_cast<size_t>(cap) * sizeof(struct pollfd));
        // When realloc fails the old array is still valid and still owned by the set, so entries
        // is replaced only after this check.
        if (grown == nullptr) {
            return -1;
        }
        set->entries = grown;
        set->cap = cap;
    }
    struct pollfd* p = static_cast<struct pollfd*>(set->entries) + set->len;
    p->fd = fd;
    p->events = static_cast<short>((want_read ? POLLIN : 0) | (want_write ? POLLOUT : 0));
    p->revents = 0;
    return static_cast<int32_t>(set->len++);
}

int32_t tw_poll_wait(tw_poll_set* set, int64_t timeout_ms) {
    if (set == nullptr) {
        return -1;
    }
    // poll takes a negative timeout as "wait for ever"; here a deadline already past means "do not
    // wait".
    if (timeout_ms < 0) {
        timeout_ms = 0;
    }
    int timeout = static_cast<int>(timeout_ms > INT_MAX ? INT_MAX : timeout_ms);
    int rc = poll(static_cast<struct pollfd*>(set->entries), set->len, timeout);
    // A signal looks like a timeout, so the caller's loop simply makes another pass.
    if (rc < 0 && errno == EINTR) {
        return 0;
    }
    return rc;
}

uint8_t tw_poll_ready(const tw_poll_set* set, int32_t index) {
    if (set == nullptr || index < 0 || static_cast<uint32_t>(index) >= set->len) {
        return 0;
    }
    short r = static_cast<const struct pollfd*>(set->entries)[index].revents;
    uint8_t out = 0;
    // Hang-ups and errors count as readable, and below as writable, so that the owner makes its
    // next call on the socket and learns the actual error or end of stream from it.
    if ((r & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0) {
        out |= TW_POLL_READABLE;
    }
    if ((r & (POLLOUT | POLLERR | POLLHUP)) != 0) {
        out |= TW_POLL_WRITABLE;
    }
    return out;
}

// Keeps the array, so a loop can refill the set on each pass without allocating again.
void tw_poll_clear(tw_poll_set* set) {
    if (set != nullptr) {
        set->len = 0;
    }
}

void tw_poll_free(tw_poll_set* set) {
    if (set == nullptr) {
        return;
    }
    free(set->entries);
    // A zeroed set is empty and can be filled again with tw_poll_add.
    memset(set, 0, sizeof *set);
}

int32_t tw_sock_set_nodelay(int fd) {
    int one = 1;
    // Turns off Nagle's algorithm, so a small write is not held back until earlier data is
    // acknowledged.
    return setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0 ? 0 : -1;
}

int32_t tw_sock_set_nonblocking(int fd) {
    // F_SETFL replaces all status flags, so the present ones are read first and kept.
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) {
        return -1;
    }
    return fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0 ? 0 : -1;
}

int64_t tw_sock_send(int fd, const void* buf, size_t len) {
    // MSG_NOSIGNAL makes sending to a closed connection fail with EPIPE; the SIGPIPE raised
    // otherwise ends the process by default. Fewer than len bytes may be sent.
    ssize_t n = send(fd, buf, len, MSG_NOSIGNAL);
    return n < 0 ? -1 : static_cast<int64_t>(n);
}

// Gives 1 when the socket is ready and 0 when the time is up. A poll error other than a signal
// also gives 1, so the caller's next socket call runs and reports the problem.
int32_t tw_sock_wait(int32_t fd, uint8_t want_write, int64_t timeout_ms) {
    // A fixed end time keeps repeated signals from stretching the wait, since each round waits
    // only for what is left.
    int64_t end = tw_monotonic_ms() + (timeout_ms > 0 ? timeout_ms : 0);
    for (;;) {
        int64_t left = end - tw_monotonic_ms();
        if (left < 0) {
            left = 0;
        }
        struct pollfd p;
        p.fd = fd;
        p.events = want_write ? POLLOUT : POLLIN;
        p.revents = 0;
        int rc = poll(&p, 1, static_cast<int>(left > INT_MAX ? INT_MAX : left));
        if (rc > 0) {
            return 1;
        }
        if (rc == 0) {
            return 0;
        }
        if (errno != EINTR) {
            return 1;
        }
    }
}

// The eventfd reads as ready while its counter is above 0. Several signals before a drain add up
// in that counter and cause a single wake-up.
int32_t tw_wake_open(void) {
    int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return fd >= 0 ? fd : -1;
}

void tw_wake_signal(int32_t fd) {
    uint64_t one = 1;
    // A full counter already means "wake up"; nothing is lost when the write fails.
    (void)!write(fd, &one, sizeof one);
}

// One read returns the whole count and resets it to 0. The descriptor is non-blocking, so a drain
// with nothing signalled returns at once.
void tw_wake_drain(int32_t fd) {
    uint64_t count = 0;
    (void)!read(fd, &count, sizeof count);
}

void tw_wake_close(int32_t* fd) {
    tw_sock_close(fd);
}

void tw_sock_close(int* fd) {
    if (fd != nullptr && *fd >= 0) {
        close(*fd);
        *fd = -1;
    }
}

const char* tw_last_error_text(char* buf, size_t size) {
    // Saved before any other call here can change errno.
    int err = errno;
    if (buf == nullptr || size == 0) {
        return "";
    }
    // GNU strerror_r may return a static string instead of filling buf.
    const char* text = strerror_r(err, buf, size);
    if (text != buf) {
        (void)tw_str_copy(buf, size, text);
    }
    return buf;
}
FILE* tw_fopen(const char* path, const char* mode) {
    char m[16];
    // The added "e" opens the file close-on-exec, so "rb" becomes "rbe". A mode too long for the
    // buffer is refused, not cut.
    if (path == nullptr || tw_str_format(m, sizeof m, "%se", mode) != 0) {
        errno = EINVAL;
        return nullptr;
    }
    return fopen(path, m);
}

int tw_file_open(const char* path, int32_t flags, uint32_t mode) {
    return open(path, flags | O_CLOEXEC, static_cast<mode_t>(mode));
}

// Reads at off without moving the file position, so threads can share fd. It may return fewer
// bytes than asked for, and 0 at the end of the file.
int64_t tw_file_pread(int fd, void* buf, size_t len, int64_t off) {
    return pread(fd, buf, len, static_cast<off_t>(off));
}

int64_t tw_file_pwrite(int fd, const void* buf, size_t len, int64_t off) {
    return pwrite(fd, buf, len, static_cast<off_t>(off));
}

static void file_info_from_stat(const struct stat* st, tw_file_info* out) {
    out->kind = S_ISREG(st->st_mode)   ? TW_FILE_REGULAR
                : S_ISDIR(st->st_mode) ? TW_FILE_DIR
                                       : TW_FILE_OTHER;
    out->size = static_cast<int64_t>(st->st_size);
    out->mtime_ns = static_cast<int64_t>(st->st_mtim.tv_sec) * 1000000000LL + st->st_mtim.tv_nsec;
    out->ino = static_cast<uint64_t>(st->st_ino);
}

int32_t tw_file_stat_fd(int fd, tw_file_info* out) {
    struct stat st;
    memset(out, 0, sizeof *out);
    if (fstat(fd, &st) != 0) {
        return -1;
    }
    file_info_from_stat(&st, out);
    return 0;
}

// Describes a link itself, which comes out as TW_FILE_OTHER, and not what it points to.
int32_t tw_path_lstat(const char* path, tw_file_info* out) {
    struct stat st;
    memset(out, 0, sizeof *out);
    if (path == nullptr || lstat(path, &st) != 0) {
        return -1;
    }
    file_info_from_stat(&st, out);
    return 0;
}

int32_t tw_path_readable(const char* path) {
    return path != nullptr && access(path, R_OK) == 0 ? 1 : 0;
}

const char* tw_default_path(int32_t which) {
    return which == TW_PATH_ACCOUNTS_FILE ? "/etc/tarnwick/email-accounts" : "/var/mail";
}

// realpath resolves links and ".." parts and needs the path to exist. A result too long for out
// also gives -1.
int32_t tw_path_absolute(const char* path, char* out, size_t out_size) {
    char buf[PATH_MAX];
    if (path == nullptr || realpath(path, buf) == nullptr) {
        return -1;
    }
    return tw_str_copy(out, out_size, buf);
}

// The working directory belongs to the whole process, so this changes what relative paths mean in
// every thread.
int32_t tw_chdir(const char* dir) {
    return dir != nullptr && chdir(dir) == 0 ? 0 : -1;
}

// Examines the open descriptor and not a path, so the answer holds for the file in hand even if
// its name now leads elsewhere.
int32_t tw_file_is_own_regular(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() ? 1 : 0;
}

int32_t tw_rename_replace(const char* from, const char* to) {
    return rename(from, to) == 0 ? 0 : -1;
}

// Takes an exclusive lock owned by the open file description, not by the process: two threads that
// opened the file separately exclude each other, and closing some other descriptor of the file
// does not drop the lock.
int32_t tw_file_lock_wait(int fd) {
    struct flock fl;
    // The zeros matter: start 0 and length 0 cover the whole file however far it grows, and l_pid
    // has to be 0 for this kind of lock.
    memset(&fl, 0, sizeof fl);
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    int rc = -1;
    struct statfs fs;
    if (fstatfs(fd, &fs) == 0 && fs.f_type == TW_FUSE_SUPER_MAGIC) {
        // A network file system's blocked lock waits on its servers' grant, and a replicated
        // GlusterFS volume can lose that grant between two clients and wait forever. Asking
        // again without blocking never leaves a waiting lock behind on any server.
        uint32_t pause_ms = 1;
        while ((rc = fcntl(fd, F_OFD_SETLK, &fl)) != 0 &&
               (errno == EAGAIN || errno == EACCES || errno == EINTR)) {
            tw_sleep_ms(pause_ms);
            // The pauses run 1, 2, 4, 8 and 16 ms and then stay at 16, so a short wait ends soon
            // and a long one costs little.
            pause_ms = pause_ms < 16 ? pause_ms * 2 : 16;
        }
        return rc == 0 ? 0 : -1;
    }
    while ((rc = fcntl(fd, F_OFD_SETLKW, &fl)) != 0 && errno == EINTR) {
    }
    return rc == 0 ? 0 : -1;
}

// Signal 0 only checks and sends nothing. Gives 1 when the process can be signalled, 0 when there
// is none, and -1 otherwise, for instance when it belongs to another user. pid must be positive,
// as 0 and negative values address groups.
int32_t tw_process_alive(int32_t pid) {
    if (kill(static_cast<pid_t>(pid), 0) == 0) {
        return 1;
    }
    return errno == ESRCH ? 0 : -1;
}

// After -1 the thread has not been joined and may still be running, so what it uses must stay
// alive. The deadline is an absolute wall-clock time, as pthread_timedjoin_np requires.
int32_t tw_thread_join_timed(pthread_t thread, uint32_t ms) {
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += static_cast<time_t>(ms / 1000);
    deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    // Carries into the seconds, since tv_nsec must stay below a billion. 1500 ms from a clock at
    // .7 s gives 1200000000 ns, which becomes one more second and 200000000 ns.
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec++;
        deadline.tv_nsec -= 1000000000L;
    }
    return pthread_timedjoin_np(thread, nullptr, &deadline) == 0 ? 0 : -1;
}

// Linux sockets need no start-up or shutdown; this pair lets callers use the same sequence on
// every platform.
int32_t tw_net_start(void) {
    return 0;
}

void tw_net_stop(void) {}

// Gives 0 when the peer has closed its side and -1 with errno on an error.
int64_t tw_sock_recv(int fd, void* buf, size_t len) {
    return recv(fd, buf, len, 0);
}

int64_t tw_sock_recv_nowait(int fd, void* buf, size_t len) {
    // MSG_DONTWAIT applies to this one call, so it returns at once even on a blocking socket.
    return recv(fd, buf, len, MSG_DONTWAIT);
}

int64_t tw_sock_send_nowait(int fd, const void* buf, size_t len) {
    return send(fd, buf, len, MSG_NOSIGNAL | MSG_DONTWAIT);
}

int32_t tw_sock_listen(int fd, int32_t backlog) {
    return listen(fd, backlog) == 0 ? 0 : -1;
}

int tw_sock_connect_timeout(const void* sa, uint32_t sa_len, int32_t timeout_secs) {
    const struct sockaddr* addr = static_cast<const struct sockaddr*>(sa);
    int fd = socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    struct timeval tv;
    tv.tv_sec = timeout_secs;
    tv.tv_usec = 0;
    // The timeouts are set before connect because Linux also applies the send timeout to it. They
    // stay in force for later reads and writes on the socket, and 0 seconds means no limit.
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0 ||
        connect(fd, addr, static_cast<socklen_t>(sa_len)) != 0) {
        close_keep_errno(fd);
        return -1;
    }
    return fd;
}

// Gives the number of bytes written, not counting the NUL, or -1 when iconv does not know the
// charset. Bytes it cannot convert are dropped and the rest of the text is kept.
int64_t tw_charset_to_utf8(const char* charset, const char* in, size_t len, char* out, size_t cap) {
    iconv_t cd = iconv_open("UTF-8", charset);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        return -1;
    }
    char* src = const_cast<char*>(in);
    size_t src_left = len;
    char* dst = out;
    // One byte is reserved for the terminator, so cap must be at least 1.
    size_t dst_left = cap - 1;
    while (src_left > 0) {
        // iconv advances both pointers and both counts as it converts, so after an error they
        // stand where it stopped and the next round goes on from there.
        if (iconv(cd, &src, &src_left, &dst, &dst_left) != static_cast<size_t>(-1)) {
            break;
        }
        // A UTF-8 character takes up to four bytes. With less room than that the stop may be for
        // lack of space, which skipping input would not cure.
        if (dst_left < 4) {
            break; // cannot happen with the room asked for; stop rather than loop
        }
        // A byte the charset does not have: skip it and go on.
        src++;
        src_left--;
    }
    (void)iconv_close(cd);
    *dst = '\0';
    return static_cast<int64_t>(dst - out);
}

#endif // _WIN32

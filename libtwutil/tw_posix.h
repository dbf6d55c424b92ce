// The POSIX file, directory and charset calls the reader library makes, for one source on
// both systems: on Linux the system's own headers; on Windows the same names mapped onto the
// platform layer (tw_posix_win.cpp): directory descriptors that openat and fstatat take,
// listings with d_type, pread, and iconv to UTF-8 through the code-page calls. Only the
// reader includes this; the server's modules call tw_platform.h.
#ifndef TW_POSIX_H
#define TW_POSIX_H

#ifdef _WIN32
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "libtwutil/tw_sys.h"

#define DT_UNKNOWN 0
#define DT_FIFO 1
#define DT_CHR 2
#define DT_DIR 4
#define DT_BLK 6
#define DT_REG 8
#define DT_LNK 10
#define DT_SOCK 12
#define AT_SYMLINK_NOFOLLOW 0x100

// A read that takes only cached bytes is not to be had: it answers EAGAIN, which the reader
// takes for a miss, and the read-ahead hint does nothing.
struct iovec {
    void* iov_base;
    size_t iov_len;
};
#define RWF_NOWAIT 0x8
#define POSIX_FADV_WILLNEED 3
int64_t tw_posix_preadv2(int fd, const struct iovec* iov, int count, int64_t off, int flags);
int tw_posix_fadvise(int fd, int64_t off, int64_t len, int advice);
#define preadv2 tw_posix_preadv2
#define posix_fadvise tw_posix_fadvise

struct tw_posix_dirent {
    unsigned char d_type;
    char d_name[1024];
};
struct tw_posix_dir;
typedef struct tw_posix_dir DIR;
#define dirent tw_posix_dirent

int tw_posix_open(const char* path, int flags, ...);
int tw_posix_openat(int dfd, const char* name, int flags, ...);
int tw_posix_close(int fd);
int tw_posix_fstatat(int dfd, const char* name, struct stat* st, int flags);
int64_t tw_posix_pread(int fd, void* buf, size_t len, int64_t off);
DIR* tw_posix_opendir(const char* path);
DIR* tw_posix_fdopendir(int fd);
struct tw_posix_dirent* tw_posix_readdir(DIR* d);
int tw_posix_closedir(DIR* d);
int tw_posix_dirfd(DIR* d);
#define open tw_posix_open
#define openat tw_posix_openat
#define close tw_posix_close
#define fstatat tw_posix_fstatat
#define pread tw_posix_pread
#define opendir tw_posix_opendir
#define fdopendir tw_posix_fdopendir
#define readdir tw_posix_readdir
#define closedir tw_posix_closedir
#define dirfd tw_posix_dirfd

// The Windows code page of a MIME or iconv charset name, or 0 (tw_platform_win.cpp).
unsigned tw_charset_code_page(const char* charset);

struct tw_posix_iconv_state;
typedef struct tw_posix_iconv_state* iconv_t;
iconv_t tw_posix_iconv_open(const char* to, const char* from);
size_t tw_posix_iconv(iconv_t cd, char** in, size_t* in_left, char** out, size_t* out_left);
int tw_posix_iconv_close(iconv_t cd);
#define iconv_open tw_posix_iconv_open
#define iconv tw_posix_iconv
#define iconv_close tw_posix_iconv_close
#else
#include <dirent.h>
#include <fcntl.h>
#include <iconv.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#endif

#endif

// Windows mapping of the POSIX calls in tw_posix.h. A directory descriptor is a C runtime
// descriptor over a directory handle whose path is kept here, so openat, fstatat and
// fdopendir can join names to it; links and junctions (reparse points) are refused where
// O_NOFOLLOW or AT_SYMLINK_NOFOLLOW asks, as on Linux. iconv converts to UTF-8 only, through
// the code page of the charset name, one character at a time so a byte the charset lacks is
// reported (EILSEQ) where it stands.
#ifdef _WIN32

#include "libtwutil/tw_posix.h"

#include <winsock2.h>

#include <windows.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <io.h>
#include <mutex>

#include "libtwutil/tw_platform.h"

#undef open
#undef close
#undef iconv

constexpr size_t TW_POSIX_PATH_SIZE = 4096;
constexpr int32_t TW_POSIX_DIR_FDS = 256;
// ISO-2022-JP, read here through EUC-JP (not every Windows converts it itself).
constexpr UINT TW_CP_ISO2022JP = 50220;
constexpr UINT TW_CP_EUCJP = 20932;

// The paths of the open directory descriptors.
struct tw_posix_dir_fds {
    std::mutex lock;
    int fd[TW_POSIX_DIR_FDS];
    char* path[TW_POSIX_DIR_FDS];
};
static tw_posix_dir_fds g_dir_fds;

static int32_t dir_fd_add(int fd, const char* path) {
    std::lock_guard<std::mutex> guard(g_dir_fds.lock);
    for (int32_t i = 0; i < TW_POSIX_DIR_FDS; i++) {
        if (g_dir_fds.path[i] == nullptr) {
            g_dir_fds.path[i] = strdup(path);
            g_dir_fds.fd[i] = fd;
            return g_dir_fds.path[i] != nullptr ? 0 : -1;
        }
    }
    return -1;
}

// Copies the path of directory descriptor fd into out. 0, or -1 (EBADF) for no such one.
static int32_t dir_fd_path(int fd, char* out, size_t size) {
    std::lock_guard<std::mutex> guard(g_dir_fds.lock);
    for (int32_t i = 0; i < TW_POSIX_DIR_FDS; i++) {
        if (g_dir_fds.path[i] != nullptr && g_dir_fds.fd[i] == fd) {
            return tw_str_copy(out, size, g_dir_fds.path[i]);
        }
    }
    errno = EBADF;
    return -1;
}

static void dir_fd_drop(int fd) {
    std::lock_guard<std::mutex> guard(g_dir_fds.lock);
    for (int32_t i = 0; i < TW_POSIX_DIR_FDS; i++) {
        if (g_dir_fds.path[i] != nullptr && g_dir_fds.fd[i] == fd) {
            free(g_dir_fds.path[i]);
            g_dir_fds.path[i] = nullptr;
        }
    }
}

static int32_t join_at(int dfd, const char* name, char* out, size_t size) {
    char base[TW_POSIX_PATH_SIZE];
    if (name == nullptr || dir_fd_path(dfd, base, sizeof base) != 0) {
        return -1;
    }
    if (tw_str_format(out, size, "%s/%s", base, name) != 0) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return 0;
}

int tw_posix_open(const char* path, int flags, ...) {
    uint32_t mode = 0;
    if ((flags & O_CREAT) != 0) {
        va_list ap;
        va_start(ap, flags);
        mode = static_cast<uint32_t>(va_arg(ap, int));
        va_end(ap);
    }
    int fd = tw_file_open(path, flags, mode);
    if (fd >= 0 && (flags & O_DIRECTORY) != 0 && dir_fd_add(fd, path) != 0) {
        (void)_close(fd);
        errno = EMFILE;
        return -1;
    }
    return fd;
}

int tw_posix_openat(int dfd, const char* name, int flags, ...) {
    char path[TW_POSIX_PATH_SIZE];
    if (join_at(dfd, name, path, sizeof path) != 0) {
        return -1;
    }
    return tw_posix_open(path, flags, 0);
}

int tw_posix_close(int fd) {
    dir_fd_drop(fd);
    return _close(fd);
}

int tw_posix_fstatat(int dfd, const char* name, struct stat* st, int flags) {
    char path[TW_POSIX_PATH_SIZE];
    tw_file_info fi;
    memset(st, 0, sizeof *st);
    if (join_at(dfd, name, path, sizeof path) != 0 || tw_path_lstat(path, &fi) != 0) {
        return -1;
    }
    if (fi.kind == TW_FILE_OTHER && (flags & AT_SYMLINK_NOFOLLOW) == 0) {
        // A reparse point asked for with links followed: what it leads to.
        int fd = tw_file_open(path, O_RDONLY | O_DIRECTORY, 0);
        if (fd < 0) {
            fd = tw_file_open(path, O_RDONLY, 0);
        }
        if (fd < 0 || tw_file_stat_fd(fd, &fi) != 0) {
            if (fd >= 0) {
                (void)_close(fd);
            }
            return -1;
        }
        (void)_close(fd);
    }
    st->st_mode = fi.kind == TW_FILE_REGULAR ? (_S_IFREG | 0600)
                  : fi.kind == TW_FILE_DIR   ? (_S_IFDIR | 0700)
                                             : 0; // a link: neither file nor directory
    st->st_size = fi.size;
    st->st_mtime = static_cast<time_t>(fi.mtime_ns / 1000000000LL);
    st->st_nlink = 1;
    return 0;
}

int64_t tw_posix_pread(int fd, void* buf, size_t len, int64_t off) {
    return tw_file_pread(fd, buf, len, off);
}

int64_t tw_posix_preadv2(int fd, const struct iovec* iov, int count, int64_t off, int flags) {
    errno = EAGAIN;
    return -1;
}

int tw_posix_fadvise(int fd, int64_t off, int64_t len, int advice) {
    return 0;
}

struct tw_posix_dir {
    int fd;
    tw_dir* list;
    tw_posix_dirent entry;
};

DIR* tw_posix_fdopendir(int fd) {
    char path[TW_POSIX_PATH_SIZE];
    if (dir_fd_path(fd, path, sizeof path) != 0) {
        return nullptr;
    }
    DIR* d = static_cast<DIR*>(calloc(1, sizeof(DIR)));
    if (d == nullptr) {
        return nullptr;
    }
    d->list = tw_dir_open(path);
    if (d->list == nullptr) {
        free(d);
        return nullptr;
    }
    d->fd = fd;
    return d;
}

DIR* tw_posix_opendir(const char* path) {
    int fd = tw_posix_open(path, O_RDONLY | O_DIRECTORY);
    DIR* d = fd >= 0 ? tw_posix_fdopendir(fd) : nullptr;
    if (d == nullptr && fd >= 0) {
        (void)tw_posix_close(fd);
    }
    return d;
}

tw_posix_dirent* tw_posix_readdir(DIR* d) {
    tw_dir_entry e;
    if (d == nullptr || tw_dir_next(d->list, 0, &e) != 1) {
        return nullptr;
    }
    (void)tw_str_copy(d->entry.d_name, sizeof d->entry.d_name, e.name);
    d->entry.d_type = e.is_dir ? DT_DIR : e.is_reg ? DT_REG : DT_LNK;
    return &d->entry;
}

int tw_posix_closedir(DIR* d) {
    if (d == nullptr) {
        return -1;
    }
    tw_dir_close(&d->list);
    int rc = tw_posix_close(d->fd);
    free(d);
    return rc;
}

int tw_posix_dirfd(DIR* d) {
    return d != nullptr ? d->fd : -1;
}

// ---- iconv to UTF-8 ---------------------------------------------------------------------------

struct tw_posix_iconv_state {
    UINT cp;
    uint8_t shifted; // ISO-2022-JP: in JIS X 0208 since the last escape
};

iconv_t tw_posix_iconv_open(const char* to, const char* from) {
    UINT cp = from != nullptr ? tw_charset_code_page(from) : 0;
    if (to == nullptr || tw_ascii_casecmp(to, "UTF-8") != 0 || cp == 0 ||
        (cp != TW_CP_ISO2022JP && !IsValidCodePage(cp))) {
        errno = EINVAL;
        return reinterpret_cast<iconv_t>(-1);
    }
    iconv_t cd = static_cast<iconv_t>(malloc(sizeof(tw_posix_iconv_state)));
    if (cd == nullptr) {
        return reinterpret_cast<iconv_t>(-1);
    }
    cd->cp = cp;
    cd->shifted = 0;
    return cd;
}

// Code pages whose text carries shift state (ISO-2022, UTF-7) other than ISO-2022-JP, which
// is read below: converted as a whole, since a character there cannot be read apart from the
// escapes before it.
static bool iconv_stateful(UINT cp) {
    return (cp > TW_CP_ISO2022JP && cp <= 50229) || cp == 52936 || cp == 65000;
}

// One character of ISO-2022-JP at *in: its escapes switch between ASCII (ESC ( B, ESC ( J)
// and JIS X 0208 (ESC $ @, ESC $ B), whose byte pairs are EUC-JP's with the high bits clear.
// Gives the bytes taken and the UTF-16 text in w (wn units, 0 for an escape), or 0 for bytes
// it cannot read.
static int iconv_iso2022jp(tw_posix_iconv_state* cd, const char* in, size_t left, wchar_t* w,
                           int* wn) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(in);
    *wn = 0;
    if (p[0] == 0x1B && left >= 3) {
        if (p[1] == '(' && (p[2] == 'B' || p[2] == 'J')) {
            cd->shifted = 0;
            return 3;
        }
        if (p[1] == '$' && (p[2] == '@' || p[2] == 'B')) {
            cd->shifted = 1;
            return 3;
        }
        return 0;
    }
    if (!cd->shifted) {
        if (p[0] >= 0x80) {
            return 0;
        }
        w[0] = p[0];
        *wn = 1;
        return 1;
    }
    if (left < 2 || p[0] < 0x21 || p[0] > 0x7E || p[1] < 0x21 || p[1] > 0x7E) {
        return 0;
    }
    char euc[2] = {static_cast<char>(p[0] | 0x80), static_cast<char>(p[1] | 0x80)};
    *wn = MultiByteToWideChar(TW_CP_EUCJP, MB_ERR_INVALID_CHARS, euc, 2, w, 4);
    return *wn > 0 ? 2 : 0;
}

// Appends the UTF-16 text w (wn units) as UTF-8 at *out. 0, or -1 with errno E2BIG.
static int32_t iconv_put(const wchar_t* w, int wn, char** out, size_t* out_left) {
    int un = WideCharToMultiByte(CP_UTF8, 0, w, wn, nullptr, 0, nullptr, nullptr);
    if (un <= 0 || static_cast<size_t>(un) > *out_left) {
        errno = un <= 0 ? EILSEQ : E2BIG;
        return -1;
    }
    (void)WideCharToMultiByte(CP_UTF8, 0, w, wn, *out, un, nullptr, nullptr);
    *out += un;
    *out_left -= static_cast<size_t>(un);
    return 0;
}

size_t tw_posix_iconv(iconv_t cd, char** in, size_t* in_left, char** out, size_t* out_left) {
    if (in == nullptr || *in == nullptr || in_left == nullptr) {
        cd->shifted = 0; // a reset, or the end of the text
        return 0;
    }
    if (iconv_stateful(cd->cp)) {
        if (*in_left == 0 || *in_left > 0x1000000u) {
            return 0;
        }
        int n = static_cast<int>(*in_left);
        int wn = MultiByteToWideChar(cd->cp, 0, *in, n, nullptr, 0);
        wchar_t* w = wn > 0 ? static_cast<wchar_t*>(malloc(static_cast<size_t>(wn) * 2)) : nullptr;
        if (w == nullptr) {
            errno = EILSEQ;
            return static_cast<size_t>(-1);
        }
        (void)MultiByteToWideChar(cd->cp, 0, *in, n, w, wn);
        int32_t rc = iconv_put(w, wn, out, out_left);
        free(w);
        if (rc != 0) {
            return static_cast<size_t>(-1);
        }
        *in += n;
        *in_left = 0;
        return 0;
    }
    while (*in_left > 0) {
        // The shortest run of bytes that is one whole character of the code page.
        wchar_t w[4];
        int wn = 0;
        int n = 1;
        if (cd->cp == TW_CP_ISO2022JP) {
            n = iconv_iso2022jp(cd, *in, *in_left, w, &wn);
            if (n > 0 && wn == 0) {
                *in += n;
                *in_left -= static_cast<size_t>(n);
                continue;
            }
        } else {
            for (; n <= 4 && static_cast<size_t>(n) <= *in_left; n++) {
                wn = MultiByteToWideChar(cd->cp, MB_ERR_INVALID_CHARS, *in, n, w, 4);
                if (wn > 0) {
                    break;
                }
            }
        }
        // The Windows-125x pages give the five bytes they leave undefined as C1 controls,
        // where iconv rejects them: they are rejected here too.
        if (wn == 1 && cd->cp >= 1250 && cd->cp <= 1258 && w[0] >= 0x80 && w[0] <= 0x9F) {
            wn = 0;
        }
        if (wn <= 0 || n <= 0) {
            errno = *in_left < 4 ? EINVAL : EILSEQ;
            return static_cast<size_t>(-1);
        }
        if (iconv_put(w, wn, out, out_left) != 0) {
            return static_cast<size_t>(-1);
        }
        *in += n;
        *in_left -= static_cast<size_t>(n);
    }
    return 0;
}

int tw_posix_iconv_close(iconv_t cd) {
    free(cd);
    return 0;
}

#endif

// Windows mapping of the platform layer (tw_platform.h): UTF-8 paths through the wide-character
// calls, descriptors of the C runtime over Windows handles (opened with FILE_SHARE_DELETE, so
// a file open here can still be renamed over or removed, as on Linux), MoveFileExW for the
// renames (MOVEFILE_WRITE_THROUGH: the rename is on disk when it returns), FlushFileBuffers
// for durable writes, LockFileEx for locks, reparse points refused wherever Linux refuses a
// link, Winsock 2.2 for sockets (WSAPoll for the loop's waits), BCryptGenRandom for random
// numbers and the code-page calls for other character sets.
#ifdef _WIN32

#include <winsock2.h>
#include <ws2tcpip.h>

#include <bcrypt.h>
#include <windows.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <io.h>
#include <mutex>

#include "libtwutil/tw_platform.h"
#include "libtwutil/tw_sys.h"

// The size counts the terminating NUL and serves two units: UTF-16 characters for wide buffers and
// bytes for UTF-8 ones. The buffers live on the stack, so a function with two wide ones, such as
// win_move, uses 16 KB of it.
constexpr size_t TW_WIN_PATH_CHARS = 4096;
constexpr size_t TW_WIN_TEMP_DIR_SIZE = 512;

// An empty path means that no directory was chosen yet, which is what the static object holds at
// start. lock guards the choice; once path is filled it is not changed again, so the pointer
// handed out stays valid after the lock is released.
struct tw_win_temp_dir {
    std::mutex lock;
    char path[TW_WIN_TEMP_DIR_SIZE];
};
static tw_win_temp_dir g_win_temp_dir;

// ---- Text and errors ------------------------------------------------------------------------

// UTF-8 to UTF-16 into out (cap characters). 0, or -1 (EINVAL) for a null, invalid or too
// long text.
static int32_t win_wide(const char* s, wchar_t* out, size_t cap) {
    if (s == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // Length -1 converts the terminating NUL too, so the result is terminated and a text of 4095
    // characters just fits a cap of 4096. MB_ERR_INVALID_CHARS makes malformed UTF-8 fail;
    // otherwise it would be replaced and could name a different file.
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s, -1, out, static_cast<int>(cap));
    if (n <= 0) {
        errno = EINVAL;
        return -1;
    }
    return 0;
}

// The reverse of win_wide, for names that Windows hands out. It does not set errno; when the text
// does not fit, out becomes "" rather than a cut text, so a caller that ignores the result does
// not act on half a path.
static int32_t win_utf8(const wchar_t* s, char* out, size_t cap) {
    int n = WideCharToMultiByte(CP_UTF8, 0, s, -1, out, static_cast<int>(cap), nullptr, nullptr);
    if (n <= 0) {
        if (cap > 0) {
            out[0] = '\0';
        }
        return -1;
    }
    return 0;
}

// errno from the last Windows error, so callers read one error code on both systems.
static void win_set_errno(DWORD err) {
    switch (err) {
        // A name that Windows cannot accept cannot exist either, so it reads as missing.
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
            errno = ENOENT;
            break;
        case ERROR_ALREADY_EXISTS:
        case ERROR_FILE_EXISTS:
            errno = EEXIST;
            break;
        // A file that another process holds open without sharing, or has locked, looks the same to
        // callers as one denied by access rules.
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            errno = EACCES;
            break;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            errno = ENOSPC;
            break;
        case ERROR_DIR_NOT_EMPTY:
            errno = ENOTEMPTY;
            break;
        case ERROR_NOT_SAME_DEVICE:
            errno = EXDEV;
            break;
        case ERROR_DIRECTORY:
            errno = ENOTDIR;
            break;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            errno = ENOMEM;
            break;
        // Everything unlisted still sets errno, so a value left by an earlier call is not mistaken
        // for this failure.
        default:
            errno = EIO;
            break;
    }
}

// Call it directly after the Windows call that failed, since the next one may overwrite
// GetLastError. The constant -1 lets callers write "ok ? 0 : win_fail()".
static int32_t win_fail(void) {
    win_set_errno(GetLastError());
    return -1;
}

// FILETIME's two halves are joined through ULARGE_INTEGER because the structure is not guaranteed
// 8-byte alignment. Example: 116444736010000000 units minus the 1970 offset leaves 10000000, times
// 100 gives 1000000000 ns, one second after 1970.
static int64_t win_filetime_ns(const FILETIME* ft) {
    ULARGE_INTEGER u;
    u.LowPart = ft->dwLowDateTime;
    u.HighPart = ft->dwHighDateTime;
    // 100 ns units since 1601 to ns since 1970.
    return (static_cast<int64_t>(u.QuadPart) - 116444736000000000LL) * 100;
}

// The inverse direction, from whole seconds: 1 becomes 10000000 units plus the offset,
// 116444736010000000. Times before 1970 work down to -11644473600, where the sum reaches 0, the
// start of 1601.
static FILETIME win_filetime_from_secs(int64_t secs) {
    ULARGE_INTEGER u;
    u.QuadPart = static_cast<ULONGLONG>(secs * 10000000LL + 116444736000000000LL);
    FILETIME ft;
    ft.dwLowDateTime = u.LowPart;
    ft.dwHighDateTime = u.HighPart;
    return ft;
}

// The reparse bit is tested first because a junction or directory link carries the directory bit
// as well. With the tests swapped, a listing would show such a link as a directory and a caller
// would walk into it.
static int32_t win_kind(DWORD attrs) {
    if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return TW_FILE_OTHER;
    }
    return (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0 ? TW_FILE_DIR : TW_FILE_REGULAR;
}

// Reads errno, not GetLastError, so it describes a failure only after win_set_errno or sock_fail
// has translated it. The text lives in the caller's buffer; without a buffer the result is a
// constant "".
const char* tw_last_error_text(char* buf, size_t size) {
    if (buf == nullptr || size == 0) {
        return "";
    }
    if (strerror_s(buf, size, errno) != 0) {
        (void)tw_str_format(buf, size, "error %d", errno);
    }
    return buf;
}

void tw_mem_wipe(void* p, size_t len) {
    if (p != nullptr) {
        SecureZeroMemory(p, len);
    }
}

// Supplies the GNU function, which the Windows C runtime lacks. An empty needle matches at the
// start of hay, and the returned pointer points into hay.
void* memmem(const void* hay, size_t hay_len, const void* needle, size_t needle_len) {
    if (needle_len == 0) {
        return const_cast<void*>(hay);
    }
    const unsigned char* h = static_cast<const unsigned char*>(hay);
    const unsigned char* n = static_cast<const unsigned char*>(needle);
    // Adding on the left avoids the unsigned wrap that hay_len - needle_len would have for a
    // needle longer than hay: with 3 and 5 the test 0 + 5 <= 3 fails at once and the result is
    // null.
    for (size_t i = 0; i + needle_len <= hay_len; i++) {
        if (h[i] == n[0] && memcmp(h + i, n, needle_len) == 0) {
            return const_cast<unsigned char*>(h + i);
        }
    }
    return nullptr;
}

// Also a GNU function: searches backwards, so it gives the last match. n is decremented before it
// is used as an index, which covers offsets n-1 down to 0; with n 0 nothing is read.
void* memrchr(const void* s, int c, size_t n) {
    const unsigned char* p = static_cast<const unsigned char*>(s);
    while (n > 0) {
        if (p[--n] == static_cast<unsigned char>(c)) {
            return const_cast<unsigned char*>(p + n);
        }
    }
    return nullptr;
}

// ---- Files --------------------------------------------------------------------------------

int32_t tw_get_exe_dir(char* buf, size_t size) {
    if (buf == nullptr || size == 0) {
        return -1;
    }
    wchar_t wpath[TW_WIN_PATH_CHARS];
    char path[TW_WIN_PATH_CHARS];
    DWORD n = GetModuleFileNameW(nullptr, wpath, static_cast<DWORD>(TW_WIN_PATH_CHARS));
    // GetModuleFileNameW cuts a path that is too long and returns the buffer size, so a count
    // equal to the size is a failure and not a usable path.
    if (n == 0 || n >= TW_WIN_PATH_CHARS || win_utf8(wpath, path, sizeof path) != 0) {
        (void)tw_str_copy(buf, size, ".");
        return -1;
    }
    // One separator in paths the library writes, as on Linux; Windows takes both.
    for (char* p = path; *p != '\0'; p++) {
        if (*p == '\\') {
            *p = '/';
        }
    }
    // tw_path_parent gives "." with success for a name without a '/', so that case is caught here
    // first and reported as -1. A caller's buffer that is too small takes the same way out.
    if (strchr(path, '/') == nullptr || tw_path_parent(path, buf, size) != 0) {
        (void)tw_str_copy(buf, size, ".");
        return -1;
    }
    return 0;
}

int32_t tw_mkdir(const char* path) {
    wchar_t w[TW_WIN_PATH_CHARS];
    if (path == nullptr || path[0] == '\0' || win_wide(path, w, TW_WIN_PATH_CHARS) != 0) {
        return -1;
    }
    // Null security attributes let the new directory inherit its access rules from its parent,
    // which takes the place of a mode on Windows.
    if (CreateDirectoryW(w, nullptr)) {
        return 0;
    }
    win_set_errno(GetLastError());
    // Windows reports "already exists" for a file of that name too, so tw_is_dir decides. A
    // directory that another process made a moment earlier counts as success.
    return errno == EEXIST && tw_is_dir(path) ? 0 : -1;
}

// Gives INVALID_FILE_ATTRIBUTES both for a missing entry and for a path that cannot be converted.
// GetFileAttributesW describes a link itself and not its target; win_beneath depends on that to
// find links.
static DWORD win_attrs(const char* path) {
    wchar_t w[TW_WIN_PATH_CHARS];
    if (win_wide(path, w, TW_WIN_PATH_CHARS) != 0) {
        return INVALID_FILE_ATTRIBUTES;
    }
    return GetFileAttributesW(w);
}

int32_t tw_path_exists(const char* path) {
    return path != nullptr && win_attrs(path) != INVALID_FILE_ATTRIBUTES ? 1 : 0;
}

int32_t tw_is_dir(const char* path) {
    DWORD a = path != nullptr ? win_attrs(path) : INVALID_FILE_ATTRIBUTES;
    // The failure value has all bits set, the directory bit included, so it must be excluded
    // before the bit is tested.
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0 ? 1 : 0;
}

void tw_sleep_ms(uint32_t ms) {
    Sleep(ms);
}

int32_t tw_getpid(void) {
    return static_cast<int32_t>(GetCurrentProcessId());
}

int32_t tw_cpu_count(void) {
    // ALL_PROCESSOR_GROUPS counts past the 64 processors that one group can hold. The call gives 0
    // on failure, which becomes 1 below.
    DWORD n = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    return n >= 1 ? static_cast<int32_t>(n) : 1;
}

uint32_t tw_random_u32(void) {
    uint32_t bits = 0;
    // A null algorithm handle is accepted only together with BCRYPT_USE_SYSTEM_PREFERRED_RNG. The
    // status is 0 on success; any other value falls back to the millisecond clock.
    if (BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(&bits), sizeof bits,
                        BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
        bits = static_cast<uint32_t>(tw_monotonic_ms());
    }
    return bits;
}

size_t tw_write_all(int fd, const void* data, size_t len) {
    const char* p = static_cast<const char*>(data);
    size_t done = 0;
    while (done < len) {
        // _write takes an unsigned count but returns an int, so each call is held to 1 GiB. 2.5
        // GiB therefore goes out as 1, 1 and 0.5 GiB, provided no call is short.
        size_t chunk = len - done > 0x40000000u ? 0x40000000u : len - done;
        int n = _write(fd, p + done, static_cast<unsigned>(chunk));
        if (n <= 0) {
            // A return of 0 sets no errno and would repeat forever, so it is turned into an EIO
            // failure. The caller recognises either failure by a result below len.
            if (n == 0) {
                errno = EIO;
            }
            break;
        }
        done += static_cast<size_t>(n);
    }
    return done;
}

// DeleteFileW removes a symbolic link itself and not its target, and it refuses directories; those
// go through tw_beneath_rmdir.
int32_t tw_unlink(const char* path) {
    wchar_t w[TW_WIN_PATH_CHARS];
    if (path == nullptr || win_wide(path, w, TW_WIN_PATH_CHARS) != 0) {
        return -1;
    }
    return DeleteFileW(w) ? 0 : win_fail();
}

const char* tw_get_temp_dir(void) {
    // Held for the whole choice, so two threads making the first call cannot both write path.
    // Later calls take the lock only to find path filled.
    std::lock_guard<std::mutex> guard(g_win_temp_dir.lock);
    if (g_win_temp_dir.path[0] == '\0') {
        // The order is the priority: the first variable that is set and not empty wins, and the
        // rest are not looked at.
        static const char* const s_vars[] = {"TEMP", "TMP", "TMPDIR"};
        for (const char* var : s_vars) {
            const char* v = getenv(var);
            if (v != nullptr && v[0] != '\0') {
                (void)tw_str_copy(g_win_temp_dir.path, sizeof g_win_temp_dir.path, v);
                break;
            }
        }
        wchar_t w[MAX_PATH + 1];
        // Windows is asked only when no variable gave a directory; n stays 0 otherwise, which
        // skips the block below. A result above MAX_PATH is the size needed, not a length written,
        // so it is refused.
        DWORD n = g_win_temp_dir.path[0] == '\0' ? GetTempPathW(MAX_PATH + 1, w) : 0;
        if (n > 0 && n <= MAX_PATH) {
            // GetTempPathW ends its result with a separator. It is removed because callers join
            // paths with "/": "C:\Temp\" becomes "C:\Temp".
            if (n > 1 && (w[n - 1] == L'\\' || w[n - 1] == L'/')) {
                w[n - 1] = L'\0';
            }
            (void)win_utf8(w, g_win_temp_dir.path, sizeof g_win_temp_dir.path);
        }
        if (g_win_temp_dir.path[0] == '\0') {
            (void)tw_str_copy(g_win_temp_dir.path, sizeof g_win_temp_dir.path, "C:/Windows/Temp");
        }
    }
    return g_win_temp_dir.path;
}

// Shared by both renames, which differ only in flags. MOVEFILE_COPY_ALLOWED is not passed, so a
// move to another volume fails with EXDEV instead of turning into a copy that could be left half
// done.
static int32_t win_move(const char* from, const char* to, DWORD flags) {
    wchar_t wf[TW_WIN_PATH_CHARS];
    wchar_t wt[TW_WIN_PATH_CHARS];
    if (from == nullptr || to == nullptr || win_wide(from, wf, TW_WIN_PATH_CHARS) != 0 ||
        win_wide(to, wt, TW_WIN_PATH_CHARS) != 0) {
        errno = EINVAL;
        return -1;
    }
    return MoveFileExW(wf, wt, flags | MOVEFILE_WRITE_THROUGH) ? 0 : win_fail();
}

int32_t tw_rename_noreplace(const char* from, const char* to) {
    // Without MOVEFILE_REPLACE_EXISTING the call itself refuses an existing target.
    return win_move(from, to, 0);
}

int32_t tw_rename_replace(const char* from, const char* to) {
    return win_move(from, to, MOVEFILE_REPLACE_EXISTING);
}

// The handle is borrowed: it still belongs to the descriptor and must not be passed to
// CloseHandle. A bad descriptor gives INVALID_HANDLE_VALUE. Sockets must not come here, as their
// numbers are not C runtime descriptors; see win_sock.
static HANDLE win_handle(int fd) {
    return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

int32_t tw_fsync_fd(int fd) {
    HANDLE h = win_handle(fd);
    if (h == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return -1;
    }
    // FlushFileBuffers needs a handle with write access, so a read-only descriptor fails here.
    // Data still in a FILE buffer is not covered; the caller has to fflush it first.
    return FlushFileBuffers(h) ? 0 : win_fail();
}

int32_t tw_fsync_dir(const char* path) {
    // NTFS journals directory entries itself, and every rename here is written through, so
    // there is nothing left to flush; the directory must still be there.
    return path != nullptr && tw_is_dir(path) ? 0 : -1;
}

int32_t tw_file_check_bounded(const char* path, int64_t max_bytes) {
    WIN32_FILE_ATTRIBUTE_DATA fa;
    wchar_t w[TW_WIN_PATH_CHARS];
    if (path == nullptr || win_wide(path, w, TW_WIN_PATH_CHARS) != 0) {
        return -1;
    }
    if (!GetFileAttributesExW(w, GetFileExInfoStandard, &fa)) {
        // Only the two "not found" errors count as missing. Others, such as denied access, give
        // -1, so a file that cannot be read is not taken for one that is absent.
        DWORD err = GetLastError();
        return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND ? 0 : -1;
    }
    // The high half is widened before the shift; shifted as 32 bits it would be lost. A file of
    // exactly max_bytes still passes the test below.
    int64_t size = (static_cast<int64_t>(fa.nFileSizeHigh) << 32) | fa.nFileSizeLow;
    if ((fa.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || size > max_bytes) {
        return -1;
    }
    return 1;
}

// Opens path for its attributes and times only (directories too); a reparse point itself
// when no_follow.
static HANDLE win_open_meta(const char* path, DWORD access, bool no_follow) {
    wchar_t w[TW_WIN_PATH_CHARS];
    if (win_wide(path, w, TW_WIN_PATH_CHARS) != 0) {
        return INVALID_HANDLE_VALUE;
    }
    // CreateFileW opens a directory only with FILE_FLAG_BACKUP_SEMANTICS. Without
    // FILE_FLAG_OPEN_REPARSE_POINT it would go through a link and describe or change the target.
    DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (no_follow ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
    // Sharing everything keeps this short open from blocking another process's read, write, rename
    // or delete. The caller closes the handle.
    HANDLE h = CreateFileW(w, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        win_set_errno(GetLastError());
    }
    return h;
}

// Common part of tw_set_file_times, which follows a link, and tw_beneath_set_times, which does
// not.
static int32_t win_set_times(const char* path, int64_t atime, int64_t mtime, bool no_follow) {
    HANDLE h = path != nullptr ? win_open_meta(path, FILE_WRITE_ATTRIBUTES, no_follow)
                               : INVALID_HANDLE_VALUE;
    if (h == INVALID_HANDLE_VALUE) {
        return -1;
    }
    FILETIME a = win_filetime_from_secs(atime);
    FILETIME m = win_filetime_from_secs(mtime);
    // The null argument leaves the creation time alone. The error is collected before CloseHandle,
    // which could replace it.
    int32_t rc = SetFileTime(h, nullptr, &a, &m) ? 0 : win_fail();
    CloseHandle(h);
    return rc;
}

int32_t tw_set_file_times(const char* path, int64_t atime, int64_t mtime) {
    return win_set_times(path, atime, mtime, false);
}

FILE* tw_fopen(const char* path, const char* mode) {
    wchar_t w[TW_WIN_PATH_CHARS];
    wchar_t wm[16];
    // Holds the mode plus "b" if missing, "N" and the NUL: "r+" becomes "r+bN" and "wb" becomes
    // "wbN". A mode too long for it fails with EINVAL rather than being cut.
    char m[16];
    // Always binary (the files are the same bytes as on Linux: no CRLF, no Ctrl-Z end);
    // "N": not inherited by child processes, as "e" gives on Linux.
    if (path == nullptr || mode == nullptr ||
        tw_str_format(m, sizeof m, "%s%sN", mode, strchr(mode, 'b') != nullptr ? "" : "b") != 0 ||
        win_wide(path, w, TW_WIN_PATH_CHARS) != 0 || win_wide(m, wm, 16) != 0) {
        errno = EINVAL;
        return nullptr;
    }
    return _wfopen(w, wm);
}

// Translates the POSIX flags into CreateFileW arguments, checks the opened object, then wraps the
// handle in a C runtime descriptor. Until that last step succeeds the handle belongs to this
// function, so each failure after the open must close it.
int tw_file_open(const char* path, int32_t flags, uint32_t mode) {
    wchar_t w[TW_WIN_PATH_CHARS];
    if (path == nullptr || win_wide(path, w, TW_WIN_PATH_CHARS) != 0) {
        errno = EINVAL;
        return -1;
    }
    int32_t acc = flags & O_ACCMODE;
    DWORD access = acc == O_RDONLY   ? GENERIC_READ
                   : acc == O_WRONLY ? GENERIC_WRITE
                                     : GENERIC_READ | GENERIC_WRITE;
    // GENERIC_WRITE has to go because it includes the right to write at any position; with only
    // the append right the system itself puts each write at the end. For O_RDWR, GENERIC_READ
    // stays in access.
    if ((flags & O_APPEND) != 0) {
        // Appending data only: every write lands at the end, also from another process.
        access = (access & ~static_cast<DWORD>(GENERIC_WRITE)) | FILE_APPEND_DATA |
                 FILE_WRITE_ATTRIBUTES | SYNCHRONIZE;
    }
    // O_CREAT with O_EXCL gives CREATE_NEW, with O_TRUNC CREATE_ALWAYS, alone OPEN_ALWAYS; O_TRUNC
    // alone gives TRUNCATE_EXISTING. O_EXCL is tested before O_TRUNC because a file that must be
    // new has nothing to truncate.
    DWORD disp = OPEN_EXISTING;
    if ((flags & O_CREAT) != 0) {
        disp = (flags & O_EXCL) != 0    ? CREATE_NEW
               : (flags & O_TRUNC) != 0 ? CREATE_ALWAYS
                                        : OPEN_ALWAYS;
    } else if ((flags & O_TRUNC) != 0) {
        disp = TRUNCATE_EXISTING;
    }
    DWORD fl = FILE_ATTRIBUTE_NORMAL;
    // Opens a link itself, so the attribute check below can see it. Without this flag CreateFileW
    // would already have gone to the target, whose attributes show no link.
    if ((flags & O_NOFOLLOW) != 0) {
        fl |= FILE_FLAG_OPEN_REPARSE_POINT;
    }
    // Without O_DIRECTORY this flag is absent and opening a directory fails, which
    // tw_path_readable relies on to give 0 for one.
    if ((flags & O_DIRECTORY) != 0) {
        fl |= FILE_FLAG_BACKUP_SEMANTICS;
    }
    (void)mode; // files get the directory's access rules, as Windows does
    HANDLE h = CreateFileW(w, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, disp, fl, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return win_fail();
    }
    // The checks look at the open handle and not at the path again, so the object tested is the
    // one returned even if the name changes meanwhile.
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info)) {
        win_set_errno(GetLastError());
        CloseHandle(h);
        return -1;
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && (flags & O_NOFOLLOW) != 0) {
        CloseHandle(h);
        errno = ELOOP; // a link or junction, refused as a link is on Linux
        return -1;
    }
    if ((flags & O_DIRECTORY) != 0 && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        CloseHandle(h);
        errno = ENOTDIR;
        return -1;
    }
    // These flags only tell the C runtime how to treat the descriptor; the access rights were
    // fixed by CreateFileW. _O_BINARY keeps _write from turning LF into CRLF.
    int crt = _O_BINARY | _O_NOINHERIT | (acc == O_RDONLY ? _O_RDONLY : 0) |
              ((flags & O_APPEND) != 0 ? _O_APPEND : 0);
    // On success the descriptor owns the handle and _close releases both. On failure ownership has
    // not moved, hence the CloseHandle below.
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), crt);
    if (fd < 0) {
        CloseHandle(h);
        errno = EMFILE;
        return -1;
    }
    return fd;
}

// ReadFile/WriteFile at an offset (the handle's position moves; nothing here reads by it
// after a positioned call).
static int64_t win_rw_at(int fd, void* buf, size_t len, int64_t off, bool write) {
    HANDLE h = win_handle(fd);
    if (h == INVALID_HANDLE_VALUE || off < 0) {
        errno = EBADF;
        return -1;
    }
    // On a handle opened for synchronous use, OVERLAPPED only carries the offset, split into
    // halves: 0x100000010 gives Offset 0x10 and OffsetHigh 1. The zeroed event field means that no
    // event is used.
    OVERLAPPED ov;
    memset(&ov, 0, sizeof ov);
    ov.Offset = static_cast<DWORD>(static_cast<uint64_t>(off) & 0xFFFFFFFFu);
    ov.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(off) >> 32);
    DWORD n = 0;
    // At most 1 GiB moves per call so that the count fits a DWORD. A larger request comes back
    // short, and the caller has to continue from the count it got.
    DWORD want = len > 0x40000000u ? 0x40000000u : static_cast<DWORD>(len);
    BOOL ok = write ? WriteFile(h, buf, want, &n, &ov) : ReadFile(h, buf, want, &n, &ov);
    if (!ok) {
        // A positioned read at or past the end is an error on Windows; pread on Linux gives 0
        // there, so callers see that instead.
        if (!write && GetLastError() == ERROR_HANDLE_EOF) {
            return 0;
        }
        return win_fail();
    }
    return static_cast<int64_t>(n);
}

int64_t tw_file_pread(int fd, void* buf, size_t len, int64_t off) {
    return win_rw_at(fd, buf, len, off, false);
}

int64_t tw_file_pwrite(int fd, const void* buf, size_t len, int64_t off) {
    // The const_cast is only for the shared signature: with write true, buf goes to WriteFile,
    // which does not change it.
    return win_rw_at(fd, const_cast<void*>(buf), len, off, true);
}

// Used for open descriptors and for paths alike, so the two results can be compared to tell
// whether a path still names the open file. ino is unique within one volume only, and the volume
// is not recorded here.
static void win_info_from_handle(const BY_HANDLE_FILE_INFORMATION* fi, tw_file_info* out) {
    out->kind = win_kind(fi->dwFileAttributes);
    out->size = (static_cast<int64_t>(fi->nFileSizeHigh) << 32) | fi->nFileSizeLow;
    out->mtime_ns = win_filetime_ns(&fi->ftLastWriteTime);
    out->ino = (static_cast<uint64_t>(fi->nFileIndexHigh) << 32) | fi->nFileIndexLow;
}

int32_t tw_file_stat_fd(int fd, tw_file_info* out) {
    // Zeroed before anything can fail, so a caller that ignores -1 reads a kind of 0, which is
    // none of the tw_file_kind values. out must not be null.
    memset(out, 0, sizeof *out);
    BY_HANDLE_FILE_INFORMATION fi;
    HANDLE h = win_handle(fd);
    if (h == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(h, &fi)) {
        errno = EBADF;
        return -1;
    }
    win_info_from_handle(&fi, out);
    return 0;
}

int32_t tw_path_lstat(const char* path, tw_file_info* out) {
    memset(out, 0, sizeof *out);
    // The true argument opens a link itself, so win_kind reports it as TW_FILE_OTHER instead of
    // describing its target.
    HANDLE h =
        path != nullptr ? win_open_meta(path, FILE_READ_ATTRIBUTES, true) : INVALID_HANDLE_VALUE;
    if (h == INVALID_HANDLE_VALUE) {
        return -1;
    }
    BY_HANDLE_FILE_INFORMATION fi;
    int32_t rc = GetFileInformationByHandle(h, &fi) ? 0 : win_fail();
    if (rc == 0) {
        win_info_from_handle(&fi, out);
    }
    CloseHandle(h);
    return rc;
}

int32_t tw_path_absolute(const char* path, char* out, size_t out_size) {
    wchar_t w[TW_WIN_PATH_CHARS];
    wchar_t full[TW_WIN_PATH_CHARS];
    if (path == nullptr || win_wide(path, w, TW_WIN_PATH_CHARS) != 0) {
        return -1;
    }
    // Works on the text and the current directory only: the path need not exist and links are not
    // resolved. For a result that is too long it returns the size needed, which the test below
    // catches.
    DWORD n = GetFullPathNameW(w, static_cast<DWORD>(TW_WIN_PATH_CHARS), full, nullptr);
    if (n == 0 || n >= TW_WIN_PATH_CHARS) {
        return -1;
    }
    return win_utf8(full, out, out_size);
}

// The working directory belongs to the process, so this changes what relative paths mean in all
// its threads.
int32_t tw_chdir(const char* dir) {
    wchar_t w[TW_WIN_PATH_CHARS];
    if (dir == nullptr || win_wide(dir, w, TW_WIN_PATH_CHARS) != 0) {
        return -1;
    }
    return SetCurrentDirectoryW(w) ? 0 : win_fail();
}

int32_t tw_file_is_own_regular(int fd) {
    tw_file_info fi;
    return tw_file_stat_fd(fd, &fi) == 0 && fi.kind == TW_FILE_REGULAR ? 1 : 0;
}

int32_t tw_path_readable(const char* path) {
    // Tries a real open, because attributes alone do not show whether the access rules allow
    // reading.
    int fd = path != nullptr ? tw_file_open(path, O_RDONLY, 0) : -1;
    if (fd < 0) {
        return 0;
    }
    (void)_close(fd);
    return 1;
}

int32_t tw_file_lock_wait(int fd) {
    HANDLE h = win_handle(fd);
    if (h == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return -1;
    }
    // A zero offset starts the range at byte 0. Unlike an advisory lock on Linux, this one is
    // enforced: while it is held, reads and writes of the range through other handles fail, which
    // win_set_errno reports as EACCES.
    OVERLAPPED ov;
    memset(&ov, 0, sizeof ov);
    // The whole file and beyond, as a lock of length 0 is on Linux; locks belong to the
    // handle, and closing it releases them.
    return LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &ov) ? 0 : win_fail();
}

int32_t tw_process_alive(int32_t pid) {
    HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                           static_cast<DWORD>(pid));
    if (h == nullptr) {
        // ERROR_INVALID_PARAMETER is how OpenProcess says that no process has this id. Other
        // errors, such as denied access, leave the question open.
        return GetLastError() == ERROR_INVALID_PARAMETER ? 0 : -1;
    }
    // Opening is not proof of life: an ended process can still be opened while someone holds a
    // handle to it. Its handle is signalled once it has ended, so a wait of 0 ms tells the two
    // apart.
    DWORD w = WaitForSingleObject(h, 0);
    CloseHandle(h);
    return w == WAIT_OBJECT_0 ? 0 : 1;
}

// Tries to join, then sleeps 5 ms and tries again until the deadline. The try comes first, so ms 0
// still joins a thread that has ended. After 0 the thread must not be joined again; after -1 the
// caller still owes the join.
int32_t tw_thread_join_timed(pthread_t thread, uint32_t ms) {
    int64_t deadline = tw_monotonic_ms() + ms;
    for (;;) {
        if (_pthread_tryjoin(thread, nullptr) == 0) {
            return 0;
        }
        if (tw_monotonic_ms() >= deadline) {
            return -1;
        }
        Sleep(5);
    }
}

// ---- Directory listings ---------------------------------------------------------------------

struct tw_dir {
    // Owned by the listing and released with FindClose; CloseHandle does not fit a search handle.
    HANDLE find;
    uint8_t have; // data holds an entry not given out yet
    WIN32_FIND_DATAW data;
};

tw_dir* tw_dir_open(const char* path) {
    char pattern[TW_WIN_PATH_CHARS];
    wchar_t w[TW_WIN_PATH_CHARS];
    if (path == nullptr || tw_str_format(pattern, sizeof pattern, "%s/*", path) != 0 ||
        win_wide(pattern, w, TW_WIN_PATH_CHARS) != 0) {
        return nullptr;
    }
    tw_dir* d = static_cast<tw_dir*>(calloc(1, sizeof(tw_dir)));
    if (d == nullptr) {
        return nullptr;
    }
    d->find = FindFirstFileExW(w, FindExInfoBasic, &d->data, FindExSearchNameMatch, nullptr, 0);
    if (d->find == INVALID_HANDLE_VALUE) {
        win_set_errno(GetLastError());
        free(d);
        return nullptr;
    }
    // FindFirstFileExW has already fetched an entry. Without this mark tw_dir_next would fetch the
    // next one over it and the first would be lost.
    d->have = 1;
    return d;
}

int32_t tw_dir_next(tw_dir* d, uint8_t want_stat, tw_dir_entry* out) {
    if (d == nullptr || out == nullptr) {
        return -1;
    }
    // Each round uses the waiting entry or fetches another, marks it as used, and either gives it
    // out or goes round again for one that is skipped. Clearing have before the tests is what
    // makes a skip move on.
    for (;;) {
        if (!d->have) {
            if (!FindNextFileW(d->find, &d->data)) {
                return GetLastError() == ERROR_NO_MORE_FILES ? 0 : win_fail();
            }
        }
        d->have = 0;
        const wchar_t* n = d->data.cFileName;
        if (wcscmp(n, L".") == 0 || wcscmp(n, L"..") == 0) {
            continue;
        }
        memset(out, 0, sizeof *out);
        // A name may hold 255 UTF-16 units, but the entry has room for 255 bytes of UTF-8: 100
        // Chinese characters of 3 bytes each take 300, so that name does not fit.
        if (win_utf8(n, out->name, sizeof out->name) != 0) {
            continue; // a name too long for the entry, as Linux names never are
        }
        // For a link or other reparse point both flags stay 0, so a caller that handles only files
        // and directories passes over it.
        int32_t kind = win_kind(d->data.dwFileAttributes);
        out->is_dir = kind == TW_FILE_DIR ? 1 : 0;
        out->is_reg = kind == TW_FILE_REGULAR ? 1 : 0;
        // The listing carries size and time at no cost, so they are always filled.
        (void)want_stat;
        out->has_stat = 1;
        out->size = (static_cast<int64_t>(d->data.nFileSizeHigh) << 32) | d->data.nFileSizeLow;
        // Nanoseconds to whole seconds, the fraction dropped: 1500000000 becomes 1.
        out->mtime = win_filetime_ns(&d->data.ftLastWriteTime) / 1000000000LL;
        return 1;
    }
}

int32_t tw_dir_stat(tw_dir* d, tw_dir_entry* e) {
    // Makes no system call, because tw_dir_next has already filled the fields. A result of 0
    // therefore speaks for the time of the listing, not for now.
    return d != nullptr && e != nullptr && e->has_stat ? 0 : -1;
}

// Takes the address of the pointer so it can be set to null; closing the same listing twice then
// does nothing the second time.
void tw_dir_close(tw_dir** d) {
    if (d == nullptr || *d == nullptr) {
        return;
    }
    FindClose((*d)->find);
    free(*d);
    *d = nullptr;
}

// ---- Paths below a trusted directory ----------------------------------------------------------

// Checks path against base as the Linux mapping does in the kernel: below base, no ".."
// leaving it, and no part after base a reparse point (link, junction, mount point). The
// check and the use are two steps here; the tree belongs to the host's own account.
static int32_t win_beneath(const char* base, const char* path) {
    if (base == nullptr || path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    size_t bl = strlen(base);
    // Trailing slashes are dropped so that "C:/mail/" and "C:/mail" compare alike.
    while (bl > 1 && base[bl - 1] == '/') {
        bl--;
    }
    // The character after the prefix must end the path or be "/"; otherwise "C:/mail2/x" would
    // pass as lying below "C:/mail". The comparison is byte for byte, so a path spelled with other
    // letter case or a backslash there fails with EINVAL.
    if (strncmp(path, base, bl) != 0 || (path[bl] != '\0' && path[bl] != '/')) {
        errno = EINVAL;
        return -1;
    }
    // A private copy, because the loop cuts it temporarily at each part.
    char part[TW_WIN_PATH_CHARS];
    if (tw_str_copy(part, sizeof part, path) != 0) {
        errno = ENAMETOOLONG;
        return -1;
    }
    // Counts how many parts below base the walk has reached. For "a/../x" after base it goes 1, 0,
    // 1 and passes; for "a/../../x" it goes 1, 0, -1 and fails with EXDEV.
    int32_t depth = 0;
    size_t i = bl;
    while (part[i] != '\0') {
        // Both separators are recognised, as Windows accepts both. Splitting at "/" alone would
        // take "a\..\..\x" for a single part and miss its "..".
        while (part[i] == '/' || part[i] == '\\') {
            i++;
        }
        if (part[i] == '\0') {
            break;
        }
        size_t start = i;
        while (part[i] != '\0' && part[i] != '/' && part[i] != '\\') {
            i++;
        }
        size_t n = i - start;
        if (n == 2 && part[start] == '.' && part[start + 1] == '.') {
            if (--depth < 0) {
                errno = EXDEV;
                return -1;
            }
        } else if (!(n == 1 && part[start] == '.')) {
            depth++;
        }
        // Ends the text after the current part, so win_attrs looks at base/a, then base/a/b and so
        // on; the separator is put back for the next round.
        char save = part[i];
        part[i] = '\0';
        DWORD a = win_attrs(part);
        part[i] = save;
        // A part that does not exist passes, which is what lets files and directories be created
        // through this check; the call that follows reports a missing parent. The last part is
        // tested like those before it.
        if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            errno = ELOOP;
            return -1;
        }
    }
    return 0;
}

int tw_beneath_open(const char* base, const char* path, int32_t flags, uint32_t mode) {
    if (win_beneath(base, path) != 0) {
        return -1;
    }
    // O_NOFOLLOW has tw_file_open test the last part once more on the open handle, so a link put
    // there after win_beneath looked is still refused.
    return tw_file_open(path, flags | O_NOFOLLOW, mode);
}

int32_t tw_beneath_stat(const char* base, const char* path, tw_file_info* out) {
    // Cleared before the path check, so out is zeroed for a refused path as well.
    memset(out, 0, sizeof *out);
    if (win_beneath(base, path) != 0) {
        return -1;
    }
    return tw_path_lstat(path, out);
}

int32_t tw_beneath_mkdir(const char* base, const char* path) {
    return win_beneath(base, path) == 0 ? tw_mkdir(path) : -1;
}

int32_t tw_beneath_unlink(const char* base, const char* path) {
    return win_beneath(base, path) == 0 ? tw_unlink(path) : -1;
}

int32_t tw_beneath_rmdir(const char* base, const char* path) {
    wchar_t w[TW_WIN_PATH_CHARS];
    if (win_beneath(base, path) != 0 || win_wide(path, w, TW_WIN_PATH_CHARS) != 0) {
        return -1;
    }
    return RemoveDirectoryW(w) ? 0 : win_fail();
}

int32_t tw_beneath_rename(const char* base, const char* from, const char* to, uint8_t replace) {
    // Both paths are checked before anything moves, so a bad target leaves the source where it
    // was.
    if (win_beneath(base, from) != 0 || win_beneath(base, to) != 0) {
        return -1;
    }
    // MoveFileExW refuses an existing target itself, so KEEP_LOCKED needs no fallback.
    return replace == TW_RENAME_REPLACE ? tw_rename_replace(from, to)
                                        : tw_rename_noreplace(from, to);
}

tw_dir* tw_beneath_dir_open(const char* base, const char* path) {
    return win_beneath(base, path) == 0 ? tw_dir_open(path) : nullptr;
}

int32_t tw_beneath_fsync_dir(const char* base, const char* path) {
    return win_beneath(base, path) == 0 ? tw_fsync_dir(path) : -1;
}

int32_t tw_beneath_set_times(const char* base, const char* path, int64_t atime, int64_t mtime) {
    // The true argument sets the times of the entry itself, without following a link.
    return win_beneath(base, path) == 0 ? win_set_times(path, atime, mtime, true) : -1;
}

// ---- Time -------------------------------------------------------------------------------------

int64_t tw_time_now(void) {
    return static_cast<int64_t>(time(nullptr));
}

int64_t tw_monotonic_ms(void) {
    // Counts from system start and is unaffected by changes of the clock, so only differences mean
    // something. It advances in steps of roughly 10 to 16 ms; the 64-bit count does not wrap after
    // 49 days as the 32-bit one does.
    return static_cast<int64_t>(GetTickCount64());
}

int32_t tw_gmtime(int64_t t, struct tm* out) {
    __time64_t v = static_cast<__time64_t>(t);
    // The Windows call takes the output first and the time second, the reverse of gmtime_r.
    return _gmtime64_s(out, &v) == 0 ? 0 : -1;
}

int32_t tw_localtime(int64_t t, struct tm* out) {
    __time64_t v = static_cast<__time64_t>(t);
    return _localtime64_s(out, &v) == 0 ? 0 : -1;
}

// ---- Sockets ----------------------------------------------------------------------------------

// Winsock for the socket calls made without tw_net_start (the unit tests); its count is kept
// by Winsock, so the host's start and stop stay paired.
static void win_net_once(void) {
    // Runs once per process and has no matching WSACleanup, so this one reference lasts until the
    // process ends. If the start fails, the next socket call reports it.
    static std::once_flag s_once;
    std::call_once(s_once, [] {
        WSADATA data;
        (void)WSAStartup(MAKEWORD(2, 2), &data);
    });
}

int32_t tw_net_start(void) {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0 ? 0 : -1;
}

void tw_net_stop(void) {
    (void)WSACleanup();
}

// errno from the last Winsock error, so the checks below and the error texts work as on Linux.
static int32_t sock_fail(void) {
    // Must run before another Winsock call can replace the error. The checks tw_sock_would_block,
    // tw_sock_interrupted and tw_sock_peer_gone read the errno set here.
    switch (WSAGetLastError()) {
        case WSAEWOULDBLOCK:
            errno = EWOULDBLOCK;
            break;
        case WSAEINTR:
            errno = EINTR;
            break;
        // Three ways of losing the connection become ECONNRESET, so tw_sock_peer_gone needs to
        // know just that one and EPIPE.
        case WSAECONNRESET:
        case WSAECONNABORTED:
        case WSAESHUTDOWN:
            errno = ECONNRESET;
            break;
        case WSAECONNREFUSED:
            errno = ECONNREFUSED;
            break;
        case WSAETIMEDOUT:
            errno = ETIMEDOUT;
            break;
        case WSAEADDRINUSE:
            errno = EADDRINUSE;
            break;
        case WSAEADDRNOTAVAIL:
            errno = EADDRNOTAVAIL;
            break;
        case WSAENETUNREACH:
        case WSAEHOSTUNREACH:
            errno = ENETUNREACH;
            break;
        case WSAEINVAL:
        case WSAEAFNOSUPPORT:
            errno = EINVAL;
            break;
        case WSAEMFILE:
        case WSAENOBUFS:
            errno = EMFILE;
            break;
        default:
            errno = EIO;
            break;
    }
    return -1;
}

// A socket fd in this layer is the SOCKET value itself kept in an int, not a C runtime descriptor.
// It must not be passed to tw_write_all, win_handle or _close, and it is released with
// closesocket. The cast holds because Windows handle values fit in 32 bits.
static SOCKET win_sock(int fd) {
    return static_cast<SOCKET>(fd);
}

int32_t tw_sock_would_block(void) {
    // Both names are tested because they are different numbers in the Windows C runtime.
    return errno == EWOULDBLOCK || errno == EAGAIN ? 1 : 0;
}

int32_t tw_sock_interrupted(void) {
    return errno == EINTR ? 1 : 0;
}

int32_t tw_sock_peer_gone(void) {
    return errno == ECONNRESET || errno == EPIPE ? 1 : 0;
}

// A TCP socket of family that child processes do not inherit; -1 with errno set.
static int win_socket(int family, int type) {
    // Sockets made in this file start here, apart from accepted ones, which need a listener first,
    // so this is the place to make sure Winsock runs.
    win_net_once();
    // WSA_FLAG_NO_HANDLE_INHERIT applies from creation, leaving no moment in which a child started
    // by another thread could inherit the socket. WSA_FLAG_OVERLAPPED is what plain socket() sets
    // too.
    SOCKET s =
        WSASocketW(family, type, 0, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
        return sock_fail();
    }
    return static_cast<int>(s);
}

int tw_sock_tcp4(void) {
    return win_socket(AF_INET, SOCK_STREAM);
}

// Where Linux sets SO_REUSEADDR (rebinding a port in TIME_WAIT), Windows would let another
// program bind the same port over ours; SO_EXCLUSIVEADDRUSE keeps it ours.
static void win_exclusive(int fd) {
    int one = 1;
    (void)setsockopt(win_sock(fd), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                     reinterpret_cast<const char*>(&one), sizeof one);
}

int32_t tw_sock_bind_any(int fd, int32_t port) {
    // Checked before the cast to 16 bits, where 65561 would silently become port 25.
    if (port < 1 || port > TW_SOCK_PORT_MAX) {
        errno = EINVAL;
        return -1;
    }
    // The option has an effect only when it is set before bind.
    win_exclusive(fd);
    sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    return bind(win_sock(fd), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 ? 0 : sock_fail();
}

static void win_addr_text(const sockaddr_storage* ss, char* ip, size_t ip_size) {
    char text[INET6_ADDRSTRLEN];
    const char* got = nullptr;
    if (ss->ss_family == AF_INET) {
        got = inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(ss)->sin_addr, text,
                        sizeof text);
    } else if (ss->ss_family == AF_INET6) {
        const sockaddr_in6* s6 = reinterpret_cast<const sockaddr_in6*>(ss);
        if (IN6_IS_ADDR_V4MAPPED(&s6->sin6_addr)) {
            got = inet_ntop(AF_INET, &s6->sin6_addr.s6_addr[12], text, sizeof text);
        } else {
            got = inet_ntop(AF_INET6, &s6->sin6_addr, text, sizeof text);
        }
    }
    (void)tw_str_copy(ip, ip_size, got != nullptr ? got : "?");
}

int tw_sock_accept(int listener, char* ip, size_t ip_size) {
    sockaddr_storage ss;
    int len = sizeof ss;
    memset(&ss, 0, sizeof ss);
    SOCKET s = accept(win_sock(listener), reinterpret_cast<sockaddr*>(&ss), &len);
    if (s == INVALID_SOCKET) {
        return sock_fail();
    }
    // accept has no flag against inheritance, so it is switched off just after. ip is written only
    // once the socket is fully set up; on failure it is left as it was.
    int fd = static_cast<int>(s);
    (void)SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    if (tw_sock_set_nonblocking(fd) != 0) {
        tw_sock_close(&fd);
        return -1;
    }
    if (ip != nullptr && ip_size > 0) {
        win_addr_text(&ss, ip, ip_size);
    }
    return fd;
}

int32_t tw_sock_local_port(int fd) {
    sockaddr_storage ss;
    int len = sizeof ss;
    if (getsockname(win_sock(fd), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
        return sock_fail();
    }
    if (ss.ss_family == AF_INET) {
        // The port is stored in network byte order, at a place that depends on the family.
        return ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
    }
    if (ss.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
    }
    return -1;
}

int tw_sock_bind_listener(const char* bind_address, int32_t port, const char** failed_step) {
    // Gives failed_step a target when the caller passed none, so the code below can write through
    // it without testing.
    const char* unused = nullptr;
    if (failed_step == nullptr) {
        failed_step = &unused;
    }
    *failed_step = "bind";
    if (port < 1 || port > TW_SOCK_PORT_MAX) {
        errno = EINVAL;
        return -1;
    }
    sockaddr_storage ss;
    memset(&ss, 0, sizeof ss);
    int len = 0;
    int family = AF_INET;
    tw_addr a;
    if (bind_address == nullptr || bind_address[0] == '\0') {
        sockaddr_in* s4 = reinterpret_cast<sockaddr_in*>(&ss);
        s4->sin_family = AF_INET;
        s4->sin_addr.s_addr = htonl(INADDR_ANY);
        s4->sin_port = htons(static_cast<uint16_t>(port));
        len = sizeof *s4;
    } else if (strcmp(bind_address, "::") == 0 ||
               (tw_addr_parse(bind_address, &a) == 0 && a.family == 6)) {
        sockaddr_in6* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
        s6->sin6_family = AF_INET6;
        // "::" matched as text, before a was parsed, so a holds nothing to copy then. The zeroed
        // sin6_addr already is the address "::".
        if (strcmp(bind_address, "::") != 0) {
            memcpy(&s6->sin6_addr, a.bytes, 16);
        }
        s6->sin6_port = htons(static_cast<uint16_t>(port));
        len = sizeof *s6;
        family = AF_INET6;
    } else if (tw_addr_parse(bind_address, &a) == 0) {
        sockaddr_in* s4 = reinterpret_cast<sockaddr_in*>(&ss);
        s4->sin_family = AF_INET;
        memcpy(&s4->sin_addr, a.bytes, 4);
        s4->sin_port = htons(static_cast<uint16_t>(port));
        len = sizeof *s4;
    } else {
        errno = EINVAL;
        return -1;
    }
    int fd = win_socket(family, SOCK_STREAM);
    if (fd < 0) {
        *failed_step = "socket";
        return -1;
    }
    win_exclusive(fd);
    if (family == AF_INET6) {
        // "::" serves both families; a specific IPv6 address only its own.
        int v6only = 0;
        (void)setsockopt(win_sock(fd), IPPROTO_IPV6, IPV6_V6ONLY,
                         reinterpret_cast<const char*>(&v6only), sizeof v6only);
    }
    if (bind(win_sock(fd), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        (void)sock_fail();
        // Keeps the reason of the failed bind across the close, which could change errno.
        int err = errno;
        tw_sock_close(&fd);
        errno = err;
        return -1;
    }
    return fd;
}

int32_t tw_sock_listen(int fd, int32_t backlog) {
    return listen(win_sock(fd), backlog) == 0 ? 0 : sock_fail();
}

int32_t tw_sock_set_nodelay(int fd) {
    int one = 1;
    return setsockopt(win_sock(fd), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one),
                      sizeof one) == 0
               ? 0
               : sock_fail();
}

int32_t tw_sock_set_nonblocking(int fd) {
    u_long on = 1;
    return ioctlsocket(win_sock(fd), FIONBIO, &on) == 0 ? 0 : sock_fail();
}

// Winsock takes lengths as int, so one call moves at most 1 GiB. A longer buffer gives a short
// count, which callers of send and recv have to expect anyway.
static int32_t win_chunk(size_t len) {
    return len > 0x40000000u ? 0x40000000 : static_cast<int32_t>(len);
}

int64_t tw_sock_send(int fd, const void* buf, size_t len) {
    int n = send(win_sock(fd), static_cast<const char*>(buf), win_chunk(len), 0);
    return n >= 0 ? n : sock_fail();
}

int64_t tw_sock_recv(int fd, void* buf, size_t len) {
    int n = recv(win_sock(fd), static_cast<char*>(buf), win_chunk(len), 0);
    return n >= 0 ? n : sock_fail();
}

// Winsock has no per-call MSG_DONTWAIT: a socket left blocking is asked first whether the
// call can go on at once.
static bool win_ready_now(int fd, short events) {
    WSAPOLLFD p;
    p.fd = win_sock(fd);
    p.events = events;
    p.revents = 0;
    // A failed poll (-1) counts as ready on purpose: the real call then runs and reports the
    // error, instead of the caller being told to wait again and again.
    return WSAPoll(&p, 1, 0) != 0;
}

int64_t tw_sock_recv_nowait(int fd, void* buf, size_t len) {
    // A hung-up connection counts as ready, so tw_sock_recv runs and reports the end with 0 or the
    // error.
    if (!win_ready_now(fd, POLLRDNORM)) {
        errno = EWOULDBLOCK;
        return -1;
    }
    return tw_sock_recv(fd, buf, len);
}

int64_t tw_sock_send_nowait(int fd, const void* buf, size_t len) {
    if (!win_ready_now(fd, POLLWRNORM)) {
        errno = EWOULDBLOCK;
        return -1;
    }
    return tw_sock_send(fd, buf, len);
}

int32_t tw_sock_wait(int32_t fd, uint8_t want_write, int64_t timeout_ms) {
    WSAPOLLFD p;
    p.fd = win_sock(fd);
    p.events = want_write ? POLLWRNORM : POLLRDNORM;
    p.revents = 0;
    // WSAPoll waits without end for a negative time, so -5 becomes 0. A value beyond int is held
    // at the limit: 3000000000 becomes 2147483647, about 24 days.
    int t = timeout_ms < 0 ? 0 : timeout_ms > INT32_MAX ? INT32_MAX : static_cast<int>(timeout_ms);
    return WSAPoll(&p, 1, t) > 0 ? 1 : 0;
}

void tw_sock_close(int* fd) {
    // Setting the variable to -1 matters because Windows reuses handle values; a second close
    // could otherwise hit a socket opened since.
    if (fd != nullptr && *fd >= 0) {
        (void)closesocket(win_sock(*fd));
        *fd = -1;
    }
}

int tw_sock_connect_timeout(const void* sa, uint32_t sa_len, int32_t timeout_secs) {
    const sockaddr* addr = static_cast<const sockaddr*>(sa);
    // The family comes from the address itself, so sa must not be null and IPv4 and IPv6 take the
    // same way.
    int fd = win_socket(addr->sa_family, SOCK_STREAM);
    if (fd < 0) {
        return -1;
    }
    // Connect without blocking and wait for it with the time-out; the reads and writes
    // after it block with the same time-out.
    DWORD ms = static_cast<DWORD>(timeout_secs) * 1000u;
    (void)setsockopt(win_sock(fd), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms),
                     sizeof ms);
    (void)setsockopt(win_sock(fd), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms),
                     sizeof ms);
    u_long on = 1;
    u_long off = 0;
    (void)ioctlsocket(win_sock(fd), FIONBIO, &on);
    int rc = connect(win_sock(fd), addr, static_cast<int>(sa_len));
    // For a non-blocking connect this error means "in progress". Any other error skips the wait
    // and goes to the common failure exit with rc still set.
    if (rc != 0 && WSAGetLastError() == WSAEWOULDBLOCK) {
        // Windows reports a completed connect in the write set and a failed one in the exception
        // set. Both are needed: without ex, a refusal would look like a time-out.
        fd_set wr;
        fd_set ex;
        FD_ZERO(&wr);
        FD_ZERO(&ex);
        FD_SET(win_sock(fd), &wr);
        FD_SET(win_sock(fd), &ex);
        timeval tv;
        tv.tv_sec = timeout_secs;
        tv.tv_usec = 0;
        // select, since WSAPoll does not report a refused connect on every Windows version.
        int n = select(0, nullptr, &wr, &ex, &tv);
        if (n > 0 && FD_ISSET(win_sock(fd), &wr)) {
            rc = 0;
        } else if (n == 0) {
            // Stored as the Winsock error so that sock_fail below turns it into ETIMEDOUT like any
            // other failure.
            WSASetLastError(WSAETIMEDOUT);
        } else {
            // SO_ERROR holds why the connect failed. Should it read 0, a refusal is reported, so
            // the failure never ends up without a reason.
            int err = 0;
            int elen = sizeof err;
            (void)getsockopt(win_sock(fd), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err),
                             &elen);
            WSASetLastError(err != 0 ? err : WSAECONNREFUSED);
        }
    }
    if (rc != 0) {
        (void)sock_fail();
        int err = errno;
        tw_sock_close(&fd);
        errno = err;
        return -1;
    }
    (void)ioctlsocket(win_sock(fd), FIONBIO, &off);
    return fd;
}

// ---- Waiting on many sockets ----------------------------------------------------------------

int32_t tw_poll_add(tw_poll_set* set, int32_t fd, uint8_t want_read, uint8_t want_write) {
    if (set == nullptr || fd < 0 || (!want_read && !want_write)) {
        return -1;
    }
    // The capacity goes 16, 32, 64 and so on. When realloc fails the old block stays valid and in
    // place, so entries already added are still watched.
    if (set->len == set->cap) {
        uint32_t cap = set->cap == 0 ? 16 : set->cap * 2;
        void* grown = realloc(set->entries, cap * sizeof(WSAPOLLFD));
        if (grown == nullptr) {
            return -1;
        }
        set->entries = grown;
        set->cap = cap;
    }
    WSAPOLLFD* p = static_cast<WSAPOLLFD*>(set->entries) + set->len;
    p->fd = win_sock(fd);
    p->events = static_cast<short>((want_read ? POLLRDNORM : 0) | (want_write ? POLLWRNORM : 0));
    // Until the wait has run, tw_poll_ready gives 0 for this entry.
    p->revents = 0;
    // The index stays right when the array moves on growth, which a pointer would not. It is valid
    // until tw_poll_clear, after which the same numbers are given out again.
    return static_cast<int32_t>(set->len++);
}

int32_t tw_poll_wait(tw_poll_set* set, int64_t timeout_ms) {
    int t = timeout_ms < 0 ? 0 : timeout_ms > INT32_MAX ? INT32_MAX : static_cast<int>(timeout_ms);
    // WSAPoll refuses an empty list with an error at once, and a loop without sockets would then
    // spin; sleeping keeps its pace.
    if (set == nullptr || set->len == 0) {
        if (t > 0) {
            Sleep(static_cast<DWORD>(t));
        }
        return 0;
    }
    int n = WSAPoll(static_cast<WSAPOLLFD*>(set->entries), set->len, t);
    return n >= 0 ? n : sock_fail();
}

uint8_t tw_poll_ready(const tw_poll_set* set, int32_t index) {
    if (set == nullptr || index < 0 || static_cast<uint32_t>(index) >= set->len) {
        return 0;
    }
    short r = static_cast<const WSAPOLLFD*>(set->entries)[index].revents;
    uint8_t out = 0;
    // Hang-up and error bits arrive whether asked for or not. An entry added for writing only can
    // therefore come back as readable without writable, and its owner must still make a socket
    // call to learn the error.
    if ((r & (POLLRDNORM | POLLHUP | POLLERR | POLLNVAL)) != 0) {
        out |= TW_POLL_READABLE;
    }
    if ((r & POLLWRNORM) != 0) {
        out |= TW_POLL_WRITABLE;
    }
    return out;
}

void tw_poll_clear(tw_poll_set* set) {
    if (set != nullptr) {
        set->len = 0;
    }
}

void tw_poll_free(tw_poll_set* set) {
    // Leaves the all-zero state, so the set can be used again or freed twice.
    if (set != nullptr) {
        free(set->entries);
        set->entries = nullptr;
        set->len = 0;
        set->cap = 0;
    }
}

// The wake-up descriptor: a loopback UDP socket connected to itself, since Windows has no
// eventfd and WSAPoll watches sockets only.
int32_t tw_wake_open(void) {
    int fd = win_socket(AF_INET, SOCK_DGRAM);
    if (fd < 0) {
        return -1;
    }
    // Port 0, left by the memset, lets the system choose a free one. getsockname reads it back
    // into sa, and connecting to that same address makes each send arrive at this socket, while
    // datagrams from other senders are dropped. The order bind, getsockname, connect is therefore
    // fixed.
    sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof sa;
    if (bind(win_sock(fd), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        getsockname(win_sock(fd), reinterpret_cast<sockaddr*>(&sa), &len) != 0 ||
        connect(win_sock(fd), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        tw_sock_set_nonblocking(fd) != 0) {
        (void)sock_fail();
        tw_sock_close(&fd);
        return -1;
    }
    return fd;
}

void tw_wake_signal(int32_t fd) {
    // The value is not read; the datagram's arrival is the signal. A failed send because the
    // buffer is full does no harm, since a wake-up is then already waiting.
    char b = 1;
    (void)send(win_sock(fd), &b, 1, 0);
}

void tw_wake_drain(int32_t fd) {
    char buf[64];
    // Each recv takes one datagram, so the loop goes on until the non-blocking socket has none
    // left. Signals that piled up thus count as one wake-up; one left behind would end the next
    // wait at once.
    while (recv(win_sock(fd), buf, sizeof buf, 0) > 0) {
    }
}

void tw_wake_close(int32_t* fd) {
    tw_sock_close(fd);
}

// ---- Text in other character sets -------------------------------------------------------------

struct win_charset {
    const char* name;
    UINT cp;
};

static const win_charset s_win_charsets[] = {
    {"us-ascii", 20127},    {"ascii", 20127},       {"iso-8859-1", 28591},   {"latin1", 28591},
    {"iso-8859-2", 28592},  {"iso-8859-3", 28593},  {"iso-8859-4", 28594},   {"iso-8859-5", 28595},
    {"iso-8859-6", 28596},  {"iso-8859-7", 28597},  {"iso-8859-8", 28598},   {"iso-8859-9", 28599},
    {"iso-8859-13", 28603}, {"iso-8859-15", 28605}, {"koi8-r", 20866},       {"koi8-u", 21866},
    {"shift_jis", 932},     {"sjis", 932},          {"euc-jp", 20932},       {"iso-2022-jp", 50220},
    {"gb2312", 936},        {"gbk", 936},           {"gb18030", 54936},      {"big5", 950},
    {"big5-hkscs", 950},    {"euc-kr", 949},        {"ks_c_5601-1987", 949}, {"utf-7", 65000},
    {"macintosh", 10000},   {"ibm850", 850},        {"ibm437", 437},         {"tis-620", 874},
    {"windows-874", 874},
};

// The code page of a MIME charset name: the table above, "windows-NNNN" and "cpNNNN"; 0 for
// one Windows does not have.
unsigned tw_charset_code_page(const char* charset); // tw_posix.h

unsigned tw_charset_code_page(const char* charset) {
    // The whole name must match, in any letter case. Except for the GB18030 fallback, a number
    // from the table is returned without asking whether the system has it; tw_charset_to_utf8
    // checks that.
    for (const win_charset& c : s_win_charsets) {
        if (tw_ascii_casecmp(charset, c.name) == 0) {
            // GBK is the two-byte part of GB18030, for systems without the latter.
            return c.cp == 54936 && !IsValidCodePage(c.cp) ? 936 : c.cp;
        }
    }
    const char* digits = nullptr;
    if (tw_ascii_ncasecmp(charset, "windows-", 8) == 0) {
        digits = charset + 8;
    } else if (tw_ascii_ncasecmp(charset, "cp", 2) == 0) {
        digits = charset + 2;
    }
    int32_t n = 0;
    int32_t cp = digits != nullptr ? tw_parse_int32_clamp(digits, &n) : 0;
    // n is tested first: without a prefix match digits is null and n is 0, so digits[n] is not
    // reached. "windows-1252" gives n 4 with the NUL at index 4; "cp1252x" has 'x' there and is
    // refused.
    if (n == 0 || digits[n] != '\0' || cp <= 0) {
        return 0;
    }
    return IsValidCodePage(static_cast<UINT>(cp)) ? static_cast<UINT>(cp) : 0;
}

int64_t tw_charset_to_utf8(const char* charset, const char* in, size_t len, char* out, size_t cap) {
    UINT cp = charset != nullptr ? tw_charset_code_page(charset) : 0;
    // 0x10000000 is 268435456 bytes; at that limit 4 * len + 4 is 1073741828, still below the int
    // limit that the Windows calls impose.
    if (cp == 0 || !IsValidCodePage(cp) || len > 0x10000000u) {
        return -1;
    }
    // Written before the early exits, so a result of 0 comes with an empty text.
    out[0] = '\0';
    if (len == 0) {
        return 0;
    }
    // The first call only measures, the second converts. The flags stay 0 because some of the code
    // pages in the table, such as those of iso-2022-jp and utf-7, accept no others.
    int wn = MultiByteToWideChar(cp, 0, in, static_cast<int>(len), nullptr, 0);
    wchar_t* w =
        wn > 0 ? static_cast<wchar_t*>(malloc(static_cast<size_t>(wn) * sizeof(wchar_t))) : nullptr;
    // Covers both a failed measurement and lack of memory. The result is an empty text, since -1
    // would tell the caller that the charset is unknown.
    if (w == nullptr) {
        return 0;
    }
    wn = MultiByteToWideChar(cp, 0, in, static_cast<int>(len), w, wn);
    // Bytes the charset does not have come back as U+FFFD; they are left out, as on Linux.
    int kept = 0;
    // Compacts in place: kept never passes i, so no unread character is overwritten. 'A', U+FFFD,
    // 'B' becomes 'A', 'B' with kept 2.
    for (int i = 0; i < wn; i++) {
        if (w[i] != 0xFFFD) {
            w[kept++] = w[i];
        }
    }
    // cap - 1 leaves room for the NUL, which is added by hand because the length is given and w is
    // not terminated. A length of 0 is an error to the call, so an empty rest skips it.
    int n = kept > 0 ? WideCharToMultiByte(CP_UTF8, 0, w, kept, out, static_cast<int>(cap - 1),
                                           nullptr, nullptr)
                     : 0;
    free(w);
    if (n < 0) {
        n = 0;
    }
    out[n] = '\0';
    return n;
}

#endif

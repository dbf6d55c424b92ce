// Platform helpers: the one place that knows the operating system. Every platform
// difference (error codes, temp directory, rename without replace, directory listing,
// durable writes, time formatting) is written here once behind a tw_ function.
// Linux mapping of the original design: paths are joined with "/", the temporary
// directory is TEMP, then TMP, then TMPDIR, else "/tmp"; the executable's directory comes
// from /proc/self/exe; "would block" is EAGAIN/EWOULDBLOCK; send uses MSG_NOSIGNAL.
#ifndef TW_PLATFORM_H
#define TW_PLATFORM_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <pthread.h>

// ---- Bounded text ---------------------------------------------------------------------

// Copies src into dst (dst_size bytes; dst always NUL-terminated; a null src gives "").
// Gives 0 when all of src fit, -1 when it was cut (or dst is null / dst_size is 0).
int32_t tw_str_copy(char* dst, size_t dst_size, const char* src);
// The same for formatted text; a formatting error also gives -1.
int32_t tw_str_format(char* dst, size_t dst_size, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
// Copies at most src_len bytes of src (which need not be NUL-terminated); as tw_str_copy.
int32_t tw_str_copy_n(char* dst, size_t dst_size, const char* src, size_t src_len);

// ASCII-only, locale-free helpers for protocol keywords and domains.
int32_t tw_ascii_casecmp(const char* a, const char* b);
int32_t tw_ascii_ncasecmp(const char* a, const char* b, size_t n);
char tw_ascii_lower(char c);
char tw_ascii_upper(char c);

// 1 when text begins with word (ASCII case ignored) and the word ends there: at the end of
// text or at one of the characters in stops. 0 otherwise, also for a null text or word.
int32_t tw_ascii_word_is(const char* text, const char* word, const char* stops);
// The value 0..63 of a base64 digit (standard alphabet), or -1 for any other byte.
int32_t tw_b64_digit(unsigned char c);

// Decimal conversion in the manner of atoi (leading blanks, optional sign, digits up to the
// first non-digit, 0 without a digit) that clamps into [min, max] instead of wrapping; a
// null s gives 0 clamped. *digits (may be null) receives the number of digits read.
int64_t tw_parse_int_clamp(const char* s, int64_t min, int64_t max, int32_t* digits);
// The same within the int32 limits.
int32_t tw_parse_int32_clamp(const char* s, int32_t* digits);

// ---- Secrets --------------------------------------------------------------------------

// Overwrites len bytes at p with zeros in a way the compiler cannot drop, so a password or
// key does not linger in memory. A null p is ignored.
void tw_mem_wipe(void* p, size_t len);

// ---- Files and directories ------------------------------------------------------------

// Every path below the mail tree fits here, NUL included; a longer one fails the operation.
constexpr size_t TW_PATH_SIZE = 512;
// Writes the directory of the running executable (from /proc/self/exe). 0, or -1 with "."
// written when it cannot be found or does not fit; -1 and nothing written for no buffer.
int32_t tw_get_exe_dir(char* buf, size_t size);
// Writes the directory part of path into out: up to its last '/', "/" for a name in the
// root, "." without a '/'. 0, or -1 when it does not fit or an argument is null.
int32_t tw_path_parent(const char* path, char* out, size_t out_size);
// Writes all len bytes to a blocking descriptor (a file), repeating short and interrupted
// writes. Gives the bytes written: len, or fewer when a write failed (errno set).
size_t tw_write_all(int fd, const void* data, size_t len);
// Creates one directory level with mode 0700. 0 when created or already there, else -1.
int32_t tw_mkdir(const char* path);
// 1 when a file or directory of that name exists, else 0 (also for null).
int32_t tw_path_exists(const char* path);
// 1 when path names a directory (links followed), else 0.
int32_t tw_is_dir(const char* path);
void tw_sleep_ms(uint32_t ms);
// The process id.
int32_t tw_getpid(void);
// Processors online now (at least 1).
int32_t tw_cpu_count(void);
// 32 bits from the system's random source (the clock when it has none). Not for secrets.
uint32_t tw_random_u32(void);
// Deletes a file: 0, or -1 (also for null).
int32_t tw_unlink(const char* path);
// The temporary directory: TEMP, else TMP, else TMPDIR, else "/tmp"; kept after the first
// call. The text belongs to the module.
const char* tw_get_temp_dir(void);
// Renames a file or directory without ever replacing an existing target: 0, or -1 with
// errno set (EEXIST when the target exists).
int32_t tw_rename_noreplace(const char* from, const char* to);
// Flushes a file's data to disk (fdatasync). 0 or -1.
int32_t tw_fsync_fd(int fd);
// Flushes a directory's entries to disk, so a rename inside it survives a crash. 0 or -1.
int32_t tw_fsync_dir(const char* path);
// What a file read at start is: 0 missing, 1 a regular file (links followed) of at most
// max_bytes, -1 anything else (a device, a directory, a FIFO, too large), which would hang
// or flood the reader.
int32_t tw_file_check_bounded(const char* path, int64_t max_bytes);
// Sets a file's access and modification times (seconds since 1970). 0 or -1.
int32_t tw_set_file_times(const char* path, int64_t atime, int64_t mtime);

// One directory entry as the listing gives it.
struct tw_dir_entry {
    char name[256];
    uint8_t is_dir;
    uint8_t is_reg;   // a regular file (links are not followed)
    uint8_t has_stat; // size and mtime are filled
    int64_t size;
    int64_t mtime;
};
struct tw_dir;
// Opens a directory for listing; null when it cannot be opened. Close with tw_dir_close.
tw_dir* tw_dir_open(const char* path);
// Fills out with the next entry other than "." and "..": 1 an entry, 0 the end, -1 error.
// With want_stat 1 the size and modification time are read (one fstatat per entry).
int32_t tw_dir_next(tw_dir* d, uint8_t want_stat, tw_dir_entry* out);
void tw_dir_close(tw_dir** d);
// Fills size, modification time and type of an entry that tw_dir_next gave without them
// (one fstatat relative to the open directory; links are not followed), so a listing can
// skip the stat for entries it rejects by name or by d_type. 0, or -1 when it is gone.
int32_t tw_dir_stat(tw_dir* d, tw_dir_entry* e);

// ---- Files by descriptor ----------------------------------------------------------------

struct tw_file_info;

// fopen() of a UTF-8 path, not inherited by child processes. Null with errno set.
FILE* tw_fopen(const char* path, const char* mode);
// open() of a UTF-8 path with flags as for open (O_NOFOLLOW refuses a link or reparse point),
// never inherited by child processes: the descriptor, or -1 with errno set.
int tw_file_open(const char* path, int32_t flags, uint32_t mode);
// Reads or writes at an offset without moving the file position: bytes done, or -1.
int64_t tw_file_pread(int fd, void* buf, size_t len, int64_t off);
int64_t tw_file_pwrite(int fd, const void* buf, size_t len, int64_t off);
// What an open file is. 0 and *out, or -1.
int32_t tw_file_stat_fd(int fd, tw_file_info* out);
// What path names, a link not followed (a link or reparse point is TW_FILE_OTHER). 0 or -1.
int32_t tw_path_lstat(const char* path, tw_file_info* out);
// 1 when path can be opened for reading, else 0.
int32_t tw_path_readable(const char* path);
// Writes the absolute form of path (links resolved on Linux) into out. 0, or -1.
int32_t tw_path_absolute(const char* path, char* out, size_t out_size);
// Makes dir the working directory: 0, or -1 with errno set.
int32_t tw_chdir(const char* dir);
// 1 when the open file at fd is a regular file of this process's user (on Windows, where
// the directory's access rules decide, any regular file), else 0.
int32_t tw_file_is_own_regular(int fd);
// Renames replacing an existing target in one step (the target is never missing between):
// 0, or -1 with errno set.
int32_t tw_rename_replace(const char* from, const char* to);
// Takes an exclusive lock on the whole file open at fd, waiting for it; the lock belongs to
// this descriptor (not the process), so two descriptors of one process exclude each other.
// Closing fd releases it. 0, or -1 with errno set.
int32_t tw_file_lock_wait(int fd);
// 1 when a process with that id runs, 0 when none does, -1 when it cannot be told.
int32_t tw_process_alive(int32_t pid);

// ---- Threads ------------------------------------------------------------------------------

// Waits at most ms for thread to end and joins it: 0, or -1 when it still runs (not joined).
int32_t tw_thread_join_timed(pthread_t thread, uint32_t ms);

// ---- Paths below a trusted directory ----------------------------------------------------

// Each of these takes a trusted directory base and a path that is base itself or begins
// with base and "/". base is resolved as the system does (a link there is the owner's
// choice); every part after it is taken without following a link (one fails with ELOOP)
// and without leaving base (a ".." that would: EXDEV). So a link planted inside a mail tree never
// leads out of it or into another user's mail. A path not below base fails with EINVAL.

// open() below base: the descriptor, or -1 with errno set. flags as for open; O_NOFOLLOW and
// O_CLOEXEC are always added.
int tw_beneath_open(const char* base, const char* path, int32_t flags, uint32_t mode);
// What an entry is, without following a link in any part.
enum tw_file_kind : int32_t {
    TW_FILE_REGULAR = 1,
    TW_FILE_DIR = 2,
    TW_FILE_OTHER = 3, // a link, a FIFO, a device
};
struct tw_file_info {
    int32_t kind; // tw_file_kind
    int64_t size;
    int64_t mtime_ns;
    uint64_t ino;
};
// 0 and *out, or -1 (errno ENOENT when nothing has that name; out zeroed).
int32_t tw_beneath_stat(const char* base, const char* path, tw_file_info* out);
// Creates one directory level (mode 0700): 0 when made or already a directory, else -1.
int32_t tw_beneath_mkdir(const char* base, const char* path);
// Deletes a file or a link (never what it points to): 0, or -1.
int32_t tw_beneath_unlink(const char* base, const char* path);
// Removes an empty directory: 0, or -1.
int32_t tw_beneath_rmdir(const char* base, const char* path);
// What tw_beneath_rename does with an existing target. KEEP never replaces it (EEXIST); where
// the file system cannot refuse in the rename itself, a hard link and an unlink stand in.
// KEEP_LOCKED refuses where the file system can and renames plainly where it cannot: for a
// caller whose lock keeps anyone else from making the target meanwhile.
constexpr uint8_t TW_RENAME_KEEP = 0;
constexpr uint8_t TW_RENAME_REPLACE = 1;
constexpr uint8_t TW_RENAME_KEEP_LOCKED = 2;
// Renames within base as replace says (one of TW_RENAME_*). 0, or -1 with errno set.
int32_t tw_beneath_rename(const char* base, const char* from, const char* to, uint8_t replace);
struct tw_dir;
// tw_dir_open below base; null when it cannot be opened (also when a part is a link).
tw_dir* tw_beneath_dir_open(const char* base, const char* path);
// tw_fsync_dir below base. 0 or -1.
int32_t tw_beneath_fsync_dir(const char* base, const char* path);
// tw_set_file_times below base (on a link, its own times, never its target's). 0 or -1.
int32_t tw_beneath_set_times(const char* base, const char* path, int64_t atime, int64_t mtime);

// ---- Text in other character sets -----------------------------------------------------------

// Converts len bytes of text in the named charset (a MIME name such as "iso-8859-1") to UTF-8
// into out (cap bytes, NUL-terminated); bytes the charset does not have are skipped. The bytes
// written, or -1 when the charset is unknown. cap must be at least 4 * len + 4.
int64_t tw_charset_to_utf8(const char* charset, const char* in, size_t len, char* out, size_t cap);

// ---- Time -----------------------------------------------------------------------------

struct tm;

// Seconds since 1970-01-01 UTC.
int64_t tw_time_now(void);
// Milliseconds of a monotonic clock, for timeouts.
int64_t tw_monotonic_ms(void);
// Thread-safe broken-down time; 0 or -1.
int32_t tw_gmtime(int64_t t, struct tm* out);
int32_t tw_localtime(int64_t t, struct tm* out);

// ---- Sockets ----------------------------------------------------------------------------

// 1 when the last socket call failed because it would block (EAGAIN/EWOULDBLOCK).
int32_t tw_sock_would_block(void);
// 1 when the last socket call was interrupted and may be repeated (EINTR).
int32_t tw_sock_interrupted(void);
// 1 when the last socket call failed because the peer is gone: it reset the connection or
// closed it while data was still being sent (ECONNRESET, EPIPE).
int32_t tw_sock_peer_gone(void);
// The highest TCP port number.
constexpr int32_t TW_SOCK_PORT_MAX = 65535;
// Starts and stops the system's socket layer (Winsock on Windows, nothing on Linux); each
// start is matched by one stop. The socket calls below also work without it, for tests.
int32_t tw_net_start(void);
void tw_net_stop(void);
// recv() of up to len bytes: bytes read (0 at the end), or -1.
int64_t tw_sock_recv(int fd, void* buf, size_t len);
// recv() and send() that return at once (-1 with tw_sock_would_block) whatever mode the
// socket is in; the send never raises SIGPIPE.
int64_t tw_sock_recv_nowait(int fd, void* buf, size_t len);
int64_t tw_sock_send_nowait(int fd, const void* buf, size_t len);
// listen() with that backlog: 0 or -1.
int32_t tw_sock_listen(int fd, int32_t backlog);
// Opens a blocking TCP socket to the address sa (sa_len bytes, a sockaddr_in or
// sockaddr_in6) whose connect, reads and writes each give up after timeout_secs: the
// descriptor, or -1 with errno set.
int tw_sock_connect_timeout(const void* sa, uint32_t sa_len, int32_t timeout_secs);
// Opens an IPv4 TCP socket that is close-on-exec: the descriptor, or -1 with errno set.
int tw_sock_tcp4(void);
// Sets SO_REUSEADDR and binds fd to every local IPv4 address on port. A port outside 1 to
// 65535 fails with EINVAL like an unbindable one (never truncated to 16 bits). 0 or -1.
int32_t tw_sock_bind_any(int fd, int32_t port);
// Accepts one pending connection as a non-blocking, close-on-exec socket and writes the
// peer's address in its usual text form into ip (dotted IPv4, also for an IPv4-mapped
// IPv6 peer; IPv6 text; "?" when unknown). The descriptor, or -1.
int tw_sock_accept(int listener, char* ip, size_t ip_size);
// The local port a connected or listening socket is bound to, or -1.
int32_t tw_sock_local_port(int fd);
// Sends small segments at once instead of waiting for the peer's delayed ACK: 0 or -1.
int32_t tw_sock_set_nodelay(int fd);
// Switches a socket to non-blocking mode: 0 or -1.
int32_t tw_sock_set_nonblocking(int fd);
// send() that never raises SIGPIPE: bytes sent, or -1.
int64_t tw_sock_send(int fd, const void* buf, size_t len);
// Waits until fd is readable (want_write 0) or writable (1), at most timeout_ms.
// 1 ready (or an error condition the next socket call will report), 0 timed out.
int32_t tw_sock_wait(int32_t fd, uint8_t want_write, int64_t timeout_ms);
// Closes a socket if it is >= 0 and sets it to -1.
void tw_sock_close(int* fd);

// ---- Addresses and listeners ----------------------------------------------------------

// Peer and listen addresses in their usual text form fit in this (IPv6 with scope included).
constexpr size_t TW_ADDR_TEXT_SIZE = 64;
// An IPv4 or IPv6 address (IPv4-mapped IPv6 addresses are stored as IPv4).
struct tw_addr {
    uint8_t family; // 4 or 6; 0: none
    uint8_t bytes[16];
};
// Reads an IPv4 or IPv6 literal. 0 and *out, or -1 (out zeroed).
int32_t tw_addr_parse(const char* text, tw_addr* out);
// 1 when addr lies in the network net/prefix_bits of the same family, else 0.
int32_t tw_addr_in_net(const tw_addr* addr, const tw_addr* net, int32_t prefix_bits);
// Opens a TCP socket for bind_address (null or "": every IPv4 address; "::" IPv6 and IPv4
// together), sets SO_REUSEADDR and binds it to port. The descriptor, or -1 with errno set
// and *failed_step naming the call that failed ("socket" or "bind"; EINVAL for a literal
// that is no address or a port outside 1 to 65535).
int tw_sock_bind_listener(const char* bind_address, int32_t port, const char** failed_step);

// ---- Waiting on many sockets ----------------------------------------------------------

// The sockets one loop pass waits on. All-zero is a valid empty set; entries are added in
// a pass, the wait fills their results, and the set is emptied for the next pass.
struct tw_poll_set {
    void* entries; // owned (heap): the system's records
    uint32_t len;
    uint32_t cap;
};
// Adds fd with the events wanted; gives its index for tw_poll_ready, or -1 (fd < 0, nothing
// wanted, or no memory: the socket is then not watched in this pass).
int32_t tw_poll_add(tw_poll_set* set, int32_t fd, uint8_t want_read, uint8_t want_write);
// Waits at most timeout_ms (0: do not wait) for any entry. The number of ready entries, 0
// on timeout, -1 on error. An empty set just sleeps.
int32_t tw_poll_wait(tw_poll_set* set, int64_t timeout_ms);
// Readiness of entry index after the wait: bit 1 readable (or hung up or failed: the next
// socket call reports it), bit 2 writable. 0 for an index out of range or -1.
constexpr uint8_t TW_POLL_READABLE = 1;
constexpr uint8_t TW_POLL_WRITABLE = 2;
uint8_t tw_poll_ready(const tw_poll_set* set, int32_t index);
// Empties the set for the next pass (the memory is kept).
void tw_poll_clear(tw_poll_set* set);
// Releases the memory; null is ignored.
void tw_poll_free(tw_poll_set* set);

// A wake-up descriptor: one thread signals it, the loop watches it for reading. open gives
// the descriptor (non-blocking) or -1; signal and drain never block (any thread);
// close sets *fd to -1.
int32_t tw_wake_open(void);
void tw_wake_signal(int32_t fd);
void tw_wake_drain(int32_t fd);
void tw_wake_close(int32_t* fd);
// Text of the last system error (strerror_r into a per-call buffer).
const char* tw_last_error_text(char* buf, size_t size);

#endif

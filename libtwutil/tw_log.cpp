// The logger: one current level, an optional log file and mirror file, and the fallback
// file in the temporary directory. One lock keeps every line whole when the event loops
// and host threads write at the same moment, and guards the fallback's one-time opening.
#include "libtwutil/tw_log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <condition_variable>
#include <mutex>
#include <sys/time.h>

#include "libtwutil/tw_platform.h"
#include "libtwutil/tw_sys.h"

static const char* const s_level_names[] = {"ERROR", "WARN ", "INFO ", "DEBUG", "TRACE"};
constexpr uint32_t TW_LOG_LEVEL_COUNT = static_cast<uint32_t>(std::size(s_level_names));
constexpr size_t TW_LOG_PATH_SIZE = 512;
constexpr size_t TW_LOG_FALLBACK_PATH_SIZE = 260;

struct tw_logger {
    std::mutex lock;
    uint32_t level = TW_LOG_INFO;
    FILE* file = nullptr;
    char path[TW_LOG_PATH_SIZE] = {0};
    FILE* mirror = nullptr;
    char mirror_path[TW_LOG_PATH_SIZE] = {0};
    uint8_t fallback_tried = 0;
    FILE* fallback = nullptr;
    uint8_t with_date = 0;
    // The host's handler, guarded by its own lock so a slow handler never holds the file
    // lock; in_flight counts the calls under way so a change can wait for them.
    std::mutex handler_lock;
    std::condition_variable handler_idle;
    tw_log_handler_fn handler = nullptr;
    void* handler_ctx = nullptr;
    uint32_t in_flight = 0;
};
static tw_logger g_log;

// Per thread: the capture buffer of tw_log_capture_begin, and whether the thread is inside
// the handler (a line it writes there is not passed back).
struct tw_log_capture {
    char* buf; // not owned
    size_t size;
};
static thread_local tw_log_capture g_log_capture;
static thread_local uint32_t g_log_in_handler;

// The level is read without the lock on the hot path; a torn read is impossible for an
// aligned 32-bit value and a stale one only delays a level change by one line.
static uint32_t log_level_now(void) {
    return __atomic_load_n(&g_log.level, __ATOMIC_RELAXED);
}

// Opens the fallback file safely: appended to, created private, never through a link,
// and used only when it is a regular file owned by us.
static FILE* log_open_fallback_locked(void) {
    if (g_log.fallback_tried) {
        return g_log.fallback;
    }
    g_log.fallback_tried = 1;
    char path[TW_LOG_FALLBACK_PATH_SIZE];
    const char* dir = tw_get_temp_dir();
    if (dir == nullptr || dir[0] == '\0') {
        return nullptr;
    }
    size_t dir_len = strlen(dir);
    const char* sep = (dir_len > 0 && dir[dir_len - 1] == '/') ? "" : "/";
    (void)tw_str_format(path, sizeof path, "%s%starnwick-fallback.log", dir, sep);
    int fd = tw_file_open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return nullptr;
    }
    if (tw_file_is_own_regular(fd) == 0) {
        close(fd);
        return nullptr;
    }
    g_log.fallback = fdopen(fd, "a");
    if (g_log.fallback == nullptr) {
        close(fd);
    }
    return g_log.fallback;
}

FILE* tw_log_fallback(void) {
    std::lock_guard<std::mutex> guard(g_log.lock);
    FILE* f = log_open_fallback_locked();
    return f ? f : stderr;
}

int32_t tw_log_enabled(uint32_t level) {
    return level <= log_level_now() ? 1 : 0;
}

// Lines of one loop pass collected on the thread that runs the loop (see tw_log_batch_begin).
struct tw_log_batch {
    char* buf; // owned
    size_t len;
    size_t cap;
    uint8_t active;
};
static thread_local tw_log_batch g_log_batch;
// The time of day of the last line written on this thread.
struct tw_log_clock {
    int64_t second;
    uint8_t with_date;
    char hms[24]; // "HH:MM:SS", or "YYYY-MM-DD HH:MM:SS" with the date
};
static thread_local tw_log_clock g_log_clock;
// A batch larger than this is written before the pass ends.
constexpr size_t TW_LOG_BATCH_MAX_BYTES = 256UL * 1024;
// A line formatted on the stack up to this size; longer ones go to the heap.
constexpr size_t TW_LOG_LINE_STACK_SIZE = 1024;

// Writes bytes to the log stream and the mirror in one write each; the lock is held.
static void log_emit_locked(const char* text, size_t len) {
    FILE* out = g_log.file;
    if (out == nullptr) {
        out = log_open_fallback_locked();
        if (out == nullptr) {
            out = stderr;
        }
    }
    FILE* streams[2] = {out, g_log.mirror};
    for (FILE* s : streams) {
        if (s == nullptr) {
            continue;
        }
        (void)fwrite(text, 1, len, s);
        fflush(s);
    }
}

void tw_log_flush(void) {
    tw_log_batch* b = &g_log_batch;
    if (b->len == 0) {
        return;
    }
    std::lock_guard<std::mutex> guard(g_log.lock);
    log_emit_locked(b->buf, b->len);
    b->len = 0;
}

void tw_log_batch_begin(void) {
    g_log_batch.active = 1;
}

void tw_log_batch_end(void) {
    tw_log_flush();
    g_log_batch.active = 0;
    free(g_log_batch.buf);
    g_log_batch.buf = nullptr;
    g_log_batch.len = 0;
    g_log_batch.cap = 0;
}

// Keeps a line for the end of the pass. 0, or -1 when it could not be kept.
static int32_t log_batch_add(const char* text, size_t len) {
    tw_log_batch* b = &g_log_batch;
    if (b->len + len > TW_LOG_BATCH_MAX_BYTES) {
        tw_log_flush();
    }
    if (b->len + len > b->cap) {
        size_t cap = b->cap > 0 ? b->cap : 4096;
        while (cap < b->len + len) {
            cap *= 2;
        }
        char* grown = static_cast<char*>(realloc(b->buf, cap));
        if (grown == nullptr) {
            return -1;
        }
        b->buf = grown;
        b->cap = cap;
    }
    memcpy(b->buf + b->len, text, len);
    b->len += len;
    return 0;
}

// Appends an ERROR line to the calling thread's capture buffer, if any.
static void log_capture_add(const char* msg) {
    tw_log_capture* c = &g_log_capture;
    if (c->buf == nullptr || c->size == 0) {
        return;
    }
    size_t len = strlen(c->buf);
    if (len > 0) {
        (void)tw_str_format(c->buf + len, c->size - len, "; %s", msg);
    } else {
        (void)tw_str_copy(c->buf, c->size, msg);
    }
}

// Gives the line to the capture and to the host's handler. The handler runs outside every
// lock of the logger, so a slow one delays only the thread that wrote the line.
static void log_pass_on(uint32_t level, const char* msg) {
    if (level == TW_LOG_ERROR) {
        log_capture_add(msg);
    }
    if (g_log_in_handler > 0) {
        return;
    }
    tw_log_handler_fn fn = nullptr;
    void* ctx = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_log.handler_lock);
        fn = g_log.handler;
        ctx = g_log.handler_ctx;
        if (fn == nullptr) {
            return;
        }
        g_log.in_flight++;
    }
    g_log_in_handler++;
    fn(ctx, static_cast<int32_t>(level), msg);
    g_log_in_handler--;
    std::lock_guard<std::mutex> guard(g_log.handler_lock);
    g_log.in_flight--;
    g_log.handler_idle.notify_all();
}

void tw_log_set_handler(tw_log_handler_fn fn, void* ctx) {
    std::unique_lock<std::mutex> guard(g_log.handler_lock);
    g_log.handler = fn;
    g_log.handler_ctx = fn != nullptr ? ctx : nullptr;
    // The old handler's context may be freed once this returns; a call from inside the
    // handler does not wait for itself.
    uint32_t own = g_log_in_handler > 0 ? 1 : 0;
    while (g_log.in_flight > own) {
        g_log.handler_idle.wait(guard);
    }
}

void tw_log_capture_begin(char* buf, size_t size) {
    g_log_capture.buf = buf;
    g_log_capture.size = size;
    if (buf != nullptr && size > 0) {
        buf[0] = '\0';
    }
}

void tw_log_capture_end(void) {
    g_log_capture.buf = nullptr;
    g_log_capture.size = 0;
}

void tw_log_set_date(uint8_t on) {
    __atomic_store_n(&g_log.with_date, static_cast<uint8_t>(on ? 1 : 0), __ATOMIC_RELAXED);
}

static void log_write_line(uint32_t level, const char* file, int32_t line, const char* fmt,
                           va_list ap) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    // The local time of day is worked out once per second per thread.
    tw_log_clock* clk = &g_log_clock;
    uint8_t with_date = __atomic_load_n(&g_log.with_date, __ATOMIC_RELAXED);
    if (clk->second != static_cast<int64_t>(tv.tv_sec) || clk->hms[0] == '\0' ||
        clk->with_date != with_date) {
        struct tm lt;
        clk->second = static_cast<int64_t>(tv.tv_sec);
        clk->with_date = with_date;
        if (tw_localtime(clk->second, &lt) != 0) {
            memset(&lt, 0, sizeof lt);
            lt.tm_year = -1900;
            lt.tm_mon = -1;
        }
        if (with_date) {
            (void)tw_str_format(clk->hms, sizeof clk->hms, "%04d-%02d-%02d %02d:%02d:%02d",
                                lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min,
                                lt.tm_sec);
        } else {
            (void)tw_str_format(clk->hms, sizeof clk->hms, "%02d:%02d:%02d", lt.tm_hour, lt.tm_min,
                                lt.tm_sec);
        }
    }
    char stamp[32];
    (void)tw_str_format(stamp, sizeof stamp, "%s.%03d", clk->hms,
                        static_cast<int>(tv.tv_usec / 1000));
    const char* name = tw_log_level_name(level);
    char prefix[128];
    if (file != nullptr || line >= 0) {
        (void)tw_str_format(prefix, sizeof prefix, "[%s] %s [%s:%d]: ", stamp, name,
                            file ? file : "?", line);
    } else {
        (void)tw_str_format(prefix, sizeof prefix, "[%s] %s: ", stamp, name);
    }
    size_t plen = strlen(prefix);
    char stack[TW_LOG_LINE_STACK_SIZE];
    char* text = stack;
    memcpy(text, prefix, plen);
    va_list copy;
    va_copy(copy, ap);
    int n = vsnprintf(text + plen, sizeof stack - plen, fmt, copy);
    va_end(copy);
    if (n < 0) {
        return;
    }
    size_t total = plen + static_cast<size_t>(n) + 1;
    if (total > sizeof stack) {
        // Formatted again at its exact size: a long line is never cut.
        text = static_cast<char*>(malloc(total + 1));
        if (text == nullptr) {
            return;
        }
        memcpy(text, prefix, plen);
        va_copy(copy, ap);
        (void)vsnprintf(text + plen, static_cast<size_t>(n) + 1, fmt, copy);
        va_end(copy);
    }
    text[total - 1] = '\0';
    log_pass_on(level, text + plen);
    text[total - 1] = '\n';
    // An ERROR line is written at once, after the lines kept before it, so a crash right
    // after it still leaves it in the file.
    if (!g_log_batch.active || level == TW_LOG_ERROR || log_batch_add(text, total) != 0) {
        tw_log_flush();
        std::lock_guard<std::mutex> guard(g_log.lock);
        log_emit_locked(text, total);
    }
    if (text != stack) {
        free(text);
    }
}

void tw_log(uint32_t level, const char* fmt, ...) {
    if (level > log_level_now() || fmt == nullptr) {
        return;
    }
    va_list ap;
    va_start(ap, fmt);
    log_write_line(level, nullptr, -1, fmt, ap);
    va_end(ap);
}

void tw_log_ex(uint32_t level, const char* file, int32_t line, const char* fmt, ...) {
    if (level > log_level_now() || fmt == nullptr) {
        return;
    }
    const char* base = "?";
    if (file != nullptr) {
        const char* slash = strrchr(file, '/');
        const char* backslash = strrchr(file, '\\');
        const char* last = slash > backslash ? slash : backslash;
        base = last ? last + 1 : file;
    }
    va_list ap;
    va_start(ap, fmt);
    log_write_line(level, base, line < 0 ? 0 : line, fmt, ap);
    va_end(ap);
}

int32_t tw_log_parse_level(const char* text, uint32_t* out) {
    static const struct {
        const char* name;
        const char* digit;
        uint32_t level;
    } s_levels[] = {
        {"ERROR", "0", TW_LOG_ERROR}, {"WARN", "1", TW_LOG_WARN},   {"INFO", "2", TW_LOG_INFO},
        {"DEBUG", "3", TW_LOG_DEBUG}, {"TRACE", "4", TW_LOG_TRACE},
    };
    for (const auto& row : s_levels) {
        if (text != nullptr && (strcmp(text, row.name) == 0 || strcmp(text, row.digit) == 0)) {
            *out = row.level;
            return 0;
        }
    }
    return -1;
}

void tw_log_init(const char* level_text) {
    if (level_text == nullptr) {
        return;
    }
    uint32_t level = TW_LOG_INFO;
    if (tw_log_parse_level(level_text, &level) != 0) {
        level = TW_LOG_INFO;
    }
    tw_log_set_level(level);
}

// Opens one of the two named files and writes its session header; the lock is held.
static int32_t log_open_named_locked(FILE** slot, char* path_field, size_t path_size,
                                     const char* path, const char* header) {
    if (*slot != nullptr && *slot != stderr) {
        fclose(*slot);
    }
    *slot = nullptr;
    path_field[0] = '\0';
    if (path == nullptr) {
        return 0;
    }
    FILE* f = tw_fopen(path, "a");
    if (f == nullptr) {
        return -1;
    }
    *slot = f;
    (void)tw_str_copy(path_field, path_size, path);
    struct tm lt;
    char when[32];
    if (tw_localtime(tw_time_now(), &lt) == 0) {
        (void)tw_str_format(when, sizeof when, "%04d-%02d-%02d %02d:%02d:%02d", lt.tm_year + 1900,
                            lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec);
    } else {
        (void)tw_str_copy(when, sizeof when, "0000-00-00 00:00:00");
    }
    fprintf(f, header, when);
    fflush(f);
    return 0;
}

int32_t tw_log_set_file(const char* path) {
    std::lock_guard<std::mutex> guard(g_log.lock);
    return log_open_named_locked(&g_log.file, g_log.path, sizeof g_log.path, path,
                                 "\n# Log session started: %s\n");
}

const char* tw_log_get_file(void) {
    return g_log.path[0] != '\0' ? g_log.path : nullptr;
}

int32_t tw_log_set_mirror_file(const char* path) {
    std::lock_guard<std::mutex> guard(g_log.lock);
    if (path != nullptr && path[0] == '\0') {
        path = nullptr;
    }
    return log_open_named_locked(&g_log.mirror, g_log.mirror_path, sizeof g_log.mirror_path, path,
                                 "\n# Mirror log session started: %s\n");
}

void tw_log_close(void) {
    std::lock_guard<std::mutex> guard(g_log.lock);
    if (g_log.file != nullptr && g_log.file != stderr) {
        fclose(g_log.file);
    }
    g_log.file = nullptr;
    g_log.path[0] = '\0';
}

void tw_log_set_level(uint32_t level) {
    if (level < TW_LOG_LEVEL_COUNT) {
        __atomic_store_n(&g_log.level, level, __ATOMIC_RELAXED);
    }
}

uint32_t tw_log_get_level(void) {
    return log_level_now();
}

const char* tw_log_level_name(uint32_t level) {
    return level < TW_LOG_LEVEL_COUNT ? s_level_names[level] : "?????";
}

const char* tw_log_clean(char* dst, size_t dst_size, const char* src, size_t len) {
    if (dst == nullptr || dst_size == 0) {
        return "";
    }
    size_t n = 0;
    for (size_t i = 0; src != nullptr && i < len && n + 1 < dst_size; i++) {
        unsigned char c = static_cast<unsigned char>(src[i]);
        dst[n++] = (c < 32 || c >= 127) ? '?' : static_cast<char>(c);
    }
    dst[n] = '\0';
    return dst;
}

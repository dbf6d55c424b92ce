// Logging: level-filtered, timestamped text lines to one optional log file (plus an
// optional mirror), else to "tarnwick-fallback.log" in the temporary directory, else to
// standard error. Lines from several threads stay whole (one lock around each line).
#ifndef TW_LOG_H
#define TW_LOG_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

constexpr uint32_t TW_LOG_ERROR = 0;
constexpr uint32_t TW_LOG_WARN = 1;
constexpr uint32_t TW_LOG_INFO = 2;
constexpr uint32_t TW_LOG_DEBUG = 3;
constexpr uint32_t TW_LOG_TRACE = 4;

// Peer text placed in a log line is cut to this many bytes.
constexpr size_t TW_LOG_PEER_TEXT_SIZE = 256;

// Sets the level from the text of a LOG_LEVEL setting, compared exactly: "ERROR" or "0" up
// to "TRACE" or "4"; any other text gives INFO; null keeps the level. The logger reads no
// settings itself (the settings store logs while it loads), so the caller loads them first
// and passes the value. Never names a log file.
void tw_log_init(const char* level_text);
// The level named by text: "ERROR" or "0" up to "TRACE" or "4", compared exactly. 0 and
// *out, or -1 for any other text (null included).
int32_t tw_log_parse_level(const char* text, uint32_t* out);
// 1: every line's stamp carries the local date ("2027-01-02 09:05:03.007"); 0: the time only.
void tw_log_set_date(uint8_t on);
// Receives every line written from now on: its level and its message text (no stamp, no
// line feed; valid during the call). Called on the thread that writes the line, outside the
// logger's lock, so several threads may be inside it at once; a line the handler itself
// causes is not passed back to it. Null fn: none. Returns once no thread is inside the
// previous handler any more (except the caller, when it is that handler).
typedef void (*tw_log_handler_fn)(void* ctx, int32_t level, const char* text);
void tw_log_set_handler(tw_log_handler_fn fn, void* ctx);
// While capturing, every ERROR line written on the calling thread is appended to buf
// (size bytes, NUL-terminated, lines joined by "; ", cut to fit). end stops it.
void tw_log_capture_begin(char* buf, size_t size);
void tw_log_capture_end(void);
// One line at ERROR, WARN or INFO.
void tw_log(uint32_t level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// One line with the caller's source file (last component printed) and line; for DEBUG and
// TRACE, through TW_LOG_DEBUG_LINE / TW_LOG_TRACE_LINE.
void tw_log_ex(uint32_t level, const char* file, int32_t line, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
// Names the log file (null: none, lines go to the fallback). 0, or -1 when it cannot be opened.
int32_t tw_log_set_file(const char* path);
// The log file's path, or null when none is set.
const char* tw_log_get_file(void);
// Names the mirror file (null or "": none). 0, or -1 when it cannot be opened.
int32_t tw_log_set_mirror_file(const char* path);
void tw_log_close(void);
// Sets the level; values above 4 are ignored.
void tw_log_set_level(uint32_t level);
uint32_t tw_log_get_level(void);
// "ERROR", "WARN ", "INFO ", "DEBUG", "TRACE", or "?????".
const char* tw_log_level_name(uint32_t level);
// The stream used while no log file is set (opened once per process).
FILE* tw_log_fallback(void);
// 1 when a line at this level would be written (lets callers skip formatting work).
int32_t tw_log_enabled(uint32_t level);

// Batching for a loop thread: between begin and end, lines below ERROR written on the
// calling thread are kept and reach the file together at tw_log_flush (one write per
// pass); an ERROR line writes what was kept and itself at once. Other threads' lines are
// written as they come. end flushes and releases the thread's buffer.
void tw_log_batch_begin(void);
void tw_log_flush(void);
void tw_log_batch_end(void);

// Copies peer text for a log line: at most len bytes of src, cut to dst_size - 1, control
// bytes and bytes of 127 and above replaced by '?'. Gives dst.
const char* tw_log_clean(char* dst, size_t dst_size, const char* src, size_t len);

#define TW_LOG_DEBUG_LINE(...)                                                                     \
    do {                                                                                           \
        if (tw_log_enabled(TW_LOG_DEBUG))                                                          \
            tw_log_ex(TW_LOG_DEBUG, __FILE__, __LINE__, __VA_ARGS__);                              \
    } while (0)
#define TW_LOG_TRACE_LINE(...)                                                                     \
    do {                                                                                           \
        if (tw_log_enabled(TW_LOG_TRACE))                                                          \
            tw_log_ex(TW_LOG_TRACE, __FILE__, __LINE__, __VA_ARGS__);                              \
    } while (0)

#endif

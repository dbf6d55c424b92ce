// Mail reader: read-only JSON queries over the maildir tree the mail server writes.
//
// Every query lists the directories and reads the message files afresh (there is no index
// and nothing is cached), writes its whole answer into one growable buffer and hands out a
// pointer to it. Only the INBOX directories "cur" and "new" of each user are read. Failures
// inside a request travel back as -1 to the exported function, which then replaces the
// answer with {"error":"operation failed"}; the cause goes to standard error.
//
// Message files are read as text in which CR LF reads as LF; every size and offset below
// counts the characters so read, except for attachments, which are cut from the bytes as
// stored. Text is converted to UTF-8 from the charset its part or encoded word declares
// (glibc's iconv, converters opened and closed within one request); text without a known
// charset is passed on as it is. Symbolic links below the mail root are never followed.
// A listing keeps only the records its answer can show, so its memory does not grow with
// the mailbox.

#include "tarnwick-mail-reader.h"

#include <errno.h>
#include <inttypes.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

// The file, directory and charset calls (the system's own on Linux).
#include "libtwutil/tw_posix.h"

// ---- Limits

// The answer buffer starts at this size and doubles; it is kept between requests.
constexpr uint64_t READER_OUT_FIRST_BYTES = 64UL * 1024;
// One request reports at most this many accounts.
constexpr int32_t READER_MAX_ACCOUNTS = 64;
// Account names are kept in fields of this size; a longer directory name is not an account.
constexpr size_t READER_ACCOUNT_SIZE = 128;
// The message list starts at this many records and doubles up to the answer's limit.
constexpr int32_t READER_LIST_FIRST_RECORDS = 64;
// A scan stops at this many messages; it bounds the work of one request.
constexpr int32_t READER_LIST_MAX_RECORDS = 100000;
// Headers are taken from this many characters at the start of a file.
constexpr size_t READER_HEAD_CHARS = 8191;
// A listing reads the start of a file in steps of this size until the header block is
// whole; one step holds the headers of most messages.
constexpr size_t READER_HEAD_STEP_CHARS = 2048;
// Bodies are taken from this many characters at the start of a file (2 MiB less one).
constexpr size_t READER_BODY_CHARS = 2 * 1024 * 1024 - 1;
// A header value is joined from its lines into a buffer of this size.
constexpr size_t READER_HEADER_VALUE_SIZE = 16384;
// A header name longer than this is cut (no wanted name comes near it).
constexpr size_t READER_HEADER_NAME_MAX = 4095;
// A decoded header value holds at most this size less one characters.
constexpr size_t READER_DECODED_SIZE = 8192;
// One encoded word decodes into at most this size less one bytes.
constexpr size_t READER_WORD_SIZE = 1024;
// A charset label (of a part, an encoded word or a file name) holds at most this size less
// one characters; the longest registered names are far shorter.
constexpr size_t READER_CHARSET_SIZE = 64;
// Multipart and embedded-message levels entered below the message itself; deeper content
// is skipped, so a hostile message cannot exhaust the stack.
constexpr int32_t READER_MAX_MIME_DEPTH = 32;
// Content-Type and Content-Disposition of a part are read up to this size for their
// parameters (long file names come in RFC 2231 sections).
constexpr size_t READER_MIME_HEADER_SIZE = 4096;
// Parameter sections (name*0, name*1, ...) joined into one value.
constexpr int32_t READER_PARAM_SECTIONS_MAX = 64;
constexpr size_t READER_MEDIA_TYPE_SIZE = 128;
// A decoded attachment file name holds at most this size less one bytes.
constexpr size_t READER_ATTACH_NAME_SIZE = 1024;
constexpr size_t READER_ESC_ATTACH_NAME_SIZE = 2 * READER_ATTACH_NAME_SIZE;
// Attachments are read from at most this many bytes of a message file, as much as the
// server's own readers take of one message.
constexpr size_t READER_ATTACH_FILE_MAX_BYTES = 64UL * 1024 * 1024;
// An HTML part without a declared charset is searched this far for a meta element naming
// one.
constexpr size_t READER_HTML_META_CHARS = 4096;
// Folder entries opened ahead of the one being read, so a cold scan keeps the disk busy.
constexpr int32_t READER_SCAN_BATCH = 32;
// Converters kept open within one request.
constexpr int32_t READER_CONVERTERS_MAX = 8;
// A MIME boundary holds at most this size less one characters.
constexpr size_t READER_BOUNDARY_SIZE = 256;
// One message reports at most this many links of at most READER_LINK_SIZE - 1 characters.
constexpr int32_t READER_MAX_LINKS = 256;
constexpr size_t READER_LINK_SIZE = 2048;
// A candidate link that keeps this many characters or fewer is not a link.
constexpr size_t READER_LINK_MIN_CHARS = 8;
// Limit and index given as 0 or less mean these.
constexpr int32_t READER_DEFAULT_LIMIT = 20;
// Escaped fields of the answers are cut to these sizes (twice the field they escape).
constexpr size_t READER_ESC_ACCOUNT_SIZE = 256;
constexpr size_t READER_ESC_FIELD_SIZE = 1024;
constexpr size_t READER_ESC_SUBJECT_SIZE = 2048;
constexpr size_t READER_ESC_DATE_SIZE = 512;
constexpr size_t READER_ESC_LINK_SIZE = 4096;
// The longest JSON escape of one byte ("\u00XX").
constexpr size_t READER_ESC_MAX_BYTES = 6;
constexpr size_t READER_TIME_TEXT_SIZE = 64;
// Header buffers of the listing and read queries.
constexpr size_t READER_FROM_SIZE = 512;
constexpr size_t READER_TO_SIZE = 512;
constexpr size_t READER_SUBJECT_SIZE = 1024;
constexpr size_t READER_DATE_TEXT_SIZE = 256;
constexpr size_t READER_TOP_TYPE_SIZE = 1024;
constexpr size_t READER_PART_TYPE_SIZE = 512;
constexpr size_t READER_ENCODING_SIZE = 256;
constexpr size_t READER_PATH_SIZE = 1024;
constexpr size_t READER_FILENAME_SIZE = 512;
// A word of a Date header (day, month or zone name) is read up to this many letters.
constexpr size_t READER_DATE_WORD_MAX = 16;
constexpr int64_t READER_SECS_PER_DAY = 24L * 60 * 60;

// ---- Records

// One message of the list.
struct reader_email {
    char account[READER_ACCOUNT_SIZE];
    char folder[16]; // "cur" or "new"
    char filename[READER_FILENAME_SIZE];
    char path[READER_PATH_SIZE]; // root/account/folder/filename
    char from[READER_FROM_SIZE];
    char to[READER_TO_SIZE];
    char subject[READER_SUBJECT_SIZE];
    char date[128];    // the Date header text
    int64_t timestamp; // Date header time, else the file's modification time, else 0
    int32_t unread;
    int64_t size;
};

// The summary of one account in the accounts answer.
struct reader_account {
    char name[READER_ACCOUNT_SIZE];
    int32_t total;
    int32_t unread;
    int64_t size;
    int64_t last_date;
};

// The bodies of one message, heap texts owned by the caller (release_body); either may be
// absent.
struct reader_body {
    char* text; // plain text, or the text rendering of an HTML-only message
    char* html; // the HTML part, decoded, otherwise untouched
};

// The links of one message; lives on the heap (half a megabyte).
struct reader_links {
    int32_t count;
    char link[READER_MAX_LINKS][READER_LINK_SIZE];
};

// One leaf part that may become the text or the HTML body.
struct reader_part {
    const char* body; // not owned; into the message text
    size_t len;
    char encoding[READER_ENCODING_SIZE];
    char charset[READER_CHARSET_SIZE];
    bool found;
};

// One attachment as a walk finds it.
struct reader_attachment {
    const char* body; // not owned; the part's encoded bytes in the message text
    size_t len;
    char encoding[READER_ENCODING_SIZE];
    char type[READER_MEDIA_TYPE_SIZE]; // "type/subtype" in lower case
    char filename[READER_ATTACH_NAME_SIZE];
    bool is_inline;
};

// What a walk over the MIME structure of one message does with the parts it meets.
enum class reader_walk_mode : int32_t {
    BODY = 0,  // choose the text and the HTML part
    LIST = 1,  // write the "attachments" entries into the answer
    FETCH = 2, // find the attachment numbered want
};

struct reader_walk {
    reader_walk_mode mode;
    reader_part text;
    reader_part html;
    int32_t attachments; // attachments met so far; they are numbered from 1 in walk order
    int32_t want;
    bool have_hit;
    reader_attachment hit;
    // The headers of the part at hand; each part reads them before it recurses.
    char type[READER_MIME_HEADER_SIZE];
    char disposition[READER_MIME_HEADER_SIZE];
    char encoding[READER_ENCODING_SIZE];
    // "--" and the boundary of each multipart level being walked.
    char delim[READER_MAX_MIME_DEPTH + 1][READER_BOUNDARY_SIZE + 2];
};

// Converters opened during one request, so a listing of many messages in one charset opens
// it once; every exported function closes them all before it returns, so none outlives
// the call.
struct reader_converter {
    char name[READER_CHARSET_SIZE]; // the converter's name
    iconv_t cd;                     // (iconv_t)-1: the name is unknown
};

struct reader_converters {
    reader_converter slot[READER_CONVERTERS_MAX];
    int32_t count;
    int32_t next; // the slot given up when all are taken
};

// Entries of a folder read ahead of the scan, opened, their first page on its way.
struct reader_batch {
    char name[READER_SCAN_BATCH][256];
    int fd[READER_SCAN_BATCH];          // -1: the entry could not be opened
    bool is_regular[READER_SCAN_BATCH]; // the directory names it a regular file
    int32_t count;
    bool missed;  // a read of this batch had to wait for the disk
    bool advised; // the files of this batch are announced to the kernel
};

// Scratch memory of a request: too large for the host's stack, reused across requests.
struct reader_work {
    char head[READER_HEAD_CHARS + 1];
    char value[READER_HEADER_VALUE_SIZE];
    char decoded[READER_DECODED_SIZE];
    char accounts[READER_MAX_ACCOUNTS][READER_ACCOUNT_SIZE];
    reader_account summaries[READER_MAX_ACCOUNTS];
    char* body; // owned; READER_BODY_CHARS + 1 bytes, allocated at the first body read
    reader_walk walk;
    reader_converters convs;
    reader_batch batch;
};

// Where parse_headers puts the fields it is asked for; a null pointer means not wanted.
struct reader_headers {
    char* from;
    size_t from_size;
    char* to;
    size_t to_size;
    char* subject;
    size_t subject_size;
    char* date;
    size_t date_size;
    char* content_type;
    size_t content_type_size;
    char* encoding; // Content-Transfer-Encoding
    size_t encoding_size;
    char* disposition; // Content-Disposition
    size_t disposition_size;
    // Content-Type and Content-Disposition as written, encoded words left alone, so that
    // their parameters can be read before anything is decoded.
    bool raw_mime;
};

// ---- Process-wide state (the library is not reentrant)

static char* g_dll_buf = nullptr; // owned; the answer text, NUL-terminated
static uint64_t g_dll_len = 0;
static uint64_t g_dll_cap = 0;

static reader_email* g_emails = nullptr; // owned
static int32_t g_email_count = 0;
static int32_t g_email_cap = 0;
static int32_t* g_heap = nullptr;     // owned; g_email_cap slot numbers
static reader_work* g_work = nullptr; // owned

static const char* const s_months[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// ---- Small text helpers (the same contracts as the server's bounded copy helpers)

// Copies src into dst (dst_size bytes; dst always NUL-terminated; a null src gives "").
// Gives 0 when all of src fit, -1 when it was cut.
static int32_t reader_str_copy(char* dst, size_t dst_size, const char* src) {
    if (dst == nullptr || dst_size == 0) {
        return -1;
    }
    if (src == nullptr) {
        dst[0] = '\0';
        return 0;
    }
    size_t n = strnlen(src, dst_size);
    int32_t rc = 0;
    if (n >= dst_size) {
        n = dst_size - 1;
        rc = -1;
    }
    memcpy(dst, src, n);
    dst[n] = '\0';
    return rc;
}

// The same for a piece of n bytes that need not end in NUL (it is cut at a NUL inside).
static int32_t reader_str_copy_n(char* dst, size_t dst_size, const char* src, size_t n) {
    if (dst == nullptr || dst_size == 0) {
        return -1;
    }
    n = src == nullptr ? 0 : strnlen(src, n);
    int32_t rc = 0;
    if (n >= dst_size) {
        n = dst_size - 1;
        rc = -1;
    }
    if (n > 0) {
        memcpy(dst, src, n);
    }
    dst[n] = '\0';
    return rc;
}

// The same for formatted text; a formatting error also gives -1.
__attribute__((format(printf, 3, 4))) static int32_t reader_str_format(char* dst, size_t dst_size,
                                                                       const char* fmt, ...) {
    if (dst == nullptr || dst_size == 0) {
        return -1;
    }
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(dst, dst_size, fmt, ap);
    va_end(ap);
    if (n < 0) {
        dst[0] = '\0';
        return -1;
    }
    return static_cast<size_t>(n) < dst_size ? 0 : -1;
}

static inline unsigned char ascii_lower(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

static inline bool is_blank_or_tab(char c) {
    return c == ' ' || c == '\t';
}

// White space as the C library classifies it in the "C" locale.
static inline bool is_c_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

static inline bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

static inline bool is_ascii_letter(char c) {
    unsigned char l = ascii_lower(static_cast<unsigned char>(c));
    return l >= 'a' && l <= 'z';
}

// -1 for a character that is no hexadecimal digit.
static inline int32_t hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// 1 when the n bytes at p equal lit (ASCII case ignored); p must hold at least n bytes.
static bool mem_ieq(const char* p, const char* lit, size_t n) {
    for (size_t i = 0; i < n; i++) {
        if (ascii_lower(static_cast<unsigned char>(p[i])) !=
            ascii_lower(static_cast<unsigned char>(lit[i]))) {
            return false;
        }
    }
    return true;
}

// 1 when the piece [p, end) begins with lit, ASCII case ignored.
static bool starts_ci(const char* p, const char* end, const char* lit) {
    size_t n = strlen(lit);
    return static_cast<size_t>(end - p) >= n && mem_ieq(p, lit, n);
}

// The next position at or after p, up to last, that holds byte c; *cache keeps the answer of
// the search before (null: not searched yet, end: none left), so each byte is looked at once.
static const char* next_byte(const char* p, const char* last, unsigned char c, const char** cache,
                             const char* end) {
    if (*cache == nullptr || (*cache != end && *cache < p)) {
        const void* at = memchr(p, c, static_cast<size_t>(last - p) + 1);
        *cache = at != nullptr ? static_cast<const char*>(at) : end;
    }
    return *cache;
}

// First case-insensitive occurrence of lit in [p, end), or null. Candidates are found with
// memchr for both cases of the first letter, since bodies of megabytes are searched.
static const char* find_ci(const char* p, const char* end, const char* lit) {
    size_t n = strlen(lit);
    if (n == 0) {
        return p;
    }
    if (end < p || static_cast<size_t>(end - p) < n) {
        return nullptr;
    }
    const char* last = end - n; // the last position where lit fits
    unsigned char lo = ascii_lower(static_cast<unsigned char>(lit[0]));
    unsigned char up = (lo >= 'a' && lo <= 'z') ? static_cast<unsigned char>(lo - ('a' - 'A')) : lo;
    const char* at_lo = nullptr;
    const char* at_up = up != lo ? nullptr : end;
    while (p <= last) {
        const char* a = next_byte(p, last, lo, &at_lo, end);
        const char* b = up != lo ? next_byte(p, last, up, &at_up, end) : end;
        const char* cand = a < b ? a : b;
        if (cand == end) {
            return nullptr;
        }
        if (mem_ieq(cand, lit, n)) {
            return cand;
        }
        p = cand + 1;
    }
    return nullptr;
}

// First exact occurrence of lit in [p, end), or null.
static const char* find_exact(const char* p, const char* end, const char* lit) {
    if (p >= end) {
        return nullptr;
    }
    return static_cast<const char*>(memmem(p, static_cast<size_t>(end - p), lit, strlen(lit)));
}

// 1 when s contains lit anywhere, ASCII case ignored.
static bool contains_ci(const char* s, const char* lit) {
    return find_ci(s, s + strlen(s), lit) != nullptr;
}

// Position of the first occurrence of pattern in text with ASCII letters compared without
// regard to case (other bytes exactly); an empty pattern matches at the start; null when
// either is null or nothing matches.
static const char* tw_strcasestr(const char* text, const char* pattern) {
    if (text == nullptr || pattern == nullptr) {
        return nullptr;
    }
    if (pattern[0] == '\0') {
        return text;
    }
    return find_ci(text, text + strlen(text), pattern);
}

// A name given by the host must be one path component that fits its field: not empty, not
// starting with "." (so neither "." nor ".."), and holding no "/", "\" or "..".
static bool host_name_ok(const char* name, size_t field_size) {
    if (name == nullptr || name[0] == '\0' || name[0] == '.') {
        return false;
    }
    if (strnlen(name, field_size) >= field_size) {
        return false;
    }
    return strchr(name, '/') == nullptr && strchr(name, '\\') == nullptr &&
           strstr(name, "..") == nullptr;
}

// ---- Answer buffer

// Empties the answer (keeps its memory).
static void dll_reset(void) {
    g_dll_len = 0;
    if (g_dll_buf != nullptr) {
        g_dll_buf[0] = '\0';
    }
}

// Makes room for extra more bytes plus the NUL. 0, or -1 with the buffer unchanged.
static int32_t dll_reserve(uint64_t extra) {
    uint64_t need = g_dll_len + extra + 1;
    if (need <= g_dll_cap) {
        return 0;
    }
    uint64_t cap = g_dll_cap == 0 ? READER_OUT_FIRST_BYTES : g_dll_cap * 2;
    while (cap < need) {
        cap *= 2;
    }
    char* p = static_cast<char*>(realloc(g_dll_buf, cap));
    if (p == nullptr) {
        return -1;
    }
    if (g_dll_buf == nullptr) {
        p[0] = '\0';
    }
    g_dll_buf = p;
    g_dll_cap = cap;
    return 0;
}

// Appends formatted text to the answer. Gives the number of characters, or -1 (formatting
// failed or no memory; the answer is then unchanged).
__attribute__((format(printf, 1, 2))) static int32_t dll_printf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_list again;
    va_copy(again, ap);
    size_t room = static_cast<size_t>(g_dll_cap - g_dll_len);
    int n = vsnprintf(g_dll_buf != nullptr ? g_dll_buf + g_dll_len : nullptr,
                      g_dll_buf != nullptr ? room : 0, fmt, ap);
    va_end(ap);
    if (n < 0) {
        if (g_dll_buf != nullptr) {
            g_dll_buf[g_dll_len] = '\0';
        }
        va_end(again);
        return -1;
    }
    if (g_dll_buf == nullptr || static_cast<uint64_t>(n) >= room) {
        if (dll_reserve(static_cast<uint64_t>(n)) != 0) {
            if (g_dll_buf != nullptr) {
                g_dll_buf[g_dll_len] = '\0';
            }
            va_end(again);
            return -1;
        }
        (void)vsnprintf(g_dll_buf + g_dll_len, static_cast<size_t>(g_dll_cap - g_dll_len), fmt,
                        again);
    }
    va_end(again);
    g_dll_len += static_cast<uint64_t>(n);
    return n;
}

// The host's receiver of error lines (mail_reader_set_error_handler); null: standard error.
static mail_reader_error_fn g_error_fn = nullptr;
static void* g_error_ctx = nullptr;
constexpr size_t READER_ERROR_LINE_SIZE = 1024;

// Passes one error line to the host's handler (without its line feed), or writes it to
// standard error when none is set.
__attribute__((format(printf, 1, 0))) static void dll_vreport(const char* fmt, va_list ap) {
    if (g_error_fn == nullptr) {
        (void)vfprintf(stderr, fmt, ap);
        return;
    }
    char line[READER_ERROR_LINE_SIZE];
    if (vsnprintf(line, sizeof line, fmt, ap) < 0) {
        return;
    }
    size_t len = strlen(line);
    while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r')) {
        line[--len] = '\0';
    }
    g_error_fn(g_error_ctx, line);
}

__attribute__((format(printf, 1, 2))) static void dll_report(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    dll_vreport(fmt, ap);
    va_end(ap);
}

// Reports the cause of a failed request and gives -1, which every caller passes up to the
// exported function.
__attribute__((format(printf, 1, 2))) static int32_t dll_exit(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    dll_vreport(fmt, ap);
    va_end(ap);
    return -1;
}

// Gives 0 when root is an existing directory; otherwise the answer becomes the "maildir not
// found" object and the result is -1.
static int32_t dll_check_maildir(const char* root) {
    struct stat st;
    if (root != nullptr && root[0] != '\0' && stat(root, &st) == 0 && S_ISDIR(st.st_mode)) {
        return 0;
    }
    dll_reset();
    (void)dll_printf("{\"error\":\"maildir not found\"}");
    return -1;
}

// ---- JSON escaping

// Length of the valid UTF-8 sequence of two to four bytes at s (NUL-terminated), or 0.
// Overlong forms, surrogates and values above U+10FFFF are not valid.
static size_t utf8_sequence_len(const unsigned char* s) {
    unsigned char c = s[0];
    size_t n;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) {
            lo = 0xA0;
        } else if (c == 0xED) {
            hi = 0x9F;
        }
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) {
            lo = 0x90;
        } else if (c == 0xF4) {
            hi = 0x8F;
        }
    } else {
        return 0;
    }
    if (s[1] < lo || s[1] > hi) {
        return 0;
    }
    for (size_t i = 2; i < n; i++) {
        if (s[i] < 0x80 || s[i] > 0xBF) {
            return 0;
        }
    }
    return n;
}

// Escapes the NUL-terminated src into dst for a JSON string and gives the bytes written
// (dst is NUL-terminated). Before each byte it stops once size - 6 bytes are used, so any
// escape fits and a multi-byte character is never cut. Valid UTF-8 passes unchanged; any
// other byte of 128 or above is written as \u00XX, so a stray Latin-1 byte cannot make the
// whole answer invalid JSON.
static size_t json_escape_into(const char* src, char* dst, size_t size) {
    static const char s_hex[] = "0123456789abcdef";
    if (size == 0) {
        return 0;
    }
    size_t out = 0;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(src != nullptr ? src : "");
    while (*p != '\0' && out + READER_ESC_MAX_BYTES < size) {
        unsigned char c = *p;
        const char* esc = nullptr;
        switch (c) {
            case '"':
                esc = "\\\"";
                break;
            case '\\':
                esc = "\\\\";
                break;
            case '\b':
                esc = "\\b";
                break;
            case '\t':
                esc = "\\t";
                break;
            case '\n':
                esc = "\\n";
                break;
            case '\f':
                esc = "\\f";
                break;
            case '\r':
                esc = "\\r";
                break;
            default:
                break;
        }
        if (esc != nullptr) {
            dst[out++] = esc[0];
            dst[out++] = esc[1];
            p++;
            continue;
        }
        if (c < 0x20 || c >= 0x80) {
            size_t n = c >= 0x80 ? utf8_sequence_len(p) : 0;
            if (n > 0) {
                memcpy(dst + out, p, n);
                out += n;
                p += n;
                continue;
            }
            dst[out++] = '\\';
            dst[out++] = 'u';
            dst[out++] = '0';
            dst[out++] = '0';
            dst[out++] = s_hex[c >> 4];
            dst[out++] = s_hex[c & 0x0F];
            p++;
            continue;
        }
        dst[out++] = static_cast<char>(c);
        p++;
    }
    dst[out] = '\0';
    return out;
}

// The bounded escape into a caller's buffer of size bytes.
static void json_escape(const char* src, char* dst, size_t size) {
    (void)json_escape_into(src, dst, size);
}

// Appends the whole of src, escaped, to the answer. -1 when the answer cannot grow (the
// piece is then missing).
static int32_t dll_append_escaped(const char* src) {
    size_t n = src != nullptr ? strlen(src) : 0;
    uint64_t room = static_cast<uint64_t>(n) * READER_ESC_MAX_BYTES + READER_ESC_MAX_BYTES + 1;
    if (dll_reserve(room) != 0) {
        return -1;
    }
    g_dll_len += json_escape_into(src, g_dll_buf + g_dll_len, static_cast<size_t>(room));
    return 0;
}

// Writes t as "YYYY-MM-DDTHH:MM:SSZ" (UTC); the empty text when it cannot be converted
// (negative times included).
static void format_iso8601(int64_t t, char* buf, size_t size) {
    struct tm tmv;
    time_t tt = static_cast<time_t>(t);
    if (t < 0 || gmtime_r(&tt, &tmv) == nullptr ||
        reader_str_format(buf, size, "%04d-%02d-%02dT%02d:%02d:%02dZ", tmv.tm_year + 1900,
                          tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec) != 0) {
        (void)reader_str_copy(buf, size, "");
    }
}

// ---- Reading message files

// Opens the message file name in the mailbox directory dir_fd for reading. A symbolic link
// is never followed (it could lead out of the tree or into another account), and
// O_NONBLOCK keeps a FIFO planted in the tree from blocking the open. Gives the descriptor,
// or -1 (errno set).
static int open_message_fd(int dir_fd, const char* name) {
    return openat(dir_fd, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
}

// Only regular files are messages: fills *st and gives 0, or closes fd and gives -1.
static int32_t message_check(int fd, struct stat* st) {
    if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
        (void)close(fd);
        errno = EINVAL;
        return -1;
    }
    return 0;
}

// Opens a message file as open_message_fd and checks it as message_check. Gives the
// descriptor with *st filled, or -1 (errno set).
static int open_message(int dir_fd, const char* name, struct stat* st) {
    int fd = open_message_fd(dir_fd, name);
    if (fd < 0 || message_check(fd, st) != 0) {
        return -1;
    }
    return fd;
}

// read() that goes on when a signal interrupts it.
static ssize_t read_retry(int fd, void* buf, size_t n) {
    ssize_t got;
    do {
        got = read(fd, buf, n);
    } while (got < 0 && errno == EINTR);
    return got;
}

// One open message file read as text in which CR LF reads as LF, in steps into one buffer:
// a listing stops once the header block is whole, and a body search goes on from there
// without reading the start again.
struct reader_text_in {
    int fd;
    int64_t file_size;  // the size fstat gave; saves the read that would only report the end
    uint64_t raw_total; // bytes read from fd, all from its start
    size_t len;         // characters final in the buffer
    bool held_cr;       // the last byte read is a CR whose follower is not read yet
    bool at_end;        // the file has given all it holds
    bool probe;         // the first read asks only for what the page cache holds
    bool missed;        // that read found nothing cached (or could not ask)
};

static void text_in_start(reader_text_in* in, int fd, int64_t file_size) {
    in->fd = fd;
    in->file_size = file_size;
    in->raw_total = 0;
    in->len = 0;
    in->held_cr = false;
    in->at_end = false;
    in->probe = false;
    in->missed = false;
}

// One read of up to room bytes; a probing first read takes only cached bytes and notes a
// miss before it waits for the disk.
static ssize_t text_in_read(reader_text_in* in, char* dst, size_t room) {
    if (in->probe) {
        in->probe = false;
        struct iovec iov = {dst, room};
        ssize_t n;
        do {
            n = preadv2(in->fd, &iov, 1, -1, RWF_NOWAIT);
        } while (n < 0 && errno == EINTR);
        if (n >= 0) {
            return n;
        }
        // EAGAIN: not cached; any other error: the system cannot tell, so assume a miss.
        in->missed = true;
    }
    return read_retry(in->fd, dst, room);
}

// Turns the bytes [len, end) just read into dst into text in place. Runs without CR move
// as a block; only a CR right before LF is dropped, and a CR that ends the bytes is held.
static void text_in_convert(reader_text_in* in, char* dst, size_t end) {
    size_t out = in->len;
    size_t i = in->len;
    in->held_cr = false;
    while (i < end) {
        const char* cr = static_cast<const char*>(memchr(dst + i, '\r', end - i));
        size_t stop = cr != nullptr ? static_cast<size_t>(cr - dst) : end;
        if (out != i) {
            memmove(dst + out, dst + i, stop - i);
        }
        out += stop - i;
        i = stop;
        if (i == end) {
            break;
        }
        if (i + 1 == end) {
            in->held_cr = true;
            break;
        }
        if (dst[i + 1] != '\n') {
            dst[out++] = '\r';
        }
        i++;
    }
    in->len = out;
    if (in->held_cr) {
        dst[out] = '\r';
    }
}

// Whether the text [0, end) holds an empty line that starts at or after from: a line feed
// at the start or two in a row. Only line feeds are looked at, found with memchr, as this
// runs over the start of every file a listing reads.
static bool text_has_empty_line(const char* text, size_t from, size_t end) {
    if (from == 0 && end > 0 && text[0] == '\n') {
        return true;
    }
    const char* p = text + from;
    const char* stop = text + end;
    while (p + 1 < stop) {
        const char* nl =
            static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(stop - p - 1)));
        if (nl == nullptr) {
            return false;
        }
        if (nl[1] == '\n') {
            return true;
        }
        p = nl + 1;
    }
    return false;
}

// Reads on into dst until it holds want characters or the file ends. With head_only it
// reads in small steps and stops once an empty line is among the characters: the header
// block is then whole, and most messages need no more than the first step.
static void text_in_fill(reader_text_in* in, char* dst, size_t want, bool head_only) {
    while (!in->at_end && in->len + (in->held_cr ? 1 : 0) < want) {
        if (in->file_size >= 0 && in->raw_total >= static_cast<uint64_t>(in->file_size) &&
            in->raw_total > 0) {
            in->at_end = true;
            break;
        }
        size_t start = in->len + (in->held_cr ? 1 : 0);
        if (in->held_cr) {
            dst[in->len] = '\r';
        }
        size_t room = want - start;
        if (head_only && room > READER_HEAD_STEP_CHARS) {
            room = READER_HEAD_STEP_CHARS;
        }
        ssize_t n = text_in_read(in, dst + start, room);
        if (n <= 0) {
            in->at_end = true;
            break;
        }
        in->raw_total += static_cast<uint64_t>(n);
        // A regular file gives less than asked only at its end; without its size this
        // saves the read that would only report the end.
        if (in->file_size < 0 && static_cast<size_t>(n) < room) {
            in->at_end = true;
        }
        size_t before = in->len;
        text_in_convert(in, dst, start + static_cast<size_t>(n));
        if (head_only && text_has_empty_line(dst, before > 0 ? before - 1 : 0, in->len)) {
            break;
        }
    }
}

// The characters read so far, NUL-terminated in dst (want + 1 bytes, want as given to the
// fills), and their number. A CR held at the end reads as LF when one follows in the file;
// the follower is looked at without reading it, so the reader can go on afterwards.
static size_t text_in_view(const reader_text_in* in, char* dst) {
    size_t n = in->len;
    if (in->held_cr) {
        char next = '\0';
        ssize_t got = pread(in->fd, &next, 1, static_cast<off_t>(in->raw_total));
        dst[n++] = (got == 1 && next == '\n') ? '\n' : '\r';
    }
    dst[n] = '\0';
    return n;
}

// Reads up to want characters of fd from where it stands into dst (want + 1 bytes) as
// text and NUL-terminates. Gives the number of characters.
static size_t read_text(int fd, char* dst, size_t want, int64_t file_size) {
    reader_text_in in;
    text_in_start(&in, fd, file_size);
    text_in_fill(&in, dst, want, false);
    return text_in_view(&in, dst);
}

// ---- Decoders

// The values of the standard Base64 alphabet by byte, -1 for every other byte; a table, as
// attachments of many megabytes go through it.
struct reader_base64_table {
    int8_t value[256];
};

static constexpr reader_base64_table base64_table(void) {
    reader_base64_table t = {};
    for (int32_t c = 0; c < 256; c++) {
        t.value[c] = -1;
    }
    const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int32_t k = 0; k < 64; k++) {
        t.value[static_cast<unsigned char>(abc[k])] = static_cast<int8_t>(k);
    }
    return t;
}

static constexpr reader_base64_table s_base64 = base64_table();

// The value of a standard Base64 alphabet character, or -1.
static inline int32_t base64_value(char c) {
    return s_base64.value[static_cast<unsigned char>(c)];
}

// Base64 (standard alphabet) of src into dst (size bytes). Line breaks and every other
// foreign character are skipped; the first "=" ends the data, since what follows padding
// is no part of it (a signature or garbage that would otherwise decode into stray bytes).
// A lone character left at the end is dropped. Gives the bytes written; dst is
// NUL-terminated when shorter than size.
static int32_t base64_decode(const char* src, size_t len, char* dst, size_t size) {
    size_t out = 0;
    size_t i = 0;
    bool padded = false;
    // Four characters give three bytes, so decoding goes on only while three more fit.
    while (!padded && i < len && out + 3 < size) {
        // Most of a part is whole groups of four alphabet characters between line breaks.
        if (len - i >= 4) {
            int32_t a = base64_value(src[i]);
            int32_t b = base64_value(src[i + 1]);
            int32_t c = base64_value(src[i + 2]);
            int32_t d = base64_value(src[i + 3]);
            if ((a | b | c | d) >= 0) {
                uint32_t v = (static_cast<uint32_t>(a) << 18) | (static_cast<uint32_t>(b) << 12) |
                             (static_cast<uint32_t>(c) << 6) | static_cast<uint32_t>(d);
                dst[out++] = static_cast<char>((v >> 16) & 0xFF);
                dst[out++] = static_cast<char>((v >> 8) & 0xFF);
                dst[out++] = static_cast<char>(v & 0xFF);
                i += 4;
                continue;
            }
        }
        uint32_t quad[4];
        size_t got = 0;
        while (i < len && got < 4) {
            char c = src[i++];
            if (c == '=') {
                padded = true;
                break;
            }
            int32_t v = base64_value(c);
            if (v >= 0) {
                quad[got++] = static_cast<uint32_t>(v);
            }
        }
        if (got < 2) {
            break;
        }
        uint32_t bits = (quad[0] << 18) | (quad[1] << 12);
        if (got > 2) {
            bits |= quad[2] << 6;
        }
        if (got > 3) {
            bits |= quad[3];
        }
        char bytes[3] = {static_cast<char>((bits >> 16) & 0xFF),
                         static_cast<char>((bits >> 8) & 0xFF), static_cast<char>(bits & 0xFF)};
        for (size_t k = 0; k + 1 < got && out < size; k++) {
            dst[out++] = bytes[k];
        }
    }
    if (out < size) {
        dst[out] = '\0';
    }
    return static_cast<int32_t>(out);
}

// The number of bytes base64_decode gives for src when its destination is large enough.
static size_t base64_decoded_len(const char* src, size_t len) {
    size_t n = 0;
    for (size_t i = 0; i < len && src[i] != '='; i++) {
        n += base64_value(src[i]) >= 0 ? 1 : 0;
    }
    return n / 4 * 3 + (n % 4 > 1 ? n % 4 - 1 : 0);
}

// Quoted-printable of src into dst (size bytes). "=" plus a line break is a soft break and
// vanishes, "=" plus two hex digits is one byte, any other "=" stays as written. With
// underscore_blank (encoded words), "_" reads as a blank. Gives the bytes written; dst is
// NUL-terminated when shorter than size.
static int32_t qp_decode_ex(const char* src, size_t len, char* dst, size_t size,
                            bool underscore_blank) {
    size_t out = 0;
    size_t i = 0;
    while (out + 1 < size && i < len) {
        if (!underscore_blank) {
            // Text up to the next "=" is copied as it is, as one block: bodies are long.
            const char* eq = static_cast<const char*>(memchr(src + i, '=', len - i));
            size_t run = (eq != nullptr ? static_cast<size_t>(eq - src) : len) - i;
            if (run > size - 1 - out) {
                run = size - 1 - out;
            }
            memcpy(dst + out, src + i, run);
            out += run;
            i += run;
            if (i == len || out + 1 == size) {
                break;
            }
        }
        char c = src[i];
        if (c == '=' && i + 2 < len) {
            char a = src[i + 1];
            char b = src[i + 2];
            if (a == '\r' || a == '\n') {
                i += (b == '\n') ? 3 : 2;
                continue;
            }
            int32_t hi = hex_value(a);
            int32_t lo = hex_value(b);
            if (hi >= 0 && lo >= 0) {
                dst[out++] = static_cast<char>(hi * 16 + lo);
                i += 3;
                continue;
            }
        }
        dst[out++] = (underscore_blank && c == '_') ? ' ' : c;
        i++;
    }
    if (out < size) {
        dst[out] = '\0';
    }
    return static_cast<int32_t>(out);
}

static int32_t qp_decode(const char* src, size_t len, char* dst, size_t size) {
    return qp_decode_ex(src, len, dst, size, false);
}

// ---- Character sets

// Mail names its charsets as senders' software spells them; these labels map to the
// converter the common mail readers use for them. US-ASCII and ISO-8859-1 read as
// Windows-1252, which agrees with them on every byte they define and gives the meaning
// every mail reader gives to the bytes 0x80 to 0x9F that Windows senders put there; the
// Japanese, Chinese and Korean labels read as the vendor supersets actually sent.
struct reader_charset_alias {
    const char* label; // lower case
    const char* converter;
};

static const reader_charset_alias s_charset_aliases[] = {
    {"us-ascii", "WINDOWS-1252"},
    {"ascii", "WINDOWS-1252"},
    {"ansi_x3.4-1968", "WINDOWS-1252"},
    {"iso646-us", "WINDOWS-1252"},
    {"us", "WINDOWS-1252"},
    {"iso-8859-1", "WINDOWS-1252"},
    {"iso8859-1", "WINDOWS-1252"},
    {"iso_8859-1", "WINDOWS-1252"},
    {"iso_8859-1:1987", "WINDOWS-1252"},
    {"latin1", "WINDOWS-1252"},
    {"latin-1", "WINDOWS-1252"},
    {"l1", "WINDOWS-1252"},
    {"cp819", "WINDOWS-1252"},
    {"ibm819", "WINDOWS-1252"},
    {"iso-ir-100", "WINDOWS-1252"},
    {"csisolatin1", "WINDOWS-1252"},
    {"cp1252", "WINDOWS-1252"},
    {"x-cp1252", "WINDOWS-1252"},
    {"windows-1252", "WINDOWS-1252"},
    {"shift_jis", "CP932"},
    {"shift-jis", "CP932"},
    {"sjis", "CP932"},
    {"x-sjis", "CP932"},
    {"ms_kanji", "CP932"},
    {"csshiftjis", "CP932"},
    {"windows-31j", "CP932"},
    {"x-ms-cp932", "CP932"},
    {"cp932", "CP932"},
    {"gb2312", "GB18030"},
    {"gb_2312-80", "GB18030"},
    {"csgb2312", "GB18030"},
    {"euc-cn", "GB18030"},
    {"x-euc-cn", "GB18030"},
    {"chinese", "GB18030"},
    {"gbk", "GB18030"},
    {"x-gbk", "GB18030"},
    {"cp936", "GB18030"},
    {"gb18030", "GB18030"},
    {"big5", "BIG5-HKSCS"},
    {"big-5", "BIG5-HKSCS"},
    {"x-x-big5", "BIG5-HKSCS"},
    {"cn-big5", "BIG5-HKSCS"},
    {"csbig5", "BIG5-HKSCS"},
    {"big5-hkscs", "BIG5-HKSCS"},
    {"euc-kr", "CP949"},
    {"ks_c_5601-1987", "CP949"},
    {"ks_c_5601", "CP949"},
    {"ksc5601", "CP949"},
    {"korean", "CP949"},
    {"csksc56011987", "CP949"},
    {"iso-ir-149", "CP949"},
    {"windows-949", "CP949"},
    {"cp949", "CP949"},
    {"iso-8859-8-i", "ISO-8859-8"},
    {"iso-8859-6-i", "ISO-8859-6"},
    {"tis-620", "CP874"},
    {"windows-874", "CP874"},
    {"x-mac-roman", "MACINTOSH"},
    {"unicode-1-1-utf-7", "UTF-7"},
};

// Converters whose text may consist of ASCII bytes only and still need converting.
static const char* const s_charset_not_ascii[] = {"ISO-2022", "UTF-7", "HZ",      "UTF-16",
                                                  "UTF-32",   "UCS",   "UNICODE", "CSUNICODE"};

// The label of a charset parameter or encoded word in lower case into out, without quotes,
// blanks or an RFC 2231 language ("utf-8*en"). Gives 0, or -1 when there is none.
static int32_t charset_label(const char* charset, char* out, size_t size) {
    size_t n = 0;
    const char* p = charset != nullptr ? charset : "";
    while (*p == ' ' || *p == '\t' || *p == '"') {
        p++;
    }
    while (*p != '\0' && *p != '"' && *p != '*' && *p != ' ' && *p != '\t' && *p != ';' &&
           n + 1 < size) {
        out[n++] = static_cast<char>(ascii_lower(static_cast<unsigned char>(*p)));
        p++;
    }
    out[n] = '\0';
    return n > 0 ? 0 : -1;
}

// Whether text of this label needs no conversion: none declared, or UTF-8, whose bytes the
// JSON escape passes on (and escapes one by one where they are invalid).
static bool charset_is_identity(const char* label) {
    return label[0] == '\0' || strcmp(label, "utf-8") == 0 || strcmp(label, "utf8") == 0 ||
           strcmp(label, "unicode-1-1-utf-8") == 0;
}

static bool text_is_ascii(const char* src, size_t len) {
    for (size_t i = 0; i < len; i++) {
        if (static_cast<unsigned char>(src[i]) >= 0x80) {
            return false;
        }
    }
    return true;
}

// Closes every converter of the request.
static void converters_release(reader_converters* cv) {
    for (int32_t i = 0; i < cv->count; i++) {
        if (cv->slot[i].cd != reinterpret_cast<iconv_t>(-1)) {
            (void)iconv_close(cv->slot[i].cd);
        }
    }
    cv->count = 0;
    cv->next = 0;
}

// The converter named conv to UTF-8 in its initial state, opened once per request; (iconv_t)-1
// when iconv does not know the name.
static iconv_t converters_get(reader_converters* cv, const char* conv) {
    for (int32_t i = 0; i < cv->count; i++) {
        if (strcmp(cv->slot[i].name, conv) == 0) {
            iconv_t cd = cv->slot[i].cd;
            if (cd != reinterpret_cast<iconv_t>(-1)) {
                (void)iconv(cd, nullptr, nullptr, nullptr, nullptr);
            }
            return cd;
        }
    }
    iconv_t cd = iconv_open("UTF-8", conv);
    reader_converter* slot;
    if (cv->count < READER_CONVERTERS_MAX) {
        slot = &cv->slot[cv->count++];
    } else {
        slot = &cv->slot[cv->next];
        cv->next = (cv->next + 1) % READER_CONVERTERS_MAX;
        if (slot->cd != reinterpret_cast<iconv_t>(-1)) {
            (void)iconv_close(slot->cd);
        }
    }
    (void)reader_str_copy(slot->name, sizeof slot->name, conv);
    slot->cd = cd;
    return cd;
}

// The converter name of a charset label (lower case, as charset_label gives it).
static const char* charset_converter(const char* label) {
    for (const reader_charset_alias& a : s_charset_aliases) {
        if (strcmp(a.label, label) == 0) {
            return a.converter;
        }
    }
    return label;
}

// Converter families in which an ASCII character of the converted text can only come
// from the same byte of the original: every other byte is part of a character beyond
// ASCII (or kept as it is when it does not convert).
static const char* const s_charset_ascii_kept[] = {
    "WINDOWS-125", "CP125",   "ISO-8859-",  "ISO8859-", "KOI8",   "CP932",     "CP949",
    "CP874",       "GB18030", "BIG5-HKSCS", "EUC-JP",   "EUC-KR", "MACINTOSH",
};

// Whether text in the declared charset can hold the ASCII text need once converted only
// if it holds it (ASCII case ignored) already: then a text that does not hold it needs no
// conversion to tell.
static bool charset_keeps_ascii(const char* charset) {
    char label[READER_CHARSET_SIZE];
    if (charset_label(charset, label, sizeof label) != 0 || charset_is_identity(label)) {
        return true;
    }
    const char* conv = charset_converter(label);
    for (const char* family : s_charset_ascii_kept) {
        if (starts_ci(conv, conv + strlen(conv), family)) {
            return true;
        }
    }
    return false;
}

// The converter from the declared charset to UTF-8 for the text [src, src + len), or
// (iconv_t)-1 when the text is to be kept as it is: no or an unknown charset, UTF-8, or
// ASCII text in a charset that agrees with ASCII. The request owns the converter.
static iconv_t charset_open(reader_converters* cv, const char* charset, const char* src,
                            size_t len) {
    char label[READER_CHARSET_SIZE];
    if (charset_label(charset, label, sizeof label) != 0 || charset_is_identity(label)) {
        return reinterpret_cast<iconv_t>(-1);
    }
    const char* conv = charset_converter(label);
    bool ascii_safe = true;
    for (const char* prefix : s_charset_not_ascii) {
        if (starts_ci(conv, conv + strlen(conv), prefix)) {
            ascii_safe = false;
        }
    }
    if (ascii_safe && text_is_ascii(src, len)) {
        return reinterpret_cast<iconv_t>(-1);
    }
    return converters_get(cv, conv);
}

// Runs cd over [src, src + len) into dst (room bytes, no NUL). A byte the converter rejects
// is kept as it is and the conversion goes on after it, so nothing is lost; the JSON escape
// shows such a byte as it did before conversion existed. Stops when dst is full. Gives the
// bytes written and sets *rest to the input bytes left unconverted.
static size_t charset_run(iconv_t cd, const char* src, size_t len, char* dst, size_t room,
                          size_t* rest) {
    char* in = const_cast<char*>(src);
    size_t in_left = len;
    char* out = dst;
    size_t out_left = room;
    while (in_left > 0) {
        if (iconv(cd, &in, &in_left, &out, &out_left) != static_cast<size_t>(-1)) {
            break;
        }
        if (errno == E2BIG || out_left == 0) {
            break;
        }
        // EILSEQ or EINVAL (a sequence cut at the end): keep one byte, start afresh.
        *out++ = *in++;
        out_left--;
        in_left--;
        (void)iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    if (in_left == 0) {
        // Ends a shift sequence of a stateful charset (ISO-2022-JP) where needed.
        (void)iconv(cd, nullptr, nullptr, &out, &out_left);
    }
    *rest = in_left;
    return static_cast<size_t>(out - dst);
}

// Converts [src, src + len) from charset to UTF-8 into dst (size bytes, NUL-terminated;
// the result is cut when it does not fit). Text that needs no conversion, or whose charset
// is unknown, is copied as it is. Gives the bytes written.
static size_t charset_to_utf8(reader_converters* cv, const char* charset, const char* src,
                              size_t len, char* dst, size_t size) {
    if (size == 0) {
        return 0;
    }
    iconv_t cd = charset_open(cv, charset, src, len);
    size_t n;
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        n = len < size - 1 ? len : size - 1;
        memcpy(dst, src, n);
    } else {
        size_t rest = 0;
        n = charset_run(cd, src, len, dst, size - 1, &rest);
    }
    dst[n] = '\0';
    return n;
}

// The same for a heap text of len bytes (NUL-terminated): gives text itself when nothing
// is converted, else a new heap text that replaces it (text is freed), or null when memory
// cannot be had (text is freed as well).
static char* charset_to_utf8_heap(reader_converters* cv, const char* charset, char* text,
                                  size_t len) {
    iconv_t cd = charset_open(cv, charset, text, len);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        return text;
    }
    // Three bytes of UTF-8 per input byte covers the single-byte and the East Asian
    // charsets; rarer converters that expand more make the buffer grow.
    size_t cap = 3 * len + 16;
    char* out = static_cast<char*>(malloc(cap));
    size_t used = 0;
    size_t done = 0;
    while (out != nullptr) {
        size_t rest = 0;
        used += charset_run(cd, text + done, len - done, out + used, cap - 1 - used, &rest);
        done = len - rest;
        if (rest == 0) {
            break;
        }
        char* grown = static_cast<char*>(realloc(out, cap * 2));
        if (grown == nullptr) {
            free(out);
            out = nullptr;
            break;
        }
        out = grown;
        cap *= 2;
    }
    free(text);
    if (out != nullptr) {
        out[used] = '\0';
    }
    return out;
}

static inline bool is_word_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Position of the first '?' in [from, end), or end.
static size_t find_qmark(const char* v, size_t from, size_t end) {
    while (from < end && v[from] != '?') {
        from++;
    }
    return from;
}

// The decoded output of a header value being built: the text so far, and the bytes of the
// encoded words just read in one charset. Adjacent words of one charset are converted
// together, since senders split a multi-byte character across two words.
struct reader_words {
    reader_converters* cv;
    char* out; // READER_DECODED_SIZE bytes
    size_t olen;
    char charset[READER_CHARSET_SIZE];
    char run[READER_WORD_SIZE];
    size_t run_len;
};

// Appends piece to the output unless that would pass the decoded size; such a piece is
// dropped whole.
static void words_append(reader_words* ws, const char* piece, size_t len) {
    if (ws->olen + len < READER_DECODED_SIZE) {
        memcpy(ws->out + ws->olen, piece, len);
        ws->olen += len;
    }
}

// Converts the pending run of encoded-word bytes to UTF-8 and appends it.
static void words_flush(reader_words* ws) {
    if (ws->run_len == 0) {
        return;
    }
    char utf8[4 * READER_WORD_SIZE];
    size_t n = charset_to_utf8(ws->cv, ws->charset, ws->run, ws->run_len, utf8, sizeof utf8);
    words_append(ws, utf8, strnlen(utf8, n));
    ws->run_len = 0;
}

// Adds the decoded bytes of one word in charset [cs, cs + cs_len) to the pending run;
// joined_to_last tells whether only white space separated it from the word before.
static void words_add(reader_words* ws, const char* cs, size_t cs_len, const char* bytes,
                      size_t len, bool joined_to_last) {
    char label[READER_CHARSET_SIZE];
    (void)reader_str_copy_n(label, sizeof label, cs, cs_len);
    bool same = joined_to_last && ws->run_len > 0 && strcmp(label, ws->charset) == 0;
    if (!same || ws->run_len + len > sizeof ws->run) {
        words_flush(ws);
        (void)reader_str_copy(ws->charset, sizeof ws->charset, label);
    }
    memcpy(ws->run + ws->run_len, bytes, len);
    ws->run_len += len;
}

// Handles the encoded word "=?charset?X?text?=" that starts at v[i]; adds its result to
// the output. Gives the position after the word, and *joins whether the next piece is
// another encoded word with only white space (dropped) between.
static size_t decode_one_word(const char* v, size_t n, size_t i, reader_words* ws,
                              bool joined_to_last, bool* joins) {
    size_t q1 = find_qmark(v, i + 2, n);                    // closes the charset
    size_t q2 = q1 + 2 <= n ? find_qmark(v, q1 + 2, n) : n; // follows the encoding letter
    // The word ends at the first "?=" after q2, so a Q text that begins with "=XX" does not
    // end it at once.
    size_t close = n;
    for (size_t k = q2 + 1; q2 < n && k + 1 < n; k++) {
        if (v[k] == '?' && v[k + 1] == '=') {
            close = k;
            break;
        }
    }
    size_t word_end;
    if (close < n) {
        word_end = close + 2;
    } else {
        // Unterminated: the word stops short of the last character of the value, its own
        // last two characters stand in for "?=", and the last character stays ordinary text.
        word_end = n - 1;
        close = word_end >= i + 2 ? word_end - 2 : i;
    }
    char word[READER_WORD_SIZE];
    char enc = q1 + 1 < n ? v[q1 + 1] : '\0';
    bool shaped = q1 < close && q2 < close;
    int32_t w = -1;
    if (shaped && (enc == 'B' || enc == 'b')) {
        w = base64_decode(v + q2 + 1, close - q2 - 1, word, sizeof word);
    } else if (shaped && (enc == 'Q' || enc == 'q')) {
        w = qp_decode_ex(v + q2 + 1, close - q2 - 1, word, sizeof word, true);
    }
    if (w >= 0) {
        words_add(ws, v + i + 2, q1 - i - 2, word, strnlen(word, static_cast<size_t>(w)),
                  joined_to_last);
    } else {
        words_flush(ws);
        words_append(ws, v + i, word_end - i);
    }
    // White space between two encoded words is dropped.
    size_t k = word_end;
    while (k < n && is_word_space(v[k])) {
        k++;
    }
    *joins = k + 1 < n && v[k] == '=' && v[k + 1] == '?';
    return *joins && k > word_end ? k : word_end;
}

// Decodes the encoded words of a raw header value (NUL-terminated) into out
// (READER_DECODED_SIZE bytes), converting their text to UTF-8, then drops trailing white
// space. Text outside encoded words is copied as it is.
static void decode_header_value(reader_converters* cv, const char* raw, char* out) {
    size_t n = strnlen(raw, READER_HEADER_VALUE_SIZE);
    reader_words ws;
    ws.cv = cv;
    ws.out = out;
    ws.olen = 0;
    ws.charset[0] = '\0';
    ws.run_len = 0;
    bool joined = false;
    size_t i = 0;
    while (i < n) {
        if (raw[i] == '=' && i + 1 < n && raw[i + 1] == '?') {
            bool joins = false;
            i = decode_one_word(raw, n, i, &ws, joined, &joins);
            joined = joins;
            continue;
        }
        words_flush(&ws);
        joined = false;
        if (ws.olen + 1 < READER_DECODED_SIZE) {
            out[ws.olen++] = raw[i];
        }
        i++;
    }
    words_flush(&ws);
    size_t olen = ws.olen;
    while (olen > 0 && is_word_space(out[olen - 1])) {
        olen--;
    }
    out[olen] = '\0';
}

// ---- Header block

enum reader_header_id : int32_t {
    HDR_NONE = -1,
    HDR_FROM = 0,
    HDR_TO = 1,
    HDR_SUBJECT = 2,
    HDR_DATE = 3,
    HDR_CONTENT_TYPE = 4,
    HDR_ENCODING = 5,
    HDR_DISPOSITION = 6,
};

static const char* const s_header_names[] = {"from",
                                             "to",
                                             "subject",
                                             "date",
                                             "content-type",
                                             "content-transfer-encoding",
                                             "content-disposition"};

// The output buffer for header id, or null when the caller does not want it.
static char* header_slot(const reader_headers* h, int32_t id, size_t* size) {
    switch (id) {
        case HDR_FROM:
            *size = h->from_size;
            return h->from;
        case HDR_TO:
            *size = h->to_size;
            return h->to;
        case HDR_SUBJECT:
            *size = h->subject_size;
            return h->subject;
        case HDR_DATE:
            *size = h->date_size;
            return h->date;
        case HDR_CONTENT_TYPE:
            *size = h->content_type_size;
            return h->content_type;
        case HDR_ENCODING:
            *size = h->encoding_size;
            return h->encoding;
        case HDR_DISPOSITION:
            *size = h->disposition_size;
            return h->disposition;
        default:
            *size = 0;
            return nullptr;
    }
}

// The id of a header name the caller wants, else HDR_NONE.
static int32_t header_lookup(const reader_headers* h, const char* name, size_t len) {
    if (len > READER_HEADER_NAME_MAX) {
        return HDR_NONE;
    }
    for (int32_t id = HDR_FROM; id <= HDR_DISPOSITION; id++) {
        size_t size = 0;
        const char* lit = s_header_names[id];
        if (strlen(lit) == len && mem_ieq(name, lit, len) && header_slot(h, id, &size) != nullptr) {
            return id;
        }
    }
    return HDR_NONE;
}

static void header_complete(reader_work* w, const reader_headers* h, int32_t id) {
    size_t size = 0;
    char* slot = header_slot(h, id, &size);
    if (slot == nullptr || size == 0) {
        return;
    }
    if (h->raw_mime && (id == HDR_CONTENT_TYPE || id == HDR_DISPOSITION)) {
        (void)reader_str_copy(slot, size, w->value);
        return;
    }
    decode_header_value(&w->convs, w->value, w->decoded);
    (void)reader_str_copy(slot, size, w->decoded);
}

// Appends a folded line to the value being joined: one blank, then the line without its
// leading white space; a line that would pass the value's size is dropped whole.
static void header_fold(reader_work* w, const char* line, size_t line_len, size_t* vlen) {
    if (*vlen + line_len >= READER_HEADER_VALUE_SIZE - 2) {
        return;
    }
    size_t k = 0;
    while (k < line_len && is_blank_or_tab(line[k])) {
        k++;
    }
    w->value[(*vlen)++] = ' ';
    memcpy(w->value + *vlen, line + k, line_len - k);
    *vlen += line_len - k;
    w->value[*vlen] = '\0';
}

// A line that is no continuation: when it names a wanted header ("name: value"), its value
// (leading blanks removed, cut to the value size) goes into w->value and its id is the
// result; otherwise HDR_NONE.
static int32_t header_start(reader_work* w, const reader_headers* h, const char* line,
                            size_t line_len, size_t* vlen) {
    const char* colon = static_cast<const char*>(memchr(line, ':', line_len));
    if (colon == nullptr) {
        return HDR_NONE;
    }
    int32_t id = header_lookup(h, line, static_cast<size_t>(colon - line));
    if (id == HDR_NONE) {
        return HDR_NONE;
    }
    const char* v = colon + 1;
    const char* vend = line + line_len;
    while (v < vend && *v == ' ') {
        v++;
    }
    *vlen = static_cast<size_t>(vend - v);
    if (*vlen > READER_HEADER_VALUE_SIZE - 1) {
        *vlen = READER_HEADER_VALUE_SIZE - 1;
    }
    memcpy(w->value, v, *vlen);
    w->value[*vlen] = '\0';
    return id;
}

// Parses the header block at the start of [text, text + len): unfolds continuation lines,
// decodes encoded words and fills the wanted outputs of h (all set to "" first); the last
// of repeated headers wins. *body_offset (may be null) is the position after the empty line
// that ends the block, or len when there is none.
static void parse_headers(reader_work* w, const char* text, size_t len, const reader_headers* h,
                          size_t* body_offset) {
    for (int32_t id = HDR_FROM; id <= HDR_DISPOSITION; id++) {
        size_t size = 0;
        char* slot = header_slot(h, id, &size);
        if (slot != nullptr && size > 0) {
            slot[0] = '\0';
        }
    }
    size_t body = len;
    size_t pos = 0;
    int32_t current = HDR_NONE; // a wanted header whose value is being joined in w->value
    size_t vlen = 0;
    while (pos < len) {
        const char* line = text + pos;
        const char* nl = static_cast<const char*>(memchr(line, '\n', len - pos));
        size_t line_len = nl != nullptr ? static_cast<size_t>(nl - line) : len - pos;
        size_t next = nl != nullptr ? pos + line_len + 1 : len;
        if (line_len > 0 && line[line_len - 1] == '\r') {
            line_len--;
        }
        if (line_len == 0) {
            body = next;
            break;
        }
        pos = next;
        if (is_blank_or_tab(line[0])) {
            if (current != HDR_NONE) {
                header_fold(w, line, line_len, &vlen);
            }
            continue;
        }
        if (current != HDR_NONE) {
            header_complete(w, h, current);
        }
        current = header_start(w, h, line, line_len, &vlen);
    }
    if (current != HDR_NONE) {
        header_complete(w, h, current);
    }
    if (body_offset != nullptr) {
        *body_offset = body;
    }
}

// ---- MIME structure and bodies

// The boundary parameter of a content type into out (READER_BOUNDARY_SIZE bytes). Gives 1
// when the parameter is present (out may be empty), 0 when it is absent or its quoted form
// never closes.
static int32_t extract_boundary(const char* content_type, char* out) {
    out[0] = '\0';
    const char* end = content_type + strlen(content_type);
    const char* p = find_ci(content_type, end, "boundary=");
    if (p == nullptr) {
        return 0;
    }
    p += strlen("boundary=");
    if (p == end || *p == ';') {
        return 1;
    }
    const char* stop;
    if (*p == '"') {
        p++;
        stop = static_cast<const char*>(memchr(p, '"', static_cast<size_t>(end - p)));
        if (stop == nullptr) {
            return 0;
        }
    } else {
        // Tabs belong to the boundary here; only these end it.
        stop = p;
        while (stop < end && *stop != ';' && *stop != ' ' && *stop != '\r' && *stop != '\n') {
            stop++;
        }
    }
    (void)reader_str_copy_n(out, READER_BOUNDARY_SIZE, p, static_cast<size_t>(stop - p));
    return 1;
}

// The media type of a content type ("type/subtype", lower case, parameters dropped) into
// out.
static void media_type(const char* content_type, char* out, size_t size) {
    const char* p = content_type;
    while (is_blank_or_tab(*p)) {
        p++;
    }
    size_t n = 0;
    while (*p != '\0' && *p != ';' && !is_c_space(*p) && n + 1 < size) {
        out[n++] = static_cast<char>(ascii_lower(static_cast<unsigned char>(*p)));
        p++;
    }
    out[n] = '\0';
}

// One piece of a parameter value inside a header value.
struct reader_param_piece {
    const char* v;
    size_t len;
    bool quoted;
    bool extended; // RFC 2231 charset'language'%XX form
    bool present;
};

// Appends the piece to buf (*n bytes of size): quoted pieces lose their backslash escapes,
// extended pieces their %XX escapes.
static void param_piece_append(const reader_param_piece* p, char* buf, size_t size, size_t* n) {
    for (size_t i = 0; i < p->len && *n + 1 < size; i++) {
        char c = p->v[i];
        if (p->quoted && c == '\\' && i + 1 < p->len) {
            c = p->v[++i];
        } else if (p->extended && c == '%' && i + 2 < p->len && hex_value(p->v[i + 1]) >= 0 &&
                   hex_value(p->v[i + 2]) >= 0) {
            c = static_cast<char>(hex_value(p->v[i + 1]) * 16 + hex_value(p->v[i + 2]));
            i += 2;
        }
        buf[(*n)++] = c;
    }
    buf[*n] = '\0';
}

// Reads the next "attribute=value" of a header value from *p (at a ';'), moving *p to the
// ';' after it or to end. Gives 0 with the attribute and value filled, or -1 at the end.
static int32_t param_next(const char** p, const char* end, const char** attr, size_t* attr_len,
                          reader_param_piece* value) {
    const char* s = *p;
    while (s < end && *s != ';') {
        s++;
    }
    if (s >= end) {
        *p = end;
        return -1;
    }
    s++;
    while (s < end && is_c_space(*s)) {
        s++;
    }
    *attr = s;
    while (s < end && *s != '=' && *s != ';') {
        s++;
    }
    const char* a_end = s;
    while (a_end > *attr && is_c_space(a_end[-1])) {
        a_end--;
    }
    *attr_len = static_cast<size_t>(a_end - *attr);
    memset(value, 0, sizeof *value);
    if (s < end && *s == '=') {
        s++;
        while (s < end && is_c_space(*s)) {
            s++;
        }
        if (s < end && *s == '"') {
            const char* q = ++s;
            while (q < end && *q != '"') {
                q += (*q == '\\' && q + 1 < end) ? 2 : 1;
            }
            value->v = s;
            value->len = static_cast<size_t>((q < end ? q : end) - s);
            value->quoted = true;
            s = q < end ? q + 1 : end;
        } else {
            const char* t = s;
            while (t < end && *t != ';') {
                t++;
            }
            const char* t_end = t;
            while (t_end > s && is_c_space(t_end[-1])) {
                t_end--;
            }
            value->v = s;
            value->len = static_cast<size_t>(t_end - s);
            s = t;
        }
        value->present = true;
    }
    *p = s;
    return 0;
}

// The section number of an RFC 2231 attribute "name*" (single, -1 is given as 0 with
// *single) or "name*N" / "name*N*"; -1 when attr is not one of them.
static int32_t param_section(const char* attr, size_t attr_len, const char* name, bool* extended) {
    size_t n = strlen(name);
    if (attr_len <= n || !mem_ieq(attr, name, n) || attr[n] != '*') {
        return -1;
    }
    const char* s = attr + n + 1;
    const char* end = attr + attr_len;
    if (s == end) {
        *extended = true;
        return 0;
    }
    int32_t k = 0;
    const char* digits = s;
    while (s < end && is_digit(*s) && k < READER_PARAM_SECTIONS_MAX) {
        k = k * 10 + (*s - '0');
        s++;
    }
    if (s == digits || k >= READER_PARAM_SECTIONS_MAX) {
        return -1;
    }
    *extended = s < end && *s == '*';
    return (s + (*extended ? 1 : 0) == end) ? k : -1;
}

// The parameter name of a Content-Type or Content-Disposition value as written (encoded
// words not yet decoded), decoded to UTF-8 into out: RFC 2231 sections and charsets first,
// else a plain or quoted value whose RFC 2047 words are decoded, as senders also write
// them. Gives 1 when the parameter is present, else 0 (out is then empty). Uses the work
// area's header buffers.
static int32_t mime_param(reader_work* w, const char* header, const char* name, char* out,
                          size_t size) {
    out[0] = '\0';
    const char* p = header;
    const char* end = header + strlen(header);
    reader_param_piece plain = {};
    reader_param_piece sections[READER_PARAM_SECTIONS_MAX] = {};
    const char* attr = nullptr;
    size_t attr_len = 0;
    reader_param_piece value;
    while (param_next(&p, end, &attr, &attr_len, &value) == 0) {
        if (!value.present) {
            continue;
        }
        bool extended = false;
        int32_t k = param_section(attr, attr_len, name, &extended);
        if (k >= 0 && !sections[k].present) {
            sections[k] = value;
            sections[k].extended = extended;
        } else if (attr_len == strlen(name) && mem_ieq(attr, name, attr_len) && !plain.present) {
            plain = value;
        }
    }
    size_t n = 0;
    if (sections[0].present) {
        // charset'language'text: the charset comes from the first section only.
        char charset[READER_CHARSET_SIZE] = "";
        reader_param_piece first = sections[0];
        if (first.extended) {
            const char* q1 = static_cast<const char*>(memchr(first.v, '\'', first.len));
            const char* q2 =
                q1 != nullptr
                    ? static_cast<const char*>(memchr(q1 + 1, '\'', first.len - (q1 + 1 - first.v)))
                    : nullptr;
            if (q2 != nullptr) {
                (void)reader_str_copy_n(charset, sizeof charset, first.v,
                                        static_cast<size_t>(q1 - first.v));
                first.len -= static_cast<size_t>(q2 + 1 - first.v);
                first.v = q2 + 1;
            }
        }
        param_piece_append(&first, w->decoded, sizeof w->decoded, &n);
        for (int32_t k = 1; k < READER_PARAM_SECTIONS_MAX && sections[k].present; k++) {
            param_piece_append(&sections[k], w->decoded, sizeof w->decoded, &n);
        }
        (void)charset_to_utf8(&w->convs, charset, w->decoded, n, out, size);
        return 1;
    }
    if (!plain.present) {
        return 0;
    }
    param_piece_append(&plain, w->value, sizeof w->value, &n);
    decode_header_value(&w->convs, w->value, w->decoded);
    (void)reader_str_copy(out, size, w->decoded);
    return 1;
}

// Decodes len bytes of src by the transfer encoding into a new heap text (caller frees;
// *out_len its length before the NUL), or null when memory cannot be had.
static char* decode_transfer(const char* src, size_t len, const char* encoding, size_t* out_len) {
    char* out = static_cast<char*>(malloc(len + 1));
    if (out == nullptr) {
        return nullptr;
    }
    int32_t n;
    if (contains_ci(encoding, "base64")) {
        n = base64_decode(src, len, out, len + 1);
    } else if (contains_ci(encoding, "quoted-printable")) {
        n = qp_decode(src, len, out, len + 1);
    } else {
        memcpy(out, src, len);
        out[len] = '\0';
        n = static_cast<int32_t>(len);
    }
    *out_len = static_cast<size_t>(n);
    return out;
}

// The charset an HTML text names in a meta element near its start (<meta charset="x"> or
// the http-equiv form), into out; empty when it names none.
static void html_meta_charset(const char* html, size_t len, char* out, size_t size) {
    out[0] = '\0';
    const char* end = html + (len < READER_HTML_META_CHARS ? len : READER_HTML_META_CHARS);
    for (const char* m = find_ci(html, end, "<meta"); m != nullptr;
         m = find_ci(m + 1, end, "<meta")) {
        const char* close = static_cast<const char*>(memchr(m, '>', static_cast<size_t>(end - m)));
        const char* tag_end = close != nullptr ? close : end;
        const char* c = find_ci(m, tag_end, "charset=");
        if (c == nullptr) {
            continue;
        }
        c += strlen("charset=");
        while (c < tag_end && (*c == '"' || *c == '\'' || *c == ' ')) {
            c++;
        }
        size_t n = 0;
        while (c + n < tag_end && n + 1 < size &&
               (is_digit(c[n]) ||
                (ascii_lower(static_cast<unsigned char>(c[n])) >= 'a' &&
                 ascii_lower(static_cast<unsigned char>(c[n])) <= 'z') ||
                c[n] == '-' || c[n] == '_' || c[n] == '.' || c[n] == ':')) {
            n++;
        }
        (void)reader_str_copy_n(out, size, c, n);
        return;
    }
}

// The text of a text part: decoded by its transfer encoding, then converted from its
// charset; an HTML part that declares none in its headers may declare it in a meta
// element, as browsers read it. A heap text (caller frees) cut at its first NUL, or null.
// need (may be null) is a search's query: a plain text that cannot hold it is given as it
// is, unconverted.
static char* decode_text(reader_work* w, const char* src, size_t len, const char* encoding,
                         const char* charset, bool is_html, const char* need) {
    size_t n = 0;
    char* text = decode_transfer(src, len, encoding, &n);
    if (text == nullptr) {
        return nullptr;
    }
    n = strnlen(text, n);
    // A search only asks whether the text holds its query; conversion cannot add an ASCII
    // query to text of these charsets. HTML is rendered first, and rendering can.
    if (need != nullptr && !is_html && text_is_ascii(need, strlen(need)) &&
        charset_keeps_ascii(charset) && find_ci(text, text + n, need) == nullptr) {
        return text;
    }
    char meta[READER_CHARSET_SIZE];
    if (is_html && (charset == nullptr || charset[0] == '\0')) {
        html_meta_charset(text, n, meta, sizeof meta);
        charset = meta;
    }
    return charset_to_utf8_heap(&w->convs, charset, text, n);
}

static void classify_part(reader_work* w, reader_walk* walk, const char* type, const char* encoding,
                          const char* body, size_t len) {
    reader_part* slot = nullptr;
    if (contains_ci(type, "text/plain")) {
        slot = walk->text.found ? nullptr : &walk->text;
    } else if (contains_ci(type, "text/html")) {
        slot = walk->html.found ? nullptr : &walk->html;
    }
    if (slot == nullptr) {
        return;
    }
    slot->found = true;
    slot->body = body;
    slot->len = len;
    (void)reader_str_copy(slot->encoding, sizeof slot->encoding, encoding);
    (void)mime_param(w, type, "charset", slot->charset, sizeof slot->charset);
}

static void list_attachment(const reader_attachment* a, int32_t index);

// A part met by an attachment walk (LIST or FETCH), its headers in the walk record. It is
// an attachment when its disposition says so, when it has a file name, or when it is no
// text a reader would show as the body.
static void attachment_seen(reader_work* w, reader_walk* walk, const char* body, size_t len,
                            bool in_related) {
    reader_attachment a;
    a.body = body;
    a.len = len;
    media_type(walk->type, a.type, sizeof a.type);
    char disp[READER_MEDIA_TYPE_SIZE];
    media_type(walk->disposition, disp, sizeof disp);
    if (mime_param(w, walk->disposition, "filename", a.filename, sizeof a.filename) == 0 ||
        a.filename[0] == '\0') {
        (void)mime_param(w, walk->type, "name", a.filename, sizeof a.filename);
    }
    bool is_text =
        a.type[0] == '\0' || strcmp(a.type, "text/plain") == 0 || strcmp(a.type, "text/html") == 0;
    if (strcmp(disp, "attachment") != 0 && a.filename[0] == '\0' && is_text) {
        return;
    }
    if (a.type[0] == '\0') {
        (void)reader_str_copy(a.type, sizeof a.type, "text/plain");
    }
    // A name is one file name: a path in it must not reach a host that saves it.
    for (char* c = a.filename; *c != '\0'; c++) {
        if (*c == '/' || *c == '\\') {
            *c = '_';
        }
    }
    a.is_inline = strcmp(disp, "inline") == 0 || (disp[0] == '\0' && in_related);
    (void)reader_str_copy(a.encoding, sizeof a.encoding, walk->encoding);
    walk->attachments++;
    if (walk->mode == reader_walk_mode::LIST) {
        list_attachment(&a, walk->attachments);
    } else if (walk->attachments == walk->want) {
        walk->hit = a;
        walk->have_hit = true;
    }
}

static void walk_entity(reader_work* w, const char* part, const char* end, int32_t depth,
                        bool in_related, bool is_message);

// Walks the parts of [start, end) delimited by walk->delim[depth]. Every pass moves past
// one delimiter, so each level is linear in its text and the whole walk is bounded by the
// depth limit times the text.
static void walk_multipart(reader_work* w, const char* start, const char* end, int32_t depth,
                           bool is_related) {
    const char* delim = w->walk.delim[depth];
    size_t dlen = strlen(delim);
    const char* pos = start;
    while (pos < end) {
        const char* d = find_exact(pos, end, delim);
        if (d == nullptr) {
            break;
        }
        const char* after = d + dlen;
        if (end - after >= 2 && after[0] == '-' && after[1] == '-') {
            break;
        }
        const char* nl =
            static_cast<const char*>(memchr(after, '\n', static_cast<size_t>(end - after)));
        const char* part = nl != nullptr ? nl + 1 : end;
        const char* next = find_exact(part, end, delim);
        const char* part_end = next != nullptr ? next : end;
        pos = part_end;
        walk_entity(w, part, part_end, depth, is_related, false);
    }
}

// One MIME entity [part, end): a part of a multipart at depth, or (is_message) a whole
// message, whose missing content type means plain text. Multiparts and embedded messages
// are entered up to READER_MAX_MIME_DEPTH levels; deeper content is skipped. A part
// without a content type is ignored. The first text/plain and the first text/html part
// win the body, whatever their depth.
static void walk_entity(reader_work* w, const char* part, const char* end, int32_t depth,
                        bool in_related, bool is_message) {
    reader_walk* walk = &w->walk;
    bool body_mode = walk->mode == reader_walk_mode::BODY;
    reader_headers h = {};
    h.content_type = walk->type;
    h.content_type_size = body_mode ? READER_PART_TYPE_SIZE : sizeof walk->type;
    h.encoding = walk->encoding;
    h.encoding_size = sizeof walk->encoding;
    if (!body_mode) {
        h.disposition = walk->disposition;
        h.disposition_size = sizeof walk->disposition;
        h.raw_mime = true;
    }
    size_t off = 0;
    parse_headers(w, part, static_cast<size_t>(end - part), &h, &off);
    const char* body = part + off;
    const char* body_end = end;
    if (body_mode) {
        // NOLINTNEXTLINE(clang-analyzer-core.UndefinedBinaryOperatorResult): off <= end - part
        while (body_end > body && (body_end[-1] == '\r' || body_end[-1] == '\n')) {
            body_end--;
        }
    } else if (!is_message) {
        // The line break before a delimiter belongs to it; the bytes before it are the
        // attachment's own.
        if (body_end > body && body_end[-1] == '\n') {
            body_end--;
        }
        if (body_end > body && body_end[-1] == '\r') {
            body_end--;
        }
    }
    if (walk->type[0] == '\0') {
        if (!is_message) {
            return;
        }
        (void)reader_str_copy(walk->type, sizeof walk->type, "text/plain");
    }
    char media[READER_MEDIA_TYPE_SIZE];
    media_type(walk->type, media, sizeof media);
    if (contains_ci(walk->type, "multipart")) {
        char boundary[READER_BOUNDARY_SIZE];
        if (depth + 1 > READER_MAX_MIME_DEPTH || extract_boundary(walk->type, boundary) != 1 ||
            reader_str_format(walk->delim[depth + 1], sizeof walk->delim[0], "--%s", boundary) !=
                0) {
            return;
        }
        walk_multipart(w, body, body_end, depth + 1, strcmp(media, "multipart/related") == 0);
        return;
    }
    size_t len = static_cast<size_t>(body_end - body);
    if (strcmp(media, "message/rfc822") == 0 || strcmp(media, "message/global") == 0) {
        // The embedded message is an attachment of its own (it can be saved whole) and
        // its parts count as well.
        if (!body_mode) {
            attachment_seen(w, walk, body, len, in_related);
        }
        if (depth + 1 <= READER_MAX_MIME_DEPTH) {
            walk_entity(w, body, body_end, depth + 1, false, true);
        }
        return;
    }
    if (body_mode) {
        classify_part(w, walk, walk->type, walk->encoding, body, len);
    } else {
        attachment_seen(w, walk, body, len, in_related);
    }
}

// Starts a walk of the given mode over the message text [text, text + len).
static void walk_message(reader_work* w, reader_walk_mode mode, int32_t want, const char* text,
                         size_t len) {
    reader_walk* walk = &w->walk;
    walk->mode = mode;
    walk->text.found = false;
    walk->html.found = false;
    walk->attachments = 0;
    walk->want = want;
    walk->have_hit = false;
    walk_entity(w, text, text + len, 0, false, true);
}

static void strip_html(const char* src, char* dst, size_t size);

// The text rendering of html as a new heap text (caller frees), or null.
static char* html_to_text(const char* html) {
    size_t n = strlen(html);
    char* text = static_cast<char*>(malloc(n + 1));
    if (text != nullptr) {
        strip_html(html, text, n + 1);
    }
    return text;
}

static void release_body(reader_body* b) {
    free(b->text);
    free(b->html);
    b->text = nullptr;
    b->html = nullptr;
}

// Chooses and decodes the bodies of the message text [text, text + len), converted to
// UTF-8 from their declared charsets. need (may be null) is a search's query, and only
// whether the text holds it is asked: an HTML part is then decoded only when it is the
// main part, and a text that cannot hold the query may stay unconverted.
static void extract_body_text(reader_work* w, const char* text, size_t len, const char* need,
                              reader_body* out) {
    out->text = nullptr;
    out->html = nullptr;
    char type[READER_TOP_TYPE_SIZE];
    char encoding[READER_ENCODING_SIZE];
    reader_headers h = {};
    h.content_type = type;
    h.content_type_size = sizeof type;
    h.encoding = encoding;
    h.encoding_size = sizeof encoding;
    size_t off = 0;
    parse_headers(w, text, len, &h, &off);
    char boundary[READER_BOUNDARY_SIZE];
    reader_walk* walk = &w->walk;
    if (contains_ci(type, "multipart") && extract_boundary(type, boundary) == 1 &&
        reader_str_format(walk->delim[1], sizeof walk->delim[1], "--%s", boundary) == 0) {
        walk->mode = reader_walk_mode::BODY;
        walk->text.found = false;
        walk->html.found = false;
        walk_multipart(w, text + off, text + len, 1, false);
        reader_part* main = walk->text.found ? &walk->text : &walk->html;
        if (!main->found || main->len == 0) {
            return;
        }
        char* decoded = decode_text(w, main->body, main->len, main->encoding, main->charset,
                                    main == &walk->html, need);
        if (main == &walk->html) {
            out->html = decoded;
            out->text = decoded != nullptr ? html_to_text(decoded) : nullptr;
            return;
        }
        out->text = decoded;
        if (need == nullptr && walk->html.found && walk->html.len > 0) {
            out->html = decode_text(w, walk->html.body, walk->html.len, walk->html.encoding,
                                    walk->html.charset, true, nullptr);
        }
        return;
    }
    // One part: everything after the header block, trailing line breaks included.
    char charset[READER_CHARSET_SIZE];
    (void)mime_param(w, type, "charset", charset, sizeof charset);
    char* decoded = decode_text(w, text + off, len - off, encoding, charset,
                                contains_ci(type, "text/html"), need);
    if (contains_ci(type, "text/html")) {
        out->html = decoded;
        out->text = decoded != nullptr ? html_to_text(decoded) : nullptr;
    } else {
        out->text = decoded;
    }
}

// The bytes of the open file as stored (no line-break reading), at most
// READER_ATTACH_FILE_MAX_BYTES, as a new heap text (caller frees), or null.
static char* read_raw_file(int fd, int64_t file_size, size_t* len) {
    size_t want = file_size > 0 ? static_cast<size_t>(file_size) : 0;
    if (want > READER_ATTACH_FILE_MAX_BYTES) {
        want = READER_ATTACH_FILE_MAX_BYTES;
    }
    char* buf = static_cast<char*>(malloc(want + 1));
    if (buf == nullptr || lseek(fd, 0, SEEK_SET) != 0) {
        free(buf);
        return nullptr;
    }
    size_t got = 0;
    while (got < want) {
        ssize_t n = read_retry(fd, buf + got, want - got);
        if (n <= 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    buf[got] = '\0';
    *len = got;
    return buf;
}

// ---- HTML to text

// A numeric character reference at src[i] ("&#..."): computes its value in wrapping 32-bit
// arithmetic (hostile references are long), writes the character it stands for, and gives
// the position after it. The reference runs to the next ';' or the end of the text.
static size_t html_numeric_ref(const char* src, size_t n, size_t i, char* dst, size_t* out,
                               bool* last_blank) {
    size_t j = i + 2;
    bool hex = false;
    if (j < n && (src[j] == 'x' || src[j] == 'X')) {
        hex = true;
        j++;
    }
    const char* semi = static_cast<const char*>(memchr(src + j, ';', n - j));
    size_t stop = semi != nullptr ? static_cast<size_t>(semi - src) : n;
    size_t next = semi != nullptr ? stop + 1 : n;
    if (stop == j) {
        return next;
    }
    uint32_t value = 0;
    for (size_t k = j; k < stop; k++) {
        unsigned char c = static_cast<unsigned char>(src[k]);
        if (hex) {
            value = value * 16u + static_cast<uint32_t>(hex_value(static_cast<char>(c)));
        } else {
            value = value * 10u + static_cast<uint32_t>(static_cast<int32_t>(c) - '0');
        }
    }
    if (value >= 1 && value <= 127) {
        dst[(*out)++] = static_cast<char>(value);
        *last_blank = false;
    } else if (value >= 128) {
        dst[(*out)++] = '?';
        *last_blank = false;
    }
    return next;
}

struct reader_entity {
    const char* name;
    char value;
};

static const reader_entity s_entities[] = {
    {"&amp;", '&'},  {"&lt;", '<'},    {"&gt;", '>'},
    {"&quot;", '"'}, {"&apos;", '\''}, {"&nbsp;", ' '},
};

// Where the HTML renderer stands.
struct reader_html_state {
    bool in_tag;
    bool in_script;
    bool in_style;
    bool last_blank; // the last character written counts as a blank
};

// A "<" at p: a tag starts; script and style elements switch their state, and a tag that
// begins a line (br, p, div, tr, li, and any tag whose name begins so) writes one line feed
// unless the output is empty or already ends in one.
static void html_tag_start(const char* p, const char* end, reader_html_state* st, char* dst,
                           size_t* out) {
    st->in_tag = true;
    if (starts_ci(p, end, "<script")) {
        st->in_script = true;
    } else if (starts_ci(p, end, "</script")) {
        st->in_script = false;
    } else if (starts_ci(p, end, "<style")) {
        st->in_style = true;
    } else if (starts_ci(p, end, "</style")) {
        st->in_style = false;
    }
    bool breaks = starts_ci(p, end, "<br") || starts_ci(p, end, "<p") ||
                  starts_ci(p, end, "<div") || starts_ci(p, end, "<tr") || starts_ci(p, end, "<li");
    if (breaks && *out > 0 && dst[*out - 1] != '\n') {
        dst[(*out)++] = '\n';
        st->last_blank = true;
    }
}

// A named entity at p that the renderer knows, or null.
static const reader_entity* html_entity_at(const char* p, const char* end) {
    for (const reader_entity& e : s_entities) {
        if (starts_ci(p, end, e.name)) {
            return &e;
        }
    }
    return nullptr;
}

// Renders HTML (NUL-terminated) as text into dst (size bytes, always NUL-terminated): tags,
// scripts and styles vanish, runs of white space become one blank, line-starting tags
// become a line feed, the common entities and numeric references are replaced.
static void strip_html(const char* src, char* dst, size_t size) {
    if (size == 0) {
        return;
    }
    size_t n = strlen(src);
    const char* end = src + n;
    reader_html_state st = {false, false, false, false};
    size_t out = 0;
    size_t i = 0;
    while (i < n && out + 1 < size) {
        char c = src[i];
        const char* p = src + i;
        if (c == '<') {
            html_tag_start(p, end, &st, dst, &out);
            i++;
            continue;
        }
        if (c == '>') {
            st.in_tag = false;
            i++;
            continue;
        }
        if (st.in_tag || st.in_script || st.in_style) {
            i++;
            continue;
        }
        if (c == '&' && starts_ci(p, end, "&#")) {
            i = html_numeric_ref(src, n, i, dst, &out, &st.last_blank);
            continue;
        }
        const reader_entity* hit = c == '&' ? html_entity_at(p, end) : nullptr;
        if (hit != nullptr) {
            dst[out++] = hit->value;
            st.last_blank = hit->value == ' ';
            i += strlen(hit->name);
            continue;
        }
        // Line breaks of the source are white space too, as a browser renders them.
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            if (!st.last_blank && out > 0) {
                dst[out++] = ' ';
                st.last_blank = true;
            }
            i++;
            continue;
        }
        dst[out++] = c;
        st.last_blank = false;
        i++;
    }
    dst[out] = '\0';
}

// ---- Links

// Adds a candidate of len characters unless the list is full, it is too long, it keeps 8
// characters or fewer once trailing punctuation is removed, or it is already listed.
static void add_link(reader_links* links, const char* cand, size_t len) {
    if (links->count >= READER_MAX_LINKS || len == 0 || len > READER_LINK_SIZE - 1) {
        return;
    }
    char* slot = links->link[links->count];
    memcpy(slot, cand, len);
    while (len > 0 && strchr("'),.;>]", slot[len - 1]) != nullptr && slot[len - 1] != '\0') {
        len--;
    }
    slot[len] = '\0';
    if (len <= READER_LINK_MIN_CHARS) {
        return;
    }
    for (int32_t k = 0; k < links->count; k++) {
        if (strcmp(links->link[k], slot) == 0) {
            return;
        }
    }
    links->count++;
}

// The earlier of two found positions (either may be null).
static const char* earlier(const char* a, const char* b) {
    if (a == nullptr) {
        return b;
    }
    if (b == nullptr) {
        return a;
    }
    return a < b ? a : b;
}

static inline bool is_html_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// An attribute value [v, v + n) as the browser reads it into dst (size bytes): character
// references decoded as in text, tabs and line breaks dropped and blanks at either end
// removed, as URL parsers do. Gives the length, or -1 when it does not fit.
static int32_t html_attr_value(const char* v, size_t n, char* dst, size_t size) {
    size_t out = 0;
    size_t i = 0;
    bool blank = false; // what the text renderer tracks; a value has no runs to fold
    while (i < n) {
        if (out + 1 >= size) {
            return -1;
        }
        char c = v[i];
        const reader_entity* e = nullptr;
        if (c == '&' && i + 1 < n && v[i + 1] == '#') {
            i = html_numeric_ref(v, n, i, dst, &out, &blank);
        } else if (c == '&' && (e = html_entity_at(v + i, v + n)) != nullptr) {
            dst[out++] = e->value;
            i += strlen(e->name);
        } else {
            dst[out++] = c;
            i++;
        }
        // Written or referred to, these never belong to an address.
        if (out > 0 && (dst[out - 1] == '\t' || dst[out - 1] == '\n' || dst[out - 1] == '\r')) {
            out--;
        }
    }
    size_t start = 0;
    while (start < out && static_cast<unsigned char>(dst[start]) <= ' ') {
        start++;
    }
    while (out > start && static_cast<unsigned char>(dst[out - 1]) <= ' ') {
        out--;
    }
    memmove(dst, dst + start, out - start);
    out -= start;
    dst[out] = '\0';
    return static_cast<int32_t>(out);
}

// Offers the value of an href or src attribute as a link when it is a web address.
static void html_attr_link(reader_links* links, const char* v, size_t n) {
    char value[READER_LINK_SIZE];
    int32_t len = html_attr_value(v, n, value, sizeof value);
    if (len < 0) {
        return;
    }
    const char* end = value + len;
    if (starts_ci(value, end, "http://") || starts_ci(value, end, "https://")) {
        add_link(links, value, static_cast<size_t>(len));
    }
}

// Reads the attributes of the tag whose name ends at p, offering href and src values as
// links. Gives the position after the tag, or null when the text ends inside it.
static const char* html_tag_links(reader_links* links, const char* p, const char* end) {
    while (p < end) {
        while (p < end && (is_html_space(*p) || *p == '/')) {
            p++;
        }
        if (p >= end || *p == '>') {
            return p < end ? p + 1 : nullptr;
        }
        const char* name = p;
        p++; // a first "=" belongs to the name
        while (p < end && !is_html_space(*p) && *p != '/' && *p != '>' && *p != '=') {
            p++;
        }
        size_t name_len = static_cast<size_t>(p - name);
        while (p < end && is_html_space(*p)) {
            p++;
        }
        if (p >= end || *p != '=') {
            continue;
        }
        p++;
        while (p < end && is_html_space(*p)) {
            p++;
        }
        const char* v = p;
        const char* v_end;
        if (p < end && (*p == '"' || *p == '\'')) {
            const char* close =
                static_cast<const char*>(memchr(p + 1, *p, static_cast<size_t>(end - p - 1)));
            if (close == nullptr) {
                return nullptr;
            }
            v = p + 1;
            v_end = close;
            p = close + 1;
        } else {
            while (p < end && !is_html_space(*p) && *p != '>') {
                p++;
            }
            v_end = p;
        }
        bool wanted = (name_len == 4 && mem_ieq(name, "href", 4)) ||
                      (name_len == 3 && mem_ieq(name, "src", 3));
        if (wanted) {
            html_attr_link(links, v, static_cast<size_t>(v_end - v));
        }
    }
    return nullptr;
}

// Links in the href and src attributes of the tags of an HTML text, quoted with either
// quote or not at all, that start with http:// or https:// once read as a browser reads
// them. Scripts and styles hold no tags; every search moves forward, so the scan stays
// linear on hostile input.
static void links_from_html(reader_links* links, const char* html) {
    const char* end = html + strlen(html);
    const char* p = html;
    while (p < end && links->count < READER_MAX_LINKS) {
        const char* lt = static_cast<const char*>(memchr(p, '<', static_cast<size_t>(end - p)));
        if (lt == nullptr) {
            return;
        }
        p = lt + 1;
        const char* name = p;
        while (p < end && (is_ascii_letter(*p) || is_digit(*p))) {
            p++;
        }
        if (p == name || !is_ascii_letter(*name)) {
            continue; // a closing tag, a comment or a bare "<": no attributes wanted
        }
        size_t name_len = static_cast<size_t>(p - name);
        bool is_script = name_len == 6 && mem_ieq(name, "script", 6);
        bool is_style = name_len == 5 && mem_ieq(name, "style", 5);
        p = html_tag_links(links, p, end);
        if (p == nullptr) {
            return;
        }
        if (is_script || is_style) {
            const char* close = find_ci(p, end, is_script ? "</script" : "</style");
            p = close != nullptr ? close : end;
        }
    }
}

static bool ends_text_link(char c) {
    return is_c_space(c) || c == '"' || c == '\'' || c == '<' || c == '>';
}

// Links in plain text: from http:// or https:// to white space, a quote, "<" or ">".
static void links_from_text(reader_links* links, const char* text) {
    const char* end = text + strlen(text);
    const char* pos = text;
    const char* next_http = find_exact(pos, end, "http://");
    const char* next_https = find_exact(pos, end, "https://");
    while (links->count < READER_MAX_LINKS) {
        if (next_http != nullptr && next_http < pos) {
            next_http = find_exact(pos, end, "http://");
        }
        if (next_https != nullptr && next_https < pos) {
            next_https = find_exact(pos, end, "https://");
        }
        const char* at = earlier(next_http, next_https);
        if (at == nullptr) {
            break;
        }
        const char* stop = at;
        while (stop < end && !ends_text_link(*stop)) {
            stop++;
        }
        add_link(links, at, static_cast<size_t>(stop - at));
        pos = stop;
    }
}

// ---- Date header

// Days from 1970-01-01 to the first of the given month (1 to 12) of the proleptic Gregorian
// calendar.
static int64_t days_from_civil(int64_t y, int64_t m) {
    y -= m <= 2 ? 1 : 0;
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    int64_t yoe = y - era * 400;
    int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

static int32_t days_in_month(int64_t year, int32_t mon) {
    static const int32_t s_days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return mon == 1 && leap ? 29 : s_days[mon];
}

// Skips white space and comments, which may nest and quote a character with a backslash;
// an unclosed comment runs to the end.
static void date_skip_cfws(const char** p, const char* end) {
    const char* s = *p;
    int32_t depth = 0;
    while (s < end) {
        if (depth > 0 && *s == '\\' && s + 1 < end) {
            s += 2;
        } else if (*s == '(') {
            depth++;
            s++;
        } else if (depth > 0 && *s == ')') {
            depth--;
            s++;
        } else if (depth > 0 || is_c_space(*s)) {
            s++;
        } else {
            break;
        }
    }
    *p = s;
}

// A number of min_digits to max_digits digits at *p, then the white space and comments
// after it. Gives the number of digits, or -1 when there are fewer or more.
static int32_t date_number(const char** p, const char* end, int32_t min_digits, int32_t max_digits,
                           int64_t* out) {
    const char* s = *p;
    int64_t v = 0;
    int32_t n = 0;
    while (s < end && is_digit(*s)) {
        if (++n > max_digits) {
            return -1;
        }
        v = v * 10 + (*s - '0');
        s++;
    }
    if (n < min_digits) {
        return -1;
    }
    *out = v;
    *p = s;
    date_skip_cfws(p, end);
    return n;
}

// A run of letters at *p (cut at READER_DATE_WORD_MAX), then the white space and comments
// after it. Gives its length, 0 when none starts there.
static size_t date_word(const char** p, const char* end, const char** word) {
    const char* s = *p;
    while (s < end && is_ascii_letter(*s) && static_cast<size_t>(s - *p) < READER_DATE_WORD_MAX) {
        s++;
    }
    size_t n = static_cast<size_t>(s - *p);
    *word = *p;
    *p = s;
    date_skip_cfws(p, end);
    return n;
}

// Zone names of the old mail syntax and their offsets in minutes east of UTC.
struct reader_zone_name {
    const char* name;
    int32_t minutes;
};

static const reader_zone_name s_zone_names[] = {
    {"UT", 0},        {"GMT", 0},       {"UTC", 0},       {"EST", -5 * 60},
    {"EDT", -4 * 60}, {"CST", -6 * 60}, {"CDT", -5 * 60}, {"MST", -7 * 60},
    {"MDT", -6 * 60}, {"PST", -8 * 60}, {"PDT", -7 * 60},
};

// The zone at *p in seconds east of UTC: "+hhmm" or "-hhmm", a name of the table, or a
// military letter, which senders never agreed on and so counts as UTC, as does anything
// else or nothing at all.
static int64_t date_zone(const char* p, const char* end) {
    if (p < end && (*p == '+' || *p == '-')) {
        bool east = *p == '+';
        const char* s = p + 1;
        int64_t hh = 0;
        int64_t mm = 0;
        if (end - s >= 4 && is_digit(s[0]) && is_digit(s[1]) && is_digit(s[2]) && is_digit(s[3]) &&
            (end - s == 4 || !is_digit(s[4]))) {
            hh = (s[0] - '0') * 10 + (s[1] - '0');
            mm = (s[2] - '0') * 10 + (s[3] - '0');
        }
        if (mm > 59) {
            return 0;
        }
        int64_t secs = hh * 3600 + mm * 60;
        return east ? secs : -secs;
    }
    const char* word = nullptr;
    size_t n = date_word(&p, end, &word);
    for (const reader_zone_name& z : s_zone_names) {
        if (strlen(z.name) == n && mem_ieq(word, z.name, n)) {
            return int64_t{z.minutes} * 60;
        }
    }
    return 0;
}

// The time of a Date header text in seconds since 1970-01-01 UTC, or 0 when it gives none.
// Besides the current form this reads the older ones mail still carries: a two-digit year
// (00 to 49 in this century, 50 to 99 in the last) or a three-digit one (counted from 1900),
// zone names, no seconds, no day name or one without its comma, and comments and white
// space between any two parts. A field out of its range (day 32, hour 24) gives no time.
static int64_t date_to_time(const char* text) {
    const char* p = text;
    const char* end = text + strnlen(text, READER_DATE_TEXT_SIZE);
    const char* word = nullptr;
    date_skip_cfws(&p, end);
    if (date_word(&p, end, &word) > 0 && p < end && *p == ',') {
        p++;
        date_skip_cfws(&p, end);
    }
    int64_t day = 0;
    int64_t year = 0;
    int64_t hour = 0;
    int64_t minute = 0;
    int64_t second = 0;
    if (date_number(&p, end, 1, 2, &day) < 0) {
        return 0;
    }
    size_t mlen = date_word(&p, end, &word);
    int32_t mon = -1;
    for (int32_t k = 0; k < 12 && mlen >= 3; k++) {
        if (mem_ieq(word, s_months[k], 3)) {
            mon = k;
        }
    }
    int32_t ydigits = date_number(&p, end, 2, 9, &year);
    if (mon < 0 || ydigits < 0 || date_number(&p, end, 1, 2, &hour) < 0 || p >= end || *p != ':') {
        return 0;
    }
    p++;
    date_skip_cfws(&p, end);
    if (date_number(&p, end, 1, 2, &minute) < 0) {
        return 0;
    }
    if (p < end && *p == ':') {
        p++;
        date_skip_cfws(&p, end);
        if (date_number(&p, end, 1, 2, &second) < 0) {
            return 0;
        }
    }
    if (ydigits == 2) {
        year += year < 50 ? 2000 : 1900;
    } else if (ydigits == 3) {
        year += 1900;
    }
    // Second 60 is a leap second.
    if (day < 1 || day > days_in_month(year, mon) || hour > 23 || minute > 59 || second > 60) {
        return 0;
    }
    int64_t t = (days_from_civil(year, mon + 1) + day - 1) * READER_SECS_PER_DAY;
    t += hour * 3600 + minute * 60 + second;
    t -= date_zone(p, end);
    return t > 0 ? t : 0;
}

// ---- Accounts and mailbox directories

// Opens root/account/folder for listing. Neither the account directory nor the folder may
// be a symbolic link: a link would let the tree show mail from anywhere on the machine, or
// one account's mail as another's. Gives the directory stream, or null.
static DIR* open_mailbox_dir(const char* root, const char* account, const char* folder) {
    int rfd = open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rfd < 0) {
        return nullptr;
    }
    int afd = openat(rfd, account, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    (void)close(rfd);
    if (afd < 0) {
        return nullptr;
    }
    int ffd = openat(afd, folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    (void)close(afd);
    if (ffd < 0) {
        return nullptr;
    }
    DIR* d = fdopendir(ffd);
    if (d == nullptr) {
        (void)close(ffd);
    }
    return d;
}

// 1 when path, relative to dir_fd, is a directory and not a symbolic link.
static bool is_real_dir(int dir_fd, const char* path) {
    struct stat st;
    return fstatat(dir_fd, path, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// The accounts below root (directories holding "cur" or else "new"), at most
// READER_MAX_ACCOUNTS, in directory order. A name too long for its field is no account: a
// cut name would name another directory. Linked account directories and folders count as
// absent.
static int32_t get_accounts(const char* root, char names[][READER_ACCOUNT_SIZE]) {
    DIR* d = opendir(root);
    if (d == nullptr) {
        dll_report("Error: cannot open maildir '%s': %s\n", root, strerror(errno));
        return 0;
    }
    int dfd = dirfd(d);
    int32_t count = 0;
    const struct dirent* e;
    while (count < READER_MAX_ACCOUNTS && (e = readdir(d)) != nullptr) {
        if (e->d_name[0] == '.' || e->d_type == DT_LNK ||
            strlen(e->d_name) >= READER_ACCOUNT_SIZE || !is_real_dir(dfd, e->d_name)) {
            continue;
        }
        char sub[READER_PATH_SIZE];
        bool is_account =
            (reader_str_format(sub, sizeof sub, "%s/cur", e->d_name) == 0 &&
             is_real_dir(dfd, sub)) ||
            (reader_str_format(sub, sizeof sub, "%s/new", e->d_name) == 0 && is_real_dir(dfd, sub));
        if (is_account) {
            (void)reader_str_copy(names[count], READER_ACCOUNT_SIZE, e->d_name);
            count++;
        }
    }
    (void)closedir(d);
    return count;
}

// Entries that are certainly not message files.
static bool dirent_not_message(const struct dirent* e) {
    return e->d_type == DT_DIR || e->d_type == DT_FIFO || e->d_type == DT_SOCK ||
           e->d_type == DT_CHR || e->d_type == DT_BLK || e->d_type == DT_LNK;
}

// Adds the entries of root/name/folder to the summary.
static void account_add_folder(const char* root, reader_account* a, const char* folder,
                               bool is_new) {
    DIR* d = open_mailbox_dir(root, a->name, folder);
    if (d == nullptr) {
        return;
    }
    int dfd = dirfd(d);
    const struct dirent* e;
    while ((e = readdir(d)) != nullptr) {
        if (e->d_name[0] == '.' || dirent_not_message(e)) {
            continue;
        }
        struct stat st;
        bool have_status = fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
        if (have_status && !S_ISREG(st.st_mode)) {
            continue;
        }
        a->total++;
        if (is_new) {
            a->unread++;
        }
        if (have_status) {
            a->size += static_cast<int64_t>(st.st_size);
            if (static_cast<int64_t>(st.st_mtime) > a->last_date) {
                a->last_date = static_cast<int64_t>(st.st_mtime);
            }
        }
    }
    (void)closedir(d);
}

static int32_t cmd_accounts(reader_work* w, const char* root) {
    int32_t n = get_accounts(root, w->accounts);
    if (n == 0) {
        (void)dll_printf("[]\n");
        return 0;
    }
    reader_account* list = w->summaries;
    for (int32_t i = 0; i < n; i++) {
        memset(&list[i], 0, sizeof list[i]);
        (void)reader_str_copy(list[i].name, sizeof list[i].name, w->accounts[i]);
        account_add_folder(root, &list[i], "cur", false);
        account_add_folder(root, &list[i], "new", true);
    }
    // An exchange sort, largest total first: accounts with equal totals that are never
    // exchanged keep the order in which they were found.
    for (int32_t i = 0; i + 1 < n; i++) {
        for (int32_t j = i + 1; j < n; j++) {
            if (list[j].total > list[i].total) {
                reader_account tmp = list[i];
                list[i] = list[j];
                list[j] = tmp;
            }
        }
    }
    (void)dll_printf("[\n");
    for (int32_t i = 0; i < n; i++) {
        char name[READER_ESC_ACCOUNT_SIZE];
        char last[READER_TIME_TEXT_SIZE];
        json_escape(list[i].name, name, sizeof name);
        format_iso8601(list[i].last_date, last, sizeof last);
        (void)dll_printf("  {\"account\":\"%s\",\"total\":%d,\"unread\":%d,\"size\":%" PRId64
                         ",\"last_date\":\"%s\"}%s\n",
                         name, list[i].total, list[i].unread, list[i].size, last,
                         i + 1 < n ? "," : "");
    }
    (void)dll_printf("]\n");
    return 0;
}

// ---- Message list: the newest records of a scan

// The list keeps only the records an answer can show: a heap of at most limit records with
// the oldest on top, so a scan of any number of messages holds limit + 1 records. Slot
// g_emails[i] holds a record; g_heap lists the slots in the heap; one more slot (spare)
// receives the record being read, and changes place with the heap's top when it is newer.

// Newest first; equal times by path bytes, so answers do not depend on directory order.
static int cmp_email_by_date_desc(const reader_email* x, const reader_email* y) {
    if (x->timestamp != y->timestamp) {
        return x->timestamp > y->timestamp ? -1 : 1;
    }
    return strcmp(x->path, y->path);
}

static int cmp_slots(const void* a, const void* b) {
    return cmp_email_by_date_desc(&g_emails[*static_cast<const int32_t*>(a)],
                                  &g_emails[*static_cast<const int32_t*>(b)]);
}

// Makes slot index usable (0, or -1: out of memory, the list keeps its storage). The
// storage doubles and never passes limit + 1 records.
static int32_t list_grow(int32_t index, int32_t limit) {
    if (index < g_email_cap) {
        return 0;
    }
    int64_t most = int64_t{limit} + 1;
    int64_t cap = g_email_cap == 0 ? READER_LIST_FIRST_RECORDS : 2 * int64_t{g_email_cap};
    while (cap <= index) {
        cap *= 2;
    }
    if (cap > most) {
        cap = most;
    }
    int32_t* heap = static_cast<int32_t*>(realloc(g_heap, static_cast<size_t>(cap) * sizeof *heap));
    if (heap == nullptr) {
        return -1;
    }
    g_heap = heap;
    reader_email* grown = static_cast<reader_email*>(
        realloc(g_emails, static_cast<size_t>(cap) * sizeof(reader_email)));
    if (grown == nullptr) {
        return -1;
    }
    g_emails = grown;
    g_email_cap = static_cast<int32_t>(cap);
    return 0;
}

// 1 when the record in slot a is older than the one in slot b (it leaves the heap first).
static bool slot_older(int32_t a, int32_t b) {
    return cmp_email_by_date_desc(&g_emails[a], &g_emails[b]) > 0;
}

static void heap_sift_up(int32_t at) {
    while (at > 0) {
        int32_t parent = (at - 1) / 2;
        if (!slot_older(g_heap[at], g_heap[parent])) {
            break;
        }
        int32_t tmp = g_heap[at];
        g_heap[at] = g_heap[parent];
        g_heap[parent] = tmp;
        at = parent;
    }
}

static void heap_sift_down(int32_t at) {
    for (;;) {
        int32_t oldest = at;
        int32_t l = 2 * at + 1;
        int32_t r = l + 1;
        if (l < g_email_count && slot_older(g_heap[l], g_heap[oldest])) {
            oldest = l;
        }
        if (r < g_email_count && slot_older(g_heap[r], g_heap[oldest])) {
            oldest = r;
        }
        if (oldest == at) {
            return;
        }
        int32_t tmp = g_heap[at];
        g_heap[at] = g_heap[oldest];
        g_heap[oldest] = tmp;
        at = oldest;
    }
}

// One scan over the folders of a request and what it keeps.
struct reader_scan {
    int32_t limit;     // records kept, 1 to READER_LIST_MAX_RECORDS
    int32_t scanned;   // messages counted; a scan stops at READER_LIST_MAX_RECORDS
    int32_t spare;     // the slot the next record is read into
    const char* query; // search text, or null for a listing
    bool search_body;
};

// 1 when the record in the spare slot would enter the heap.
static bool scan_would_keep(const reader_scan* s) {
    return g_email_count < s->limit || slot_older(g_heap[0], s->spare);
}

// Puts the spare record into the heap (it must be wanted: scan_would_keep); the record it
// pushes out becomes the spare slot.
static void scan_keep(reader_scan* s) {
    if (g_email_count < s->limit) {
        g_heap[g_email_count] = s->spare;
        g_email_count++;
        heap_sift_up(g_email_count - 1);
        // Until the heap is full it holds slots 0 to count - 1.
        s->spare = g_email_count;
        return;
    }
    int32_t out = g_heap[0];
    g_heap[0] = s->spare;
    s->spare = out;
    heap_sift_down(0);
}

// A message in "cur" is unread unless its info part (":2," or the server's ";2,") is
// followed somewhere by the seen flag S; a name without an info part is unread.
static int32_t cur_name_unread(const char* name) {
    const char* info = strstr(name, ":2,");
    if (info == nullptr) {
        info = strstr(name, ";2,");
    }
    if (info == nullptr) {
        return 1;
    }
    return strchr(info + 3, 'S') == nullptr ? 1 : 0;
}

// The work area's body buffer (READER_BODY_CHARS + 1 bytes), allocated at its first use;
// null when it cannot be had.
static char* work_body(reader_work* w) {
    if (w->body == nullptr) {
        w->body = static_cast<char*>(malloc(READER_BODY_CHARS + 1));
    }
    return w->body;
}

// Parses the header block [text, text + n) into r: with names From, To and Subject, with
// date the Date text, which also gives the record's time.
static void record_parse(reader_work* w, reader_email* r, const char* text, size_t n, bool names,
                         bool date) {
    char date_text[READER_DATE_TEXT_SIZE];
    reader_headers h = {};
    if (names) {
        h.from = r->from;
        h.from_size = sizeof r->from;
        h.to = r->to;
        h.to_size = sizeof r->to;
        h.subject = r->subject;
        h.subject_size = sizeof r->subject;
    }
    if (date) {
        h.date = date_text;
        h.date_size = sizeof date_text;
    }
    parse_headers(w, text, n, &h, nullptr);
    if (date && date_text[0] != '\0') {
        (void)reader_str_copy(r->date, sizeof r->date, date_text);
        int64_t t = date_to_time(date_text);
        if (t > 0) {
            r->timestamp = t;
        }
    }
}

// Takes the size of the file being read, and its modification time when no Date gave r a
// time, from its status. Gives 0, or -1 when it is no regular file (then no message).
static int32_t record_status(reader_email* r, reader_text_in* in) {
    struct stat st;
    if (fstat(in->fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        return -1;
    }
    r->size = static_cast<int64_t>(st.st_size);
    if (r->timestamp == 0) {
        r->timestamp = static_cast<int64_t>(st.st_mtime);
    }
    in->file_size = r->size;
    return 0;
}

// Fills the header fields and the time of r from the file being read (its header block is
// read into the work area's body buffer). A listing decodes From, To and Subject only for
// a record its answer can still show, as the time alone decides that. The file's status
// is asked here only when no Date gave a time (*have_status tells whether it was). Gives
// 0, or -1 when the file turned out to be no regular file.
static int32_t record_read_headers(reader_work* w, const reader_scan* s, reader_email* r,
                                   reader_text_in* in, bool* have_status) {
    char* buf = work_body(w);
    if (buf == nullptr) {
        return 0;
    }
    text_in_fill(in, buf, READER_HEAD_CHARS, true);
    size_t n = text_in_view(in, buf);
    bool listing = s->query == nullptr;
    record_parse(w, r, buf, n, !listing, true);
    if (r->timestamp == 0 && !*have_status) {
        if (record_status(r, in) != 0) {
            return -1;
        }
        *have_status = true;
    }
    if (listing && scan_would_keep(s)) {
        record_parse(w, r, buf, n, true, false);
    }
    return 0;
}

// 1 when the plain-text body of the file being read holds query; the file is read on
// from where the header read stopped.
static bool body_matches(reader_work* w, reader_text_in* in, const char* query) {
    char* buf = work_body(w);
    if (buf == nullptr) {
        return false;
    }
    text_in_fill(in, buf, READER_BODY_CHARS, false);
    size_t n = text_in_view(in, buf);
    reader_body body;
    extract_body_text(w, buf, n, query, &body);
    bool hit = body.text != nullptr && tw_strcasestr(body.text, query) != nullptr;
    release_body(&body);
    return hit;
}

// Whether a search keeps the record in the spare slot (in: its file being read, or null).
// The header fields come first; the body is read only when the record could still enter
// the answer.
static bool scan_matches(reader_work* w, const reader_scan* s, const reader_email* r,
                         reader_text_in* in) {
    if (s->query == nullptr) {
        return true;
    }
    if (tw_strcasestr(r->subject, s->query) != nullptr ||
        tw_strcasestr(r->from, s->query) != nullptr || tw_strcasestr(r->to, s->query) != nullptr ||
        tw_strcasestr(r->account, s->query) != nullptr) {
        return true;
    }
    return s->search_body && in != nullptr && scan_would_keep(s) && body_matches(w, in, s->query);
}

// Reads the entry name of the folder (open as dfd, path dir; fd: the entry opened with
// open_message_fd, or -1; it is closed here; is_regular: the directory names it a regular
// file) into the spare slot. Gives 1 when it is a message, 0 when it is none (a link, a
// directory, a name too long). The status of a file the directory calls regular is asked
// only when its record needs it (no Date, or kept), which saves a call on most files.
static int32_t scan_entry(reader_work* w, reader_scan* s, int dfd, const char* dir,
                          const char* account, const char* folder, const char* name, int fd,
                          bool is_regular) {
    // Every field is set below; zeroing the whole record (4 KB) would cost more than
    // reading the file.
    reader_email* r = &g_emails[s->spare];
    r->from[0] = '\0';
    r->to[0] = '\0';
    r->subject[0] = '\0';
    r->date[0] = '\0';
    r->timestamp = 0;
    r->size = 0;
    if (reader_str_format(r->path, sizeof r->path, "%s/%s", dir, name) != 0) {
        if (fd >= 0) {
            (void)close(fd);
        }
        return 0;
    }
    (void)reader_str_copy(r->account, sizeof r->account, account);
    (void)reader_str_copy(r->folder, sizeof r->folder, folder);
    (void)reader_str_copy(r->filename, sizeof r->filename, name);
    r->unread = strcmp(folder, "new") == 0 ? 1 : cur_name_unread(name);
    reader_text_in in;
    bool have_status = false;
    if (fd >= 0) {
        text_in_start(&in, fd, -1);
        in.probe = true;
        if (!is_regular) {
            if (record_status(r, &in) != 0) {
                (void)close(fd);
                fd = -1;
            }
            have_status = true;
        }
    }
    if (fd >= 0) {
        if (record_read_headers(w, s, r, &in, &have_status) != 0) {
            (void)close(fd);
            return 0;
        }
        if (in.missed) {
            w->batch.missed = true;
        }
    } else {
        struct stat st;
        if (fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            // Present but unreadable: listed with the time and size found. Links and other
            // non-files are no messages.
            if (!S_ISREG(st.st_mode)) {
                return 0;
            }
            r->size = static_cast<int64_t>(st.st_size);
            r->timestamp = static_cast<int64_t>(st.st_mtime);
        }
    }
    s->scanned++;
    if (scan_matches(w, s, r, fd >= 0 ? &in : nullptr) && scan_would_keep(s) &&
        (fd < 0 || have_status || record_status(r, &in) == 0)) {
        scan_keep(s);
    }
    if (fd >= 0) {
        (void)close(fd);
    }
    return 1;
}

// Asks the kernel to fetch the first page of the batch's files from index from on in the
// background: on a cold cache the disk then serves many reads at once instead of one
// after the other.
static void scan_advise(const reader_batch* b, int32_t from) {
    for (int32_t i = from; i < b->count; i++) {
        if (b->fd[i] >= 0) {
            (void)posix_fadvise(b->fd[i], 0, READER_HEAD_CHARS, POSIX_FADV_WILLNEED);
        }
    }
}

// Reads the next entries of the folder that may be messages into the batch and opens
// each. When a read of the batch before had to wait for the disk, the folder is taken to
// be cold and the new files are announced at once; a warm folder saves those calls.
// Gives the number read.
static int32_t scan_fill_batch(reader_batch* b, DIR* d, int dfd) {
    b->count = 0;
    const struct dirent* e;
    while (b->count < READER_SCAN_BATCH && (e = readdir(d)) != nullptr) {
        if (e->d_name[0] == '.' || dirent_not_message(e) ||
            reader_str_copy(b->name[b->count], sizeof b->name[0], e->d_name) != 0) {
            continue;
        }
        b->is_regular[b->count] = e->d_type == DT_REG;
        b->fd[b->count++] = open_message_fd(dfd, e->d_name);
    }
    b->advised = b->missed;
    b->missed = false;
    if (b->advised) {
        scan_advise(b, 0);
    }
    return b->count;
}

// Offers the messages of root/account/folder to the list, in directory order. -1 ends the
// request (out of memory); a folder that cannot be listed adds nothing.
static int32_t scan_folder(reader_work* w, reader_scan* s, const char* root, const char* account,
                           const char* folder) {
    char dir[READER_PATH_SIZE];
    if (reader_str_format(dir, sizeof dir, "%s/%s/%s", root, account, folder) != 0) {
        return 0;
    }
    DIR* d = open_mailbox_dir(root, account, folder);
    if (d == nullptr) {
        return 0;
    }
    int dfd = dirfd(d);
    reader_batch* b = &w->batch;
    b->missed = false;
    int32_t rc = 0;
    bool full = false;
    while (!full && rc == 0 && scan_fill_batch(b, d, dfd) > 0) {
        for (int32_t i = 0; i < b->count; i++) {
            int fd = b->fd[i];
            b->fd[i] = -1;
            if (full || rc != 0 || s->scanned >= READER_LIST_MAX_RECORDS) {
                full = true;
            } else if (list_grow(s->spare, s->limit) != 0) {
                rc = dll_exit("Error: out of memory\n");
            } else {
                (void)scan_entry(w, s, dfd, dir, account, folder, b->name[i], fd, b->is_regular[i]);
                if (b->missed && !b->advised) {
                    scan_advise(b, i + 1);
                    b->advised = true;
                }
                continue;
            }
            if (fd >= 0) {
                (void)close(fd);
            }
        }
    }
    (void)closedir(d);
    return rc;
}

// Scans "cur" (unless new_only) and "new" of one account or of all, keeping the newest
// s->limit records that match; on return g_heap[0, g_email_count) is sorted newest first.
// -1 ends the request.
static int32_t collect_messages(reader_work* w, reader_scan* s, const char* root,
                                const char* account, bool new_only) {
    if (s->limit > READER_LIST_MAX_RECORDS) {
        s->limit = READER_LIST_MAX_RECORDS;
    }
    s->scanned = 0;
    s->spare = 0;
    g_email_count = 0;
    int32_t n = 0;
    if (account != nullptr) {
        // A name that is not one safe path component names no account: no path is built.
        if (!host_name_ok(account, READER_ACCOUNT_SIZE)) {
            return 0;
        }
        (void)reader_str_copy(w->accounts[0], READER_ACCOUNT_SIZE, account);
        n = 1;
    } else {
        n = get_accounts(root, w->accounts);
    }
    for (int32_t i = 0; i < n; i++) {
        if (!new_only && scan_folder(w, s, root, w->accounts[i], "cur") != 0) {
            return -1;
        }
        if (scan_folder(w, s, root, w->accounts[i], "new") != 0) {
            return -1;
        }
    }
    if (g_email_count > 1) {
        qsort(g_heap, static_cast<size_t>(g_email_count), sizeof g_heap[0], cmp_slots);
    }
    return 0;
}

// One record line of a list answer; unread_const writes the literal true of the unread
// answer.
static void write_record_line(const reader_email* r, bool unread_const, bool last) {
    char account[READER_ESC_ACCOUNT_SIZE];
    char file[READER_ESC_FIELD_SIZE];
    char from[READER_ESC_FIELD_SIZE];
    char to[READER_ESC_FIELD_SIZE];
    char subject[READER_ESC_SUBJECT_SIZE];
    char date[READER_TIME_TEXT_SIZE];
    json_escape(r->account, account, sizeof account);
    json_escape(r->filename, file, sizeof file);
    json_escape(r->from, from, sizeof from);
    json_escape(r->to, to, sizeof to);
    json_escape(r->subject, subject, sizeof subject);
    format_iso8601(r->timestamp, date, sizeof date);
    if (unread_const) {
        (void)dll_printf("  {\"account\":\"%s\",\"file\":\"%s\",\"folder\":\"%s\",\"from\":\"%s\","
                         "\"to\":\"%s\",\"subject\":\"%s\",\"date\":\"%s\",\"unread\":true,"
                         "\"size\":%" PRId64 "}%s\n",
                         account, file, r->folder, from, to, subject, date, r->size,
                         last ? "" : ",");
        return;
    }
    (void)dll_printf("  {\"account\":\"%s\",\"file\":\"%s\",\"folder\":\"%s\",\"from\":\"%s\","
                     "\"to\":\"%s\",\"subject\":\"%s\",\"date\":\"%s\",\"unread\":%s,"
                     "\"size\":%" PRId64 "}%s\n",
                     account, file, r->folder, from, to, subject, date,
                     r->unread != 0 ? "true" : "false", r->size, last ? "" : ",");
}

// Writes the kept records, newest first, as a list answer.
static void write_records(bool unread_const) {
    (void)dll_printf("[\n");
    for (int32_t i = 0; i < g_email_count; i++) {
        write_record_line(&g_emails[g_heap[i]], unread_const, i + 1 == g_email_count);
    }
    (void)dll_printf("]\n");
}

static int32_t cmd_list(reader_work* w, const char* root, const char* account, int32_t limit) {
    reader_scan s = {limit, 0, 0, nullptr, false};
    if (collect_messages(w, &s, root, account, false) != 0) {
        return -1;
    }
    write_records(false);
    return 0;
}

static int32_t cmd_unread(reader_work* w, const char* root, const char* account, int32_t limit) {
    reader_scan s = {limit, 0, 0, nullptr, false};
    if (collect_messages(w, &s, root, account, true) != 0) {
        return -1;
    }
    write_records(true);
    return 0;
}

// The newest limit matches: the same records, in the same order, as visiting the whole
// sorted list and stopping at the limit-th match.
static int32_t cmd_search(reader_work* w, const char* root, const char* account, const char* query,
                          bool search_body, int32_t limit) {
    reader_scan s = {limit, 0, 0, query, search_body};
    if (collect_messages(w, &s, root, account, false) != 0) {
        return -1;
    }
    write_records(false);
    return 0;
}

// ---- Reading one message

// Opens the account's message file name in "cur", else "new", without following a link
// anywhere below the root; path receives its full name. Gives the descriptor (st filled),
// -1 when there is no such file, or -2 when it exists but cannot be opened (errno set).
static int locate_message(const char* root, const char* account, const char* name, char* path,
                          size_t path_size, struct stat* st) {
    if (!host_name_ok(account, READER_ACCOUNT_SIZE) || !host_name_ok(name, READER_FILENAME_SIZE)) {
        return -1;
    }
    static const char* const s_folders[] = {"cur", "new"};
    for (const char* folder : s_folders) {
        if (reader_str_format(path, path_size, "%s/%s/%s/%s", root, account, folder, name) != 0) {
            continue;
        }
        DIR* d = open_mailbox_dir(root, account, folder);
        if (d == nullptr) {
            continue;
        }
        int dfd = dirfd(d);
        int fd = -1;
        if (fstatat(dfd, name, st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st->st_mode)) {
            fd = open_message(dfd, name, st);
            if (fd < 0) {
                fd = -2;
            }
        }
        int saved = errno;
        (void)closedir(d);
        errno = saved;
        if (fd != -1) {
            return fd;
        }
    }
    return -1;
}

// Writes the links array of the read answer.
static void write_links(const reader_links* links) {
    (void)dll_printf("\"links\":[");
    for (int32_t i = 0; i < links->count; i++) {
        char esc[READER_ESC_LINK_SIZE];
        json_escape(links->link[i], esc, sizeof esc);
        (void)dll_printf("\"%s\"%s", esc, i + 1 < links->count ? "," : "");
    }
    (void)dll_printf("]");
}

// One entry of the "attachments" array; index 1 opens the array's first entry.
static void list_attachment(const reader_attachment* a, int32_t index) {
    size_t size = a->len;
    if (contains_ci(a->encoding, "base64")) {
        size = base64_decoded_len(a->body, a->len);
    } else if (contains_ci(a->encoding, "quoted-printable")) {
        char* data = decode_transfer(a->body, a->len, a->encoding, &size);
        free(data);
        if (data == nullptr) {
            size = 0;
        }
    }
    char name[READER_ESC_ATTACH_NAME_SIZE];
    char type[2 * READER_MEDIA_TYPE_SIZE];
    json_escape(a->filename, name, sizeof name);
    json_escape(a->type, type, sizeof type);
    (void)dll_printf("%s{\"index\":%d,\"filename\":\"%s\",\"content_type\":\"%s\",\"size\":%zu,"
                     "\"inline\":%s}",
                     index > 1 ? "," : "", index, name, type, size,
                     a->is_inline ? "true" : "false");
}

// Writes the read answer from the parsed headers, the bodies and the message as stored
// (raw, raw_len; null when it could not be read: no attachments are listed).
static int32_t write_read_answer(reader_work* w, const reader_headers* h, const reader_body* body,
                                 const char* raw, size_t raw_len) {
    reader_links* links = static_cast<reader_links*>(malloc(sizeof(reader_links)));
    if (links == nullptr) {
        return dll_exit("Error: out of memory\n");
    }
    links->count = 0;
    if (body->html != nullptr) {
        links_from_html(links, body->html);
    }
    if (body->text != nullptr && body->text[0] != '\0') {
        links_from_text(links, body->text);
    }
    char from[READER_ESC_FIELD_SIZE];
    char to[READER_ESC_FIELD_SIZE];
    char subject[READER_ESC_SUBJECT_SIZE];
    char date[READER_ESC_DATE_SIZE];
    json_escape(h->from, from, sizeof from);
    json_escape(h->to, to, sizeof to);
    json_escape(h->subject, subject, sizeof subject);
    json_escape(h->date, date, sizeof date);
    (void)dll_printf(
        "{\"from\":\"%s\",\"to\":\"%s\",\"subject\":\"%s\",\"date\":\"%s\",\"body\":\"", from, to,
        subject, date);
    (void)dll_append_escaped(body->text != nullptr ? body->text : "");
    if (body->html != nullptr) {
        (void)dll_printf("\",\"body_html\":\"");
        (void)dll_append_escaped(body->html);
        (void)dll_printf("\",");
    } else {
        (void)dll_printf("\",\"body_html\":null,");
    }
    write_links(links);
    free(links);
    (void)dll_printf(",\"attachments\":[");
    if (raw != nullptr) {
        walk_message(w, reader_walk_mode::LIST, 0, raw, raw_len);
    }
    (void)dll_printf("]}\n");
    return 0;
}

// Opens the message file name of the account for a read, or ends the request (*st zeroed).
static int open_for_read(const char* root, const char* account, const char* name, struct stat* st) {
    memset(st, 0, sizeof *st);
    if (account == nullptr) {
        return dll_exit("Error: --account required for read command\n");
    }
    char path[READER_PATH_SIZE];
    int fd = locate_message(root, account, name, path, sizeof path, st);
    if (fd == -1) {
        return dll_exit("Error: email file not found: %s\n", name);
    }
    if (fd < 0) {
        return dll_exit("Error: cannot open %s: %s\n", path, strerror(errno));
    }
    return fd;
}

static int32_t cmd_read_file(reader_work* w, const char* root, const char* account,
                             const char* name) {
    struct stat st;
    int fd = open_for_read(root, account, name, &st);
    if (fd < 0) {
        return -1;
    }
    char from[READER_FROM_SIZE];
    char to[READER_TO_SIZE];
    char subject[READER_SUBJECT_SIZE];
    char date[READER_DATE_TEXT_SIZE];
    reader_headers h = {};
    h.from = from;
    h.from_size = sizeof from;
    h.to = to;
    h.to_size = sizeof to;
    h.subject = subject;
    h.subject_size = sizeof subject;
    h.date = date;
    h.date_size = sizeof date;
    size_t n = read_text(fd, w->head, READER_HEAD_CHARS, static_cast<int64_t>(st.st_size));
    parse_headers(w, w->head, n, &h, nullptr);
    // The body comes from the same open file, read again from its start.
    reader_body body = {nullptr, nullptr};
    if (lseek(fd, 0, SEEK_SET) == 0) {
        char* buf = work_body(w);
        if (buf != nullptr) {
            size_t blen = read_text(fd, buf, READER_BODY_CHARS, static_cast<int64_t>(st.st_size));
            extract_body_text(w, buf, blen, nullptr, &body);
        }
    }
    size_t raw_len = 0;
    char* raw = read_raw_file(fd, static_cast<int64_t>(st.st_size), &raw_len);
    (void)close(fd);
    int32_t rc = write_read_answer(w, &h, &body, raw, raw_len);
    free(raw);
    release_body(&body);
    return rc;
}

// Appends the Base64 form (standard alphabet, no line breaks) of [src, src + len) to the
// answer. -1 when the answer cannot grow.
static int32_t dll_append_base64(const unsigned char* src, size_t len) {
    static const char s_b64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    uint64_t need = (static_cast<uint64_t>(len) + 2) / 3 * 4;
    if (dll_reserve(need) != 0) {
        return -1;
    }
    char* out = g_dll_buf + g_dll_len;
    size_t i = 0;
    for (; i + 3 <= len; i += 3) {
        uint32_t v = (uint32_t{src[i]} << 16) | (uint32_t{src[i + 1]} << 8) | src[i + 2];
        *out++ = s_b64[(v >> 18) & 63];
        *out++ = s_b64[(v >> 12) & 63];
        *out++ = s_b64[(v >> 6) & 63];
        *out++ = s_b64[v & 63];
    }
    if (i < len) {
        uint32_t v = uint32_t{src[i]} << 16;
        if (i + 1 < len) {
            v |= uint32_t{src[i + 1]} << 8;
        }
        *out++ = s_b64[(v >> 18) & 63];
        *out++ = s_b64[(v >> 12) & 63];
        *out++ = i + 1 < len ? s_b64[(v >> 6) & 63] : '=';
        *out++ = '=';
    }
    *out = '\0';
    g_dll_len += need;
    return 0;
}

static int32_t cmd_attachment(reader_work* w, const char* root, const char* account,
                              const char* name, int32_t index) {
    struct stat st;
    int fd = open_for_read(root, account, name, &st);
    if (fd < 0) {
        return -1;
    }
    size_t raw_len = 0;
    char* raw = read_raw_file(fd, static_cast<int64_t>(st.st_size), &raw_len);
    (void)close(fd);
    if (raw == nullptr) {
        return dll_exit("Error: out of memory\n");
    }
    walk_message(w, reader_walk_mode::FETCH, index, raw, raw_len);
    const reader_walk* walk = &w->walk;
    if (!walk->have_hit) {
        free(raw);
        return dll_exit("Error: attachment %d out of range (1-%d)\n", index, walk->attachments);
    }
    const reader_attachment* a = &walk->hit;
    size_t size = 0;
    char* data = decode_transfer(a->body, a->len, a->encoding, &size);
    if (data == nullptr) {
        free(raw);
        return dll_exit("Error: out of memory\n");
    }
    char fname[READER_ESC_ATTACH_NAME_SIZE];
    char type[2 * READER_MEDIA_TYPE_SIZE];
    json_escape(a->filename, fname, sizeof fname);
    json_escape(a->type, type, sizeof type);
    (void)dll_printf("{\"filename\":\"%s\",\"content_type\":\"%s\",\"size\":%zu,\"data\":\"", fname,
                     type, size);
    int32_t rc = dll_append_base64(reinterpret_cast<const unsigned char*>(data), size);
    free(data);
    free(raw);
    if (rc != 0) {
        return dll_exit("Error: out of memory\n");
    }
    (void)dll_printf("\"}\n");
    return 0;
}

static int32_t cmd_read_index(reader_work* w, const char* root, const char* account,
                              int32_t index) {
    // The index-th newest is the oldest of the newest index records.
    reader_scan s = {index, 0, 0, nullptr, false};
    if (collect_messages(w, &s, root, account, false) != 0) {
        return -1;
    }
    if (index > s.scanned) {
        return dll_exit("Error: index %d out of range (1-%d)\n", index, s.scanned);
    }
    char name[READER_FILENAME_SIZE];
    (void)reader_str_copy(name, sizeof name, g_emails[g_heap[g_email_count - 1]].filename);
    return cmd_read_file(w, root, account, name);
}

// ---- Request frame

// Starts a request: checks the mail root (its error object is then the answer), empties the
// answer and the list, and makes sure the scratch memory exists. Gives the work area, or null
// when the request is already answered.
static reader_work* dll_begin(const char* root, bool* failed) {
    *failed = false;
    if (dll_check_maildir(root) != 0) {
        return nullptr;
    }
    dll_reset();
    g_email_count = 0;
    if (g_work == nullptr) {
        g_work = static_cast<reader_work*>(calloc(1, sizeof(reader_work)));
        if (g_work == nullptr) {
            (void)dll_exit("Error: out of memory\n");
            *failed = true;
            return nullptr;
        }
    }
    return g_work;
}

// The answer of a request ended by a failure: nothing written before survives.
static const char* dll_failed(void) {
    if (g_work != nullptr) {
        converters_release(&g_work->convs);
    }
    dll_reset();
    (void)dll_printf("{\"error\":\"operation failed\"}");
    return g_dll_buf;
}

// The answer of a finished request; fallback when no buffer could be had at all.
static const char* dll_answer(int32_t rc, const char* fallback) {
    if (rc != 0) {
        return dll_failed();
    }
    if (g_work != nullptr) {
        converters_release(&g_work->convs);
    }
    return g_dll_buf != nullptr ? g_dll_buf : fallback;
}

// Starts a request that names a message file as dll_begin does; without a file name the
// answer is {"error":"filename required"}. Gives the work area, or null with *early set to
// the answer already made.
static reader_work* dll_begin_file(const char* root, const char* filename, const char** early) {
    bool failed = false;
    reader_work* w = dll_begin(root, &failed);
    if (w == nullptr) {
        *early = failed ? dll_failed() : g_dll_buf;
        return nullptr;
    }
    if (filename == nullptr || filename[0] == '\0') {
        (void)dll_printf("{\"error\":\"filename required\"}");
        *early = g_dll_buf;
        return nullptr;
    }
    return w;
}

static const char* none_if_empty(const char* s) {
    return (s == nullptr || s[0] == '\0') ? nullptr : s;
}

static int32_t limit_or_default(int32_t limit) {
    return limit > 0 ? limit : READER_DEFAULT_LIMIT;
}

// ---- Exported functions

const char* mail_reader_accounts(const char* maildir) {
    bool failed = false;
    reader_work* w = dll_begin(maildir, &failed);
    if (w == nullptr) {
        return failed ? dll_failed() : g_dll_buf;
    }
    return dll_answer(cmd_accounts(w, maildir), "[]");
}

const char* mail_reader_list(const char* maildir, const char* account, int32_t limit) {
    bool failed = false;
    reader_work* w = dll_begin(maildir, &failed);
    if (w == nullptr) {
        return failed ? dll_failed() : g_dll_buf;
    }
    return dll_answer(cmd_list(w, maildir, none_if_empty(account), limit_or_default(limit)), "[]");
}

const char* mail_reader_unread(const char* maildir, const char* account, int32_t limit) {
    bool failed = false;
    reader_work* w = dll_begin(maildir, &failed);
    if (w == nullptr) {
        return failed ? dll_failed() : g_dll_buf;
    }
    return dll_answer(cmd_unread(w, maildir, none_if_empty(account), limit_or_default(limit)),
                      "[]");
}

const char* mail_reader_search(const char* maildir, const char* account, const char* query,
                               int32_t search_body, int32_t limit) {
    bool failed = false;
    reader_work* w = dll_begin(maildir, &failed);
    if (w == nullptr) {
        return failed ? dll_failed() : g_dll_buf;
    }
    if (query == nullptr || query[0] == '\0') {
        (void)dll_printf("{\"error\":\"query required\"}");
        return g_dll_buf;
    }
    return dll_answer(cmd_search(w, maildir, none_if_empty(account), query, search_body != 0,
                                 limit_or_default(limit)),
                      "[]");
}

const char* mail_reader_read(const char* maildir, const char* account, int32_t index) {
    bool failed = false;
    reader_work* w = dll_begin(maildir, &failed);
    if (w == nullptr) {
        return failed ? dll_failed() : g_dll_buf;
    }
    if (none_if_empty(account) == nullptr) {
        (void)dll_exit("Error: --account required for read by index\n");
        return dll_failed();
    }
    return dll_answer(cmd_read_index(w, maildir, account, index > 0 ? index : 1), "{}");
}

const char* mail_reader_read_file(const char* maildir, const char* account, const char* filename) {
    const char* early = nullptr;
    reader_work* w = dll_begin_file(maildir, filename, &early);
    if (w == nullptr) {
        return early;
    }
    return dll_answer(cmd_read_file(w, maildir, none_if_empty(account), filename), "{}");
}

const char* mail_reader_attachment(const char* maildir, const char* account, const char* filename,
                                   int32_t index) {
    const char* early = nullptr;
    reader_work* w = dll_begin_file(maildir, filename, &early);
    if (w == nullptr) {
        return early;
    }
    return dll_answer(cmd_attachment(w, maildir, none_if_empty(account), filename, index), "{}");
}

void mail_reader_set_error_handler(mail_reader_error_fn fn, void* ctx) {
    g_error_fn = fn;
    g_error_ctx = fn != nullptr ? ctx : nullptr;
}

void mail_reader_cleanup(void) {
    free(g_emails);
    g_emails = nullptr;
    g_email_count = 0;
    g_email_cap = 0;
    free(g_heap);
    g_heap = nullptr;
    if (g_work != nullptr) {
        converters_release(&g_work->convs);
        free(g_work->body);
        free(g_work);
        g_work = nullptr;
    }
    free(g_dll_buf);
    g_dll_buf = nullptr;
    g_dll_len = 0;
    g_dll_cap = 0;
}

// Delivery filters. The rule file is read line by line into one fixed buffer and each rule
// is tested as soon as it is parsed, so a rule after the first match is never even read.
// All working storage is on the stack; nothing is allocated.
#include "twmail_filter_internal.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "libtwutil/tw_log.h"
#include "libtwutil/tw_platform.h"
#include "libtwutil/tw_sys.h"

static int32_t is_ws(char c) {
    return (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') ? 1 : 0;
}

static int32_t is_blank(char c) {
    return (c == ' ' || c == '\t') ? 1 : 0;
}

static const char* skip_ws(const char* p) {
    while (is_ws(*p)) {
        p++;
    }
    return p;
}

// The text after word when p starts with it in any ASCII case, else null.
static const char* match_word(const char* p, const char* word) {
    size_t n = strlen(word);
    return tw_ascii_ncasecmp(p, word, n) == 0 ? p + n : nullptr;
}

// Reads the double-quoted TEXT at p into the rule. The text after the closing quote, or
// null when the quotes are missing or TEXT is empty or too long (there is no escape).
static const char* parse_pattern(const char* p, twmail_filter_rule* rule) {
    if (*p != '"') {
        return nullptr;
    }
    const char* start = ++p;
    while (*p != '\0' && *p != '"') {
        p++;
    }
    size_t len = static_cast<size_t>(p - start);
    if (*p != '"' || len == 0 || len >= sizeof rule->pattern) {
        return nullptr;
    }
    (void)tw_str_copy_n(rule->pattern, sizeof rule->pattern, start, len);
    return p + 1;
}

// Reads "discard" or "folder:FOLDER" at p. 0, or -1.
static int32_t parse_action(const char* p, twmail_filter_rule* rule) {
    if (match_word(p, "discard") != nullptr) {
        // Whatever follows ("discarded", a comment) does not change the action.
        rule->action = TWMAIL_FILTER_DISCARD;
        return 0;
    }
    p = match_word(p, "folder:");
    if (p == nullptr) {
        return -1;
    }
    p = skip_ws(p);
    size_t len = strlen(p);
    while (len > 0 && is_ws(p[len - 1])) {
        len--;
    }
    rule->action = TWMAIL_FILTER_FOLDER;
    // A long folder name is cut, not refused: the rule stays in force.
    (void)tw_str_copy_n(rule->folder, sizeof rule->folder, p, len);
    return 0;
}

int32_t twmail_filter_parse_rule(const char* line, twmail_filter_rule* rule) {
    if (rule == nullptr) {
        return -1;
    }
    memset(rule, 0, sizeof *rule);
    if (line == nullptr) {
        return -1;
    }
    // "if" takes exactly one blank after it; a tab there makes the line invalid.
    const char* p = match_word(skip_ws(line), "if");
    if (p == nullptr || *p != ' ') {
        return -1;
    }
    p = match_word(skip_ws(p + 1), "header:");
    if (p == nullptr) {
        return -1;
    }
    const char* name = p;
    while (*p != '\0' && !is_ws(*p)) {
        p++;
    }
    size_t name_len = static_cast<size_t>(p - name);
    if (name_len == 0 || name_len >= sizeof rule->header) {
        memset(rule, 0, sizeof *rule);
        return -1;
    }
    (void)tw_str_copy_n(rule->header, sizeof rule->header, name, name_len);
    p = match_word(skip_ws(p), "contains");
    p = p ? parse_pattern(skip_ws(p), rule) : nullptr;
    p = p ? match_word(skip_ws(p), "then") : nullptr;
    if (p == nullptr || parse_action(skip_ws(p), rule) != 0) {
        memset(rule, 0, sizeof *rule);
        return -1;
    }
    return 0;
}

// ---- Header fields ----------------------------------------------------------------------

// One line of the message: [start, end), and where the next one begins.
struct filter_line {
    uint64_t start;
    uint64_t end;
    uint64_t next;
};

// A line ends at CR LF, LF or a lone CR; the last one may end with the data.
static filter_line next_line(const char* data, uint64_t length, uint64_t pos) {
    filter_line l = {pos, pos, pos};
    while (l.end < length && data[l.end] != '\r' && data[l.end] != '\n') {
        l.end++;
    }
    l.next = l.end;
    if (l.next < length && data[l.next] == '\r') {
        l.next++;
        if (l.next < length && data[l.next] == '\n') {
            l.next++;
        }
    } else if (l.next < length) {
        l.next++; // LF
    }
    return l;
}

// Appends [p, p + n) to out, dropping what does not fit.
static void append_value(char* out, size_t out_size, size_t* used, const char* p, uint64_t n) {
    while (n > 0 && *used + 1 < out_size) {
        out[(*used)++] = *p++;
        n--;
    }
    out[*used] = '\0';
}

// Copies the value that starts at pos inside line l, then its folded continuations.
static void read_value(const char* data, uint64_t length, filter_line l, uint64_t pos, char* out,
                       size_t out_size) {
    size_t used = 0;
    while (pos < l.end && is_blank(data[pos])) {
        pos++;
    }
    append_value(out, out_size, &used, data + pos, l.end - pos);
    while (l.next < length && is_blank(data[l.next])) {
        l = next_line(data, length, l.next);
        pos = l.start;
        while (pos < l.end && is_blank(data[pos])) {
            pos++;
        }
        append_value(out, out_size, &used, " ", 1);
        append_value(out, out_size, &used, data + pos, l.end - pos);
    }
}

int32_t twmail_filter_find_header(const char* data, uint64_t length, const char* name, char* out,
                                  size_t out_size) {
    if (out == nullptr || out_size == 0) {
        return 0;
    }
    out[0] = '\0';
    if (data == nullptr || name == nullptr || name[0] == '\0') {
        return 0;
    }
    uint64_t n = strlen(name);
    uint64_t pos = 0;
    while (pos < length) {
        filter_line l = next_line(data, length, pos);
        if (l.end == l.start) {
            return 0; // the empty line ends the header block
        }
        // "Name: x" only: the colon right after the name and something after the colon.
        if (l.end - l.start > n + 1 && data[l.start + n] == ':' &&
            tw_ascii_ncasecmp(data + l.start, name, n) == 0) {
            read_value(data, length, l, l.start + n + 1, out, out_size);
            return 1;
        }
        pos = l.next;
    }
    return 0;
}

// ASCII case-insensitive substring test.
static int32_t contains_nocase(const char* hay, const char* needle) {
    size_t n = strlen(needle);
    for (const char* p = hay; *p != '\0'; p++) {
        if (tw_ascii_ncasecmp(p, needle, n) == 0) {
            return 1;
        }
    }
    return n == 0 ? 1 : 0;
}

// ---- Applying the rules -----------------------------------------------------------------

// 1 when the cache knows user has no rule file.
static int32_t filter_known_missing(const twmail_filter_cache* cache, const char* user) {
    if (cache == nullptr) {
        return 0;
    }
    for (int32_t i = 0; i < cache->count && i < TWMAIL_FILTER_CACHE_MAX; i++) {
        if (strcmp(cache->missing[i], user) == 0) {
            return 1;
        }
    }
    return 0;
}

static void filter_remember_missing(twmail_filter_cache* cache, const char* user) {
    if (cache != nullptr && cache->count >= 0 && cache->count < TWMAIL_FILTER_CACHE_MAX &&
        tw_str_copy(cache->missing[cache->count], sizeof cache->missing[0], user) == 0) {
        cache->count++;
    }
}

// Opens the rule file only when it is a regular file, so a FIFO cannot stall a delivery.
// *missing is set when there is no such file at all. No link below the mail root is
// followed: a rule file or user directory that is one holds no rules.
static FILE* open_rules(const char* root, const char* path, uint8_t* missing) {
    int fd = tw_beneath_open(root, path, O_RDONLY | O_NONBLOCK, 0);
    if (fd < 0) {
        *missing = (errno == ENOENT) ? 1 : 0;
        return nullptr;
    }
    struct stat st;
    FILE* f = nullptr;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        f = fdopen(fd, "r");
    }
    if (f == nullptr) {
        (void)close(fd);
    }
    return f;
}

// Tests one parsed rule; on a match fills result and logs the decision. 1 matched, else 0.
static int32_t rule_decides(const twmail_filter_rule* rule, const char* user, const char* data,
                            uint64_t length, twmail_filter_result* result) {
    char value[TWMAIL_FILTER_VALUE_SIZE];
    if (twmail_filter_find_header(data, length, rule->header, value, sizeof value) == 0 ||
        value[0] == '\0' || !contains_nocase(value, rule->pattern)) {
        return 0;
    }
    if (rule->action == TWMAIL_FILTER_DISCARD) {
        result->discard = 1;
        tw_log(TW_LOG_INFO, "[filter] %s: discarding (header:%s contains \"%s\")", user,
               rule->header, rule->pattern);
    } else {
        (void)tw_str_copy(result->folder, sizeof result->folder, rule->folder);
        tw_log(TW_LOG_INFO, "[filter] %s: → folder:%s (header:%s contains \"%s\")", user,
               rule->folder, rule->header, rule->pattern);
    }
    return 1;
}

int32_t twmail_filter_apply(const char* root, const char* user, const char* data, uint64_t length,
                            twmail_filter_result* result) {
    return twmail_filter_apply_cached(nullptr, root, user, data, length, result);
}

int32_t twmail_filter_apply_cached(twmail_filter_cache* cache, const char* root, const char* user,
                                   const char* data, uint64_t length,
                                   twmail_filter_result* result) {
    if (result == nullptr) {
        return -1;
    }
    memset(result, 0, sizeof *result);
    char path[TW_PATH_SIZE];
    if (root == nullptr || user == nullptr || data == nullptr ||
        tw_str_format(path, sizeof path, "%s/%s/.filters", root, user) != 0) {
        return 0;
    }
    if (filter_known_missing(cache, user)) {
        return 0;
    }
    uint8_t missing = 0;
    FILE* f = open_rules(root, path, &missing);
    if (f == nullptr) {
        if (missing) {
            filter_remember_missing(cache, user);
        }
        return 0;
    }
    int32_t rule_count = 0;
    char line[TWMAIL_FILTER_LINE_SIZE];
    while (fgets(line, sizeof line, f) != nullptr) {
        line[strcspn(line, "\r\n")] = '\0';
        const char* p = skip_ws(line);
        if (*p == '\0' || *p == '#') {
            continue;
        }
        twmail_filter_rule rule;
        if (twmail_filter_parse_rule(p, &rule) != 0) {
            tw_log(TW_LOG_WARN, "[filter] invalid rule for %s: %s", user, p);
            continue;
        }
        rule_count++;
        if (rule_decides(&rule, user, data, length, result)) {
            (void)fclose(f);
            return 0;
        }
    }
    (void)fclose(f);
    TW_LOG_DEBUG_LINE("[filter] %s: %d rules checked, no match", user, rule_count);
    return 0;
}

// IMAP argument parsers: sequence and UID sets, flag names both ways, mailbox arguments,
// command words, APPEND date-times, FETCH item lists and the bytes a body section names.
// Pure functions over caller buffers; nothing here replies or logs.
#include "twmail_imap_internal.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "libtwutil/tw_mailfmt.h"
#include "libtwutil/tw_platform.h"

// Turns the text arguments of IMAP commands into numbers, flag bits, names and times, and writes
// flags, mailbox names and strings back out. Message sets are cut into tokens in a private copy,
// then matched against a message count or a listing, giving 1-based positions in a heap array that
// the caller releases with twmail_imap_seqset_free. The flag functions share one tokenizer and one
// name table, so a name is classified alike wherever it is read. Parsers that move through the
// text take a pointer to the cursor and leave it after what they consumed. No state is kept
// between calls.
struct imap_flag_name {
    int32_t bit;
    const char* name;
};

// Order is the order names are written in.
static const imap_flag_name s_flag_names[] = {
    {TWMAIL_FLAG_SEEN, "\\Seen"},       {TWMAIL_FLAG_ANSWERED, "\\Answered"},
    {TWMAIL_FLAG_FLAGGED, "\\Flagged"}, {TWMAIL_FLAG_DELETED, "\\Deleted"},
    {TWMAIL_FLAG_DRAFT, "\\Draft"},
};

static bool imap_is_space(char ch) {
    return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n' || ch == '\v' || ch == '\f';
}

static bool imap_is_digit(char ch) {
    return ch >= '0' && ch <= '9';
}

// Releases only the array, not the set itself. Clearing the pointer and the count makes a second
// call harmless, and lets the parsers return count as 0 after freeing an empty result.
void twmail_imap_seqset_free(twmail_seqset* set) {
    if (set == nullptr) {
        return;
    }
    free(set->items);
    set->items = nullptr;
    set->count = 0;
}

// Only the first non-blank character counts, so whatever follows a "*" is ignored.
static bool imap_starts_star(const char* s) {
    while (*s != '\0' && imap_is_space(*s)) {
        s++;
    }
    return *s == '*';
}

// Walks the comma-separated tokens of a set (copied into a bounded work buffer) and hands
// each non-empty token, blanks skipped, to add(). The token text is NUL-terminated in place.
struct imap_set_walk {
    char work[TWMAIL_IMAP_SET_SIZE];
    // Start of the text not yet handed out, or null once the last token was taken. It points into
    // work, so a walk must not be copied while in use, and its tokens last only as long as it
    // does.
    char* next;
};

static void imap_set_begin(imap_set_walk* w, const char* text) {
    (void)tw_str_copy(w->work, sizeof w->work, text);
    w->next = w->work;
}

// Gives the next token or null at the end; empty tokens between commas are skipped.
static char* imap_set_token(imap_set_walk* w) {
    while (w->next != nullptr) {
        char* tok = w->next;
        char* comma = strchr(tok, ',');
        if (comma != nullptr) {
            *comma = '\0';
            // After a trailing comma this points at the closing NUL: the next round finds an empty
            // token, sets next to null and ends the walk.
            w->next = comma + 1;
        } else {
            w->next = nullptr;
        }
        while (*tok != '\0' && imap_is_space(*tok)) {
            tok++;
        }
        if (*tok != '\0') {
            return tok;
        }
    }
    return nullptr;
}

// Empties out and gives it room for n numbers; false when there is nothing to parse into.
static bool imap_set_alloc(twmail_seqset* out, int32_t n) {
    // The old pointer is overwritten, not freed, so a set that still owns an array must be
    // released before it is parsed into again.
    out->items = nullptr;
    out->count = 0;
    if (n <= 0) {
        return false;
    }
    out->items = static_cast<int32_t*>(malloc(sizeof(int32_t) * static_cast<size_t>(n)));
    return out->items != nullptr;
}

// room must be the size given to imap_set_alloc; the check keeps the write inside the array.
static bool imap_set_push(twmail_seqset* out, int32_t room, int32_t value) {
    if (out->count >= room) {
        return false;
    }
    out->items[out->count++] = value;
    return true;
}

// Gives the sequence numbers of a set in the order they are written, each within 1..n. Returns how
// many there are; 0 leaves out empty with nothing to free. With n = 5, "4,2:3,9" gives 4, 2, 3,
// and the 9 is dropped.
int32_t twmail_imap_parse_seqset(twmail_seqset* out, const char* text, int32_t n) {
    if (out == nullptr) {
        return 0;
    }
    // Null text is passed on as a size of 0, so one check covers null text, an empty mailbox and a
    // failed allocation.
    if (!imap_set_alloc(out, text != nullptr ? n : 0)) {
        return 0;
    }
    imap_set_walk w;
    imap_set_begin(&w, text);
    bool full = false;
    for (char* tok = imap_set_token(&w); tok != nullptr && !full; tok = imap_set_token(&w)) {
        char* colon = strchr(tok, ':');
        if (colon == nullptr) {
            // In a sequence set "*" is the highest number, which is n itself.
            int32_t v = imap_starts_star(tok) ? n : tw_parse_int32_clamp(tok, nullptr);
            if (v >= 1 && v <= n) {
                full = !imap_set_push(out, n, v);
            }
            continue;
        }
        *colon = '\0';
        const char* a = tok;
        const char* b = colon + 1;
        // The bounds are 64-bit so that the loop counter can step past high without overflowing,
        // whatever n is.
        int64_t low = 0;
        int64_t high = 0;
        if (imap_starts_star(a) && imap_starts_star(b)) {
            low = n;
            high = n;
        } else if (imap_starts_star(a)) {
            int64_t bv = tw_parse_int32_clamp(b, nullptr);
            // The star end is n, so a larger number on the other side is pulled down to it: with n
            // = 3, "*:7" gives just 3.
            low = bv < n ? bv : n;
            high = n;
        } else {
            int64_t av = tw_parse_int32_clamp(a, nullptr);
            int64_t bv = imap_starts_star(b) ? n : tw_parse_int32_clamp(b, nullptr);
            // The ends may come in either order. With n = 3, "7:*" becomes 3..7 and is then cut to
            // 3..3, while "5:10" becomes 5..3, for which the loop below does not run.
            low = av < bv ? av : bv;
            high = av < bv ? bv : av;
            if (high > n) {
                high = n;
            }
        }
        if (low < 1) {
            low = 1;
        }
        for (int64_t v = low; v <= high; v++) {
            if (!imap_set_push(out, n, static_cast<int32_t>(v))) {
                full = true;
                break;
            }
        }
    }
    // An empty result gives its array back at once, so a caller seeing 0 owns nothing.
    if (out->count == 0) {
        twmail_imap_seqset_free(out);
    }
    return out->count;
}

static uint32_t imap_uid_value(const char* s, const twmail_msglist* listing) {
    // Takes the last entry as the highest UID, which needs a listing in ascending UID order and
    // with at least one message; the callers make sure of the latter by giving up when the count
    // is 0.
    if (imap_starts_star(s)) {
        return listing->msgs[listing->count - 1].uid;
    }
    // A value past the 32-bit range stays at the largest UID instead of wrapping onto a
    // small one.
    return static_cast<uint32_t>(tw_parse_int_clamp(s, 0, UINT32_MAX, nullptr));
}

// Like twmail_imap_parse_seqset, but the text names UIDs and the result holds the positions (index
// + 1) of the listed messages that have them. UIDs not in the listing are passed over. For listed
// UIDs 10, 20, 30 the set "20:99" gives 2, 3.
int32_t twmail_imap_parse_uidset(twmail_seqset* out, const char* text,
                                 const twmail_msglist* listing) {
    if (out == nullptr) {
        return 0;
    }
    bool usable = text != nullptr && listing != nullptr && listing->msgs != nullptr;
    int32_t n = usable ? listing->count : 0;
    if (!imap_set_alloc(out, n)) {
        return 0;
    }
    imap_set_walk w;
    imap_set_begin(&w, text);
    bool full = false;
    for (char* tok = imap_set_token(&w); tok != nullptr && !full; tok = imap_set_token(&w)) {
        char* colon = strchr(tok, ':');
        if (colon == nullptr) {
            uint32_t u = imap_uid_value(tok, listing);
            for (int32_t i = 0; i < n; i++) {
                if (listing->msgs[i].uid == u) {
                    full = !imap_set_push(out, n, i + 1);
                    break;
                }
            }
            continue;
        }
        *colon = '\0';
        uint32_t x = imap_uid_value(tok, listing);
        uint32_t y = imap_uid_value(colon + 1, listing);
        // Sorting the ends keeps "9:*" meaningful when the last UID is 5: the range becomes 5..9
        // and still holds the last message.
        uint32_t low = x < y ? x : y;
        uint32_t high = x < y ? y : x;
        // Walks the listing and not the numbers of the range, so "1:4294967295" costs one pass
        // over the messages.
        for (int32_t i = 0; i < n && !full; i++) {
            uint32_t u = listing->msgs[i].uid;
            if (u >= low && u <= high) {
                full = !imap_set_push(out, n, i + 1);
            }
        }
    }
    if (out->count == 0) {
        twmail_imap_seqset_free(out);
    }
    return out->count;
}

// Takes the next flag name of a list ("(\\Seen foo)", or names without parentheses; names end
// at a space or a parenthesis). false at the end of the text.
static bool imap_flag_next(const char** cursor, const char** name, size_t* len) {
    // For "(\\Seen foo)" successive calls give \Seen with length 5, then foo with length 3; the
    // last call skips the ")" and finds length 0, the end. The name points into the caller's text
    // and is not NUL-terminated, so it must be used with its length.
    const char* p = *cursor;
    while (*p == ' ' || *p == '(' || *p == ')') {
        p++;
    }
    const char* start = p;
    while (*p != '\0' && *p != ' ' && *p != '(' && *p != ')') {
        p++;
    }
    *cursor = p;
    *name = start;
    *len = static_cast<size_t>(p - start);
    return *len > 0;
}

// The system flag bit of a name; 0 for \Recent and keywords (*known: a system flag or \Recent).
static int32_t imap_flag_bit(const char* name, size_t len, bool* known) {
    *known = len == 7 && tw_ascii_ncasecmp(name, "\\Recent", 7) == 0;
    for (const imap_flag_name& f : s_flag_names) {
        // The lengths are compared first, so neither a prefix such as "\See" nor a longer "\Seenx"
        // passes for \Seen.
        if (strlen(f.name) == len && tw_ascii_ncasecmp(name, f.name, len) == 0) {
            *known = true;
            return f.bit;
        }
    }
    return 0;
}

// One pass gives both the system flag bits and the number of keywords. "(\Seen \Recent foo)" gives
// the SEEN bit and 1 keyword: \Recent is known, so it adds to neither.
static int32_t imap_flag_tokens(const char* text, int32_t* keywords) {
    int32_t flags = 0;
    *keywords = 0;
    const char* p = text;
    const char* name = nullptr;
    size_t len = 0;
    while (imap_flag_next(&p, &name, &len)) {
        bool known = false;
        flags |= imap_flag_bit(name, len, &known);
        *keywords += known ? 0 : 1;
    }
    return flags;
}

int32_t twmail_imap_parse_flags(const char* text) {
    if (text == nullptr) {
        return 0;
    }
    int32_t keywords = 0;
    return imap_flag_tokens(text, &keywords);
}

int32_t twmail_imap_count_keywords(const char* text) {
    int32_t keywords = 0;
    if (text != nullptr) {
        (void)imap_flag_tokens(text, &keywords);
    }
    return keywords;
}

// Collects the names that are not system flags, as pointers into text with their lengths, so text
// must outlive them. Returns their number, or -1 for the whole list, in which case the arrays may
// already be partly filled.
int32_t twmail_imap_parse_keywords(const char* text, const char** names, size_t* lens,
                                   int32_t max) {
    int32_t n = 0;
    const char* p = text != nullptr ? text : "";
    const char* name = nullptr;
    size_t len = 0;
    while (imap_flag_next(&p, &name, &len)) {
        bool known = false;
        (void)imap_flag_bit(name, len, &known);
        if (known) {
            continue;
        }
        // A backslash name that reaches this point is a system flag nobody knows, and it is
        // refused, not stored as a keyword. A nonzero result of twmail_maildir_keyword_ok refuses
        // the name too.
        if (n >= max || name[0] == '\\' || twmail_maildir_keyword_ok(name, len) != 0) {
            return -1;
        }
        names[n] = name;
        lens[n++] = len;
    }
    return n;
}

// Writes the names separated by single spaces, each appended at len. out must have room for at
// least the closing NUL, and a null table leaves the keywords out.
void twmail_imap_flags_str(const twmail_maildir_keywords* table, uint32_t flags, char* out,
                           size_t out_size) {
    size_t len = 0;
    out[0] = '\0';
    for (const imap_flag_name& f : s_flag_names) {
        if ((flags & static_cast<uint32_t>(f.bit)) == 0) {
            continue;
        }
        if (tw_str_format(out + len, out_size - len, "%s%s", len > 0 ? " " : "", f.name) != 0) {
            return;
        }
        len += strlen(out + len);
    }
    // \Recent is this session's claim, never stored, but shown with the stored flags.
    if ((flags & TWMAIL_FLAG_RECENT) != 0 &&
        tw_str_format(out + len, out_size - len, "%s\\Recent", len > 0 ? " " : "") == 0) {
        len += strlen(out + len);
    }
    // Slot i of the table belongs to the bit TWMAIL_FLAG_KEYWORD_FIRST << i. A set bit whose slot
    // has no name is left out.
    for (int32_t i = 0; table != nullptr && i < TWMAIL_MAILDIR_KEYWORDS_MAX; i++) {
        const char* k = table->names[i];
        if ((flags & (TWMAIL_FLAG_KEYWORD_FIRST << i)) == 0 || k[0] == '\0') {
            continue;
        }
        if (tw_str_format(out + len, out_size - len, "%s%s", len > 0 ? " " : "", k) != 0) {
            return;
        }
        len += strlen(out + len);
    }
}

// Reads a quoted string or a bare word and sets *end just after it, so the caller can go on with
// the next argument. "a\"b" in quotes gives a"b. Returns -1 only for a missing closing quote, and
// *end is then not set. An empty bare word is a success with *end at p.
int32_t twmail_imap_read_astring(const char* p, char* out, size_t out_size, const char** end) {
    size_t w = 0;
    out[0] = '\0';
    if (*p == '"') {
        p++;
        while (*p != '\0' && *p != '"') {
            // The character after a backslash is taken as it is, so an escaped quote does not end
            // the string. The p[1] test keeps the step from passing the end of the text.
            if (*p == '\\' && p[1] != '\0') {
                p++;
            }
            // Keeps a byte for the NUL. Text that does not fit is still read through, so *end is
            // right even when out holds only the beginning.
            if (w + 1 < out_size) {
                out[w++] = *p;
            }
            p++;
        }
        out[w] = '\0';
        if (*p != '"') {
            return -1;
        }
        *end = p + 1;
        return 0;
    }
    while (*p != '\0' && *p != ' ' && *p != '(' && *p != ')' && *p != '\r' && *p != '\n') {
        if (w + 1 < out_size) {
            out[w++] = *p;
        }
        p++;
    }
    out[w] = '\0';
    *end = p;
    return 0;
}

void twmail_imap_parse_mbox(const char* arg, char out[TWMAIL_IMAP_NAME_SIZE]) {
    out[0] = '\0';
    if (arg == nullptr) {
        return;
    }
    while (*arg == ' ') {
        arg++;
    }
    // A quoted name is read with its escapes; anything else is the rest of the line.
    const char* end = nullptr;
    if (*arg == '"' && twmail_imap_read_astring(arg, out, TWMAIL_IMAP_NAME_SIZE, &end) == 0) {
        return;
    }
    // Also reached by a quoted name that never closes: the opening quotes are dropped and the copy
    // below replaces what the failed read left in out.
    while (*arg == '"') {
        arg++;
    }
    (void)tw_str_copy(out, TWMAIL_IMAP_NAME_SIZE, arg);
    size_t len = strlen(out);
    // Strips the line end, blanks and stray quotes from the tail, so an unquoted name may hold
    // inner spaces: My Mail followed by CR LF gives "My Mail".
    while (len > 0) {
        char ch = out[len - 1];
        if (ch != '\n' && ch != '\r' && ch != ' ' && ch != '"') {
            break;
        }
        out[--len] = '\0';
    }
}

// Matches the whole name, with case counting; each wildcard calls the function again for the rest
// of the pattern. "%" matches "a" but not "a/b", which "*" does match.
uint8_t twmail_imap_list_match(const char* pattern, const char* name) {
    for (; *pattern != '\0'; pattern++) {
        if (*pattern == '*' || *pattern == '%') {
            // Try every split point; "%" never crosses the hierarchy separator.
            for (const char* n = name;; n++) {
                if (twmail_imap_list_match(pattern + 1, n)) {
                    return 1;
                }
                // The rest of the pattern has been tried at the separator before "%" stops there,
                // which is how "%/b" matches "a/b".
                if (*n == '\0' || (*pattern == '%' && *n == '/')) {
                    return 0;
                }
            }
        }
        if (*name != *pattern) {
            return 0;
        }
        name++;
    }
    return *name == '\0' ? 1 : 0;
}

// Maps a client's mailbox name to its folder name: "Work/2024" becomes "Work.2024", and INBOX in
// any case becomes "INBOX". out is usable only when the result is 0.
int32_t twmail_imap_mbox_to_folder(const char* name, uint8_t is_new,
                                   char out[TWMAIL_IMAP_NAME_SIZE]) {
    out[0] = '\0';
    if (tw_ascii_casecmp(name, "INBOX") == 0) {
        (void)tw_str_copy(out, TWMAIL_IMAP_NAME_SIZE, "INBOX");
        return 0;
    }
    size_t len = strlen(name);
    // On disk the hierarchy is ".A.B": a "." inside a new name would make a level the
    // client never asked for, and empty levels cannot be stored at all.
    if (len == 0 || name[0] == '/' || name[len - 1] == '/' || strstr(name, "//") != nullptr ||
        (is_new && strchr(name, '.') != nullptr)) {
        return -1;
    }
    // A name that cannot be copied whole is refused, since a shortened one could mean another
    // folder.
    if (tw_str_copy(out, TWMAIL_IMAP_NAME_SIZE, name) != 0) {
        return -1;
    }
    for (char* p = out; *p != '\0'; p++) {
        *p = *p == '/' ? '.' : *p;
    }
    return 0;
}

// The way back from twmail_imap_mbox_to_folder: "Work.2024" becomes "Work/2024".
void twmail_imap_folder_to_mbox(const char* folder, char* out, size_t out_size) {
    (void)tw_str_copy(out, out_size, folder);
    for (char* p = out; *p != '\0'; p++) {
        *p = *p == '.' ? '/' : *p;
    }
}

uint8_t twmail_imap_cmd_is(const char* word, const char* keyword) {
    return tw_ascii_word_is(word, keyword, " \r") ? 1 : 0;
}

// ---- Strings --------------------------------------------------------------------------------

int32_t twmail_imap_quote(const char* text, size_t len, char* out, size_t out_size,
                          size_t* out_len) {
    if (out == nullptr || out_size == 0 || out_len == nullptr) {
        return -1;
    }
    out[0] = '\0';
    *out_len = 0;
    // A quoted string carries only 7-bit text without CR, LF or NUL. One such byte switches the
    // whole value to a literal, which sends its length first and then the bytes as they are.
    bool literal = false;
    size_t escapes = 0;
    for (size_t i = 0; i < len; i++) {
        unsigned char ch = static_cast<unsigned char>(text[i]);
        if (ch == '\r' || ch == '\n' || ch == '\0' || ch > 127) {
            literal = true;
            break;
        }
        if (ch == '"' || ch == '\\') {
            escapes++;
        }
    }
    size_t w = 0;
    if (literal) {
        char head[32];
        if (tw_str_format(head, sizeof head, "{%zu}\r\n", len) != 0) {
            return -1;
        }
        size_t hlen = strlen(head);
        // The total is checked before the first byte is written, so a refusal leaves out empty.
        // Since the literal may contain NUL bytes, callers must go by *out_len and not by strlen.
        if (hlen + len + 1 > out_size) {
            return -1;
        }
        memcpy(out, head, hlen);
        memcpy(out + hlen, text, len);
        w = hlen + len;
    } else {
        // The 3 is for two quotes and the NUL. The text a"b has length 3 and one escape, so it
        // needs 7 bytes: six for "a\"b" and the NUL.
        if (len + escapes + 3 > out_size) {
            return -1;
        }
        out[w++] = '"';
        for (size_t i = 0; i < len; i++) {
            if (text[i] == '"' || text[i] == '\\') {
                out[w++] = '\\';
            }
            out[w++] = text[i];
        }
        out[w++] = '"';
    }
    out[w] = '\0';
    *out_len = w;
    return 0;
}

// ---- APPEND date-time -----------------------------------------------------------------------

// Reads a run of digits as a non-negative int; -1 when there is none or it is implausibly long.
static int32_t imap_read_num(const char** p) {
    const char* s = *p;
    while (*s == ' ') {
        s++;
    }
    int32_t v = 0;
    int32_t digits = 0;
    // Nine digits are at most 999999999, which fits an int32_t; a tenth digit makes the check
    // below fail. The caller's cursor moves only on success.
    while (imap_is_digit(*s) && digits < 9) {
        v = v * 10 + (*s - '0');
        s++;
        digits++;
    }
    if (digits == 0 || imap_is_digit(*s)) {
        return -1;
    }
    *p = s;
    return v;
}

static bool imap_expect(const char** p, char ch) {
    if (**p != ch) {
        return false;
    }
    (*p)++;
    return true;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian), without the host's time zone.
static int64_t imap_days_from_civil(int64_t y, int64_t m, int64_t d) {
    // Counts years from March, so the leap day falls at the very end of a year and needs no
    // special case. 1970-01-01 becomes year 1969 with doy 306; era 4 and doe 135080 then add up to
    // 719468, and the result is 0.
    y -= m <= 2 ? 1 : 0;
    // Division truncates towards zero, so negative years are shifted first to round down: -1 gives
    // era -1 and yoe 399.
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    int64_t yoe = y - era * 400;
    int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// Reads "d-Mon-yyyy hh:mm:ss +zzzz", without surrounding quotes, into seconds since 1970 in UTC. 0
// stands for anything unreadable, so a real time of 0 cannot be told apart from a failure.
int64_t twmail_imap_parse_date(const char* text) {
    if (text == nullptr || strlen(text) > 63) {
        return 0;
    }
    const char* p = text;
    int32_t day = imap_read_num(&p);
    if (day < 1 || day > 31 || !imap_expect(&p, '-')) {
        return 0;
    }
    int32_t mon = tw_month_from_abbr(p, strlen(p));
    if (mon < 0) {
        return 0;
    }
    p += 3;
    if (!imap_expect(&p, '-')) {
        return 0;
    }
    int32_t year = imap_read_num(&p);
    // The space between year and hour is skipped by imap_read_num itself.
    int64_t hour = imap_read_num(&p);
    if (year < 1970 || year > 9999 || hour < 0 || hour > 23 || !imap_expect(&p, ':')) {
        return 0;
    }
    int64_t min = imap_read_num(&p);
    if (min < 0 || min > 59 || !imap_expect(&p, ':')) {
        return 0;
    }
    int32_t sec = imap_read_num(&p);
    // 60 is let through for a leap second; it comes out as second 0 of the next minute.
    if (sec < 0 || sec > 60) {
        return 0;
    }
    int64_t offset = 0;
    while (*p == ' ') {
        p++;
    }
    // Without a sign and four digits the offset stays 0 and the time counts as UTC. The tests run
    // left to right and stop at the NUL, so a short zone is not read past its end.
    if ((*p == '+' || *p == '-') && imap_is_digit(p[1]) && imap_is_digit(p[2]) &&
        imap_is_digit(p[3]) && imap_is_digit(p[4])) {
        int64_t hh = (p[1] - '0') * 10 + (p[2] - '0');
        int64_t mm = (p[3] - '0') * 10 + (p[4] - '0');
        offset = (hh * 3600 + mm * 60) * (*p == '-' ? -1 : 1);
    }
    int64_t t = imap_days_from_civil(year, mon + 1, day) * 86400 + hour * 3600 + min * 60 + sec;
    // Local time is ahead of UTC for "+", hence the subtraction. "-0730" gives -27000, so 27000
    // seconds are added.
    t -= offset;
    // Times before 1970, possible once the zone is applied, become 0 as well.
    return t > 0 ? t : 0;
}

// Lets SEARCH turn its dates into day numbers that compare directly with a timestamp divided by
// 86400: 2 January 1970 is day 1.
int64_t twmail_imap_days_from_civil(int64_t y, int64_t m, int64_t d) {
    return imap_days_from_civil(y, m, d);
}

// Reads up to max digits and never past end, so the text needs no NUL. Further digits are left at
// *p without an error, and the caller must look there: "12345" with max 4 gives 1234 and stops at
// the 5. max must not exceed 18 if the value is to fit for certain.
int64_t twmail_imap_digits(const char** p, const char* end, int32_t max) {
    int64_t n = 0;
    int32_t count = 0;
    while (*p < end && **p >= '0' && **p <= '9' && count < max) {
        n = n * 10 + (**p - '0');
        (*p)++;
        count++;
    }
    return count > 0 ? n : -1;
}

// One number or "*" of a set; false when there is neither.
static bool imap_set_number(const char** p, uint32_t star, uint32_t* out) {
    if (**p == '*') {
        (*p)++;
        *out = star;
        return true;
    }
    uint64_t n = 0;
    const char* s = *p;
    while (*s >= '0' && *s <= '9') {
        n = n * 10 + static_cast<uint64_t>(*s - '0');
        // Checked after every digit, so n is at most UINT32_MAX before the next multiplication and
        // the 64-bit value cannot wrap.
        if (n > UINT32_MAX) {
            return false;
        }
        s++;
    }
    // 0 is refused because UIDs start at 1.
    if (s == *p || n == 0) {
        return false;
    }
    *p = s;
    *out = static_cast<uint32_t>(n);
    return true;
}

// Unlike twmail_imap_parse_uidset this needs no listing and is strict: blanks, empty items or
// trailing text fail the whole set. Ranges keep their written order and are not merged. With star
// = 9, "5:2,*" gives {2,5} and {9,9} and returns 2. After -1 the array may be partly filled.
int32_t twmail_imap_parse_uid_ranges(const char* text, uint32_t star, uint32_t (*ranges)[2],
                                     int32_t max) {
    if (text == nullptr || ranges == nullptr) {
        return -1;
    }
    int32_t n = 0;
    const char* p = text;
    while (true) {
        uint32_t a = 0;
        uint32_t b = 0;
        // The room is checked before each item, so one range more than max is an error and not a
        // shortened result. Empty text and a trailing comma fail here too, as no number follows.
        if (n >= max || !imap_set_number(&p, star, &a)) {
            return -1;
        }
        b = a;
        // The comma operator steps over the colon before the second number is read; without a
        // colon b stays equal to a.
        if (*p == ':' && (p++, !imap_set_number(&p, star, &b))) {
            return -1;
        }
        ranges[n][0] = a < b ? a : b;
        ranges[n][1] = a < b ? b : a;
        n++;
        if (*p != ',') {
            break;
        }
        p++;
    }
    return *p == '\0' ? n : -1;
}

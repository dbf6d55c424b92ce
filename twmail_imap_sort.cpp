// SORT and THREAD over the messages a SEARCH program matches: the sort keys of each message
// (base subject, sent date with the internal date as fallback, first addresses, display
// names, size), compared as case-folded text, and the ORDEREDSUBJECT and REFERENCES
// threading of those messages. Message headers are read once per command.
#include "twmail_imap_internal.h"

#include <cstdlib>
#include <cstring>

#include "libtwutil/tw_mailfmt.h"
#include "libtwutil/tw_platform.h"
#include "twmail_maildir.h"
#include "twmail_mime.h"

// Sort criteria one SORT may name.
constexpr int32_t IMAP_SORT_MAX_KEYS = 16;
// An address or display name as a sort key; longer ones compare by their start.
constexpr size_t IMAP_SORT_ADDR_SIZE = 1024;

enum class imap_sort_key : int32_t {
    ARRIVAL = 0,
    CC = 1,
    DATE = 2,
    FROM = 3,
    SIZE = 4,
    SUBJECT = 5,
    TO = 6,
    DISPLAYFROM = 7,
    DISPLAYTO = 8,
};

// The text keys of a message, by index.
enum imap_sort_text : int32_t {
    SORT_TEXT_SUBJECT = 0,
    SORT_TEXT_FROM = 1,
    SORT_TEXT_TO = 2,
    SORT_TEXT_CC = 3,
    SORT_TEXT_DISPLAYFROM = 4,
    SORT_TEXT_DISPLAYTO = 5,
    SORT_TEXT_COUNT = 6,
};

struct imap_sort_entry {
    const char* name;
    imap_sort_key key;
};

static const imap_sort_entry s_sort_keys[] = {
    {"ARRIVAL", imap_sort_key::ARRIVAL},
    {"CC", imap_sort_key::CC},
    {"DATE", imap_sort_key::DATE},
    {"FROM", imap_sort_key::FROM},
    {"SIZE", imap_sort_key::SIZE},
    {"SUBJECT", imap_sort_key::SUBJECT},
    {"TO", imap_sort_key::TO},
    {"DISPLAYFROM", imap_sort_key::DISPLAYFROM},
    {"DISPLAYTO", imap_sort_key::DISPLAYTO},
};

struct imap_sort_crit {
    int32_t count;
    imap_sort_key keys[IMAP_SORT_MAX_KEYS];
    uint8_t reverse[IMAP_SORT_MAX_KEYS];
};

// What one message offers the comparisons.
struct imap_sort_item {
    int32_t seq;
    int64_t arrival;
    int64_t sent; // the Date header in UTC seconds, else the internal date
    int64_t size;
    char* text[SORT_TEXT_COUNT]; // owned; folded, never null once loaded
    uint8_t is_reply;            // the subject had a reply or forward marker
    char* msgid;                 // owned; Message-ID, may be null
    char* refs;                  // owned; References (or In-Reply-To), may be null
    const imap_sort_crit* crit;  // not owned; the comparison's criteria
};

// ---- Base subject -------------------------------------------------------------------------------

static bool sort_is_wsp(char ch) {
    return ch == ' ' || ch == '\t';
}

// Removes the leading "[blob]" and the blanks after it at s[*i]; false when none is there.
static bool sort_skip_blob(const char* s, size_t len, size_t* i) {
    size_t p = *i;
    if (p >= len || s[p] != '[') {
        return false;
    }
    p++;
    while (p < len && s[p] != '[' && s[p] != ']') {
        p++;
    }
    if (p >= len || s[p] != ']') {
        return false;
    }
    p++;
    while (p < len && sort_is_wsp(s[p])) {
        p++;
    }
    *i = p;
    return true;
}

// A reply or forward leader at s[*i]: *blob ("re" / "fw" / "fwd") *WSP [blob] ":".
static bool sort_skip_refwd(const char* s, size_t len, size_t* i) {
    size_t p = *i;
    while (sort_skip_blob(s, len, &p)) {
    }
    if (p + 3 <= len && memcmp(s + p, "fwd", 3) == 0) {
        p += 3;
    } else if (p + 2 <= len && (memcmp(s + p, "re", 2) == 0 || memcmp(s + p, "fw", 2) == 0)) {
        p += 2;
    } else {
        return false;
    }
    while (p < len && sort_is_wsp(s[p])) {
        p++;
    }
    (void)sort_skip_blob(s, len, &p);
    if (p >= len || s[p] != ':') {
        return false;
    }
    *i = p + 1;
    return true;
}

// The base subject of a folded subject, in place (blanks already single spaces). The new
// length; *is_reply is set when a reply or forward marker was taken off.
static size_t sort_base_subject(char* s, size_t len, uint8_t* is_reply) {
    size_t start = 0;
    // Each round takes at least one marker off, so the rounds end.
    while (true) {
        // Trailers: blanks and "(fwd)".
        while (len > start) {
            if (sort_is_wsp(s[len - 1])) {
                len--;
            } else if (len - start >= 5 && memcmp(s + len - 5, "(fwd)", 5) == 0) {
                len -= 5;
                *is_reply = 1;
            } else {
                break;
            }
        }
        bool changed = true;
        while (changed) {
            changed = false;
            while (start < len) {
                if (sort_is_wsp(s[start])) {
                    start++;
                } else if (sort_skip_refwd(s, len, &start)) {
                    *is_reply = 1;
                } else {
                    break;
                }
                changed = true;
            }
            size_t after = start;
            if (sort_skip_blob(s, len, &after) && after < len) {
                start = after;
                changed = true;
            }
        }
        if (len - start >= 6 && memcmp(s + start, "[fwd:", 5) == 0 && s[len - 1] == ']') {
            start += 5;
            len--;
            *is_reply = 1;
            continue;
        }
        break;
    }
    memmove(s, s + start, len - start);
    s[len - start] = '\0';
    return len - start;
}

// ---- Keys of one message ------------------------------------------------------------------------

// A header field decoded to UTF-8 with blanks collapsed, or "" when absent (heap).
static char* sort_field(const char* hdr, uint64_t hlen, const char* name, char* work,
                        size_t work_size) {
    int64_t n = hdr != nullptr ? twmail_mime_field_get(hdr, hlen, name, work, work_size) : -1;
    size_t len = n > 0 ? static_cast<size_t>(n) : 0;
    char* out = static_cast<char*>(malloc(work_size));
    if (out == nullptr) {
        return nullptr;
    }
    size_t dlen = len > 0 ? twmail_mime_decode_words(work, len, out, work_size - 1) : 0;
    size_t w = 0;
    for (size_t i = 0; i < dlen; i++) {
        char ch = out[i] == '\t' || out[i] == '\r' || out[i] == '\n' ? ' ' : out[i];
        if (ch != ' ' || (w > 0 && out[w - 1] != ' ')) {
            out[w++] = ch;
        }
    }
    out[w] = '\0';
    return out;
}

// Replaces a heap text by its folded form ("" when memory ran out).
static char* sort_fold(char* text) {
    size_t n = 0;
    char* folded = text != nullptr ? twmail_imap_casefold(text, strlen(text), &n) : nullptr;
    free(text);
    return folded != nullptr ? folded : static_cast<char*>(calloc(1, 1));
}

// The local part and the display text of the first address of a field.
static void sort_address(const char* value, twmail_mime_addr_list* list, char** mailbox,
                         char** display) {
    twmail_mime_addr_parse(value, strlen(value), list);
    char buf[IMAP_SORT_ADDR_SIZE];
    buf[0] = '\0';
    char disp[IMAP_SORT_ADDR_SIZE];
    disp[0] = '\0';
    for (int32_t i = 0; i < list->count; i++) {
        const twmail_mime_addr* a = &list->addrs[i];
        if (a->kind == twmail_mime_addr_kind::GROUP_START && disp[0] == '\0' && buf[0] == '\0') {
            // A group shows as its name.
            (void)tw_str_copy_n(disp, sizeof disp, a->name.p, a->name.len);
            continue;
        }
        if (a->kind != twmail_mime_addr_kind::MAILBOX) {
            continue;
        }
        (void)tw_str_copy_n(buf, sizeof buf, a->mailbox.p, a->mailbox.len);
        if (disp[0] == '\0' && a->name.len > 0) {
            (void)tw_str_copy_n(disp, sizeof disp, a->name.p, a->name.len);
        } else if (disp[0] == '\0') {
            (void)tw_str_format(disp, sizeof disp, "%.*s@%.*s", static_cast<int>(a->mailbox.len),
                                a->mailbox.p, static_cast<int>(a->host.len), a->host.p);
        }
        break;
    }
    size_t n = 0;
    *mailbox = twmail_imap_casefold(buf, strlen(buf), &n);
    *display = twmail_imap_casefold(disp, strlen(disp), &n);
}

// The offset in minutes of a zone ("+0100", "-0500", "EST", "GMT"); 0 when unknown.
static int64_t sort_zone(const char* p, const char* end) {
    if (p < end && (*p == '+' || *p == '-')) {
        const char* d = p + 1;
        int64_t hhmm = twmail_imap_digits(&d, end, 4);
        if (hhmm < 0 || d - p != 5) {
            return 0;
        }
        int64_t mins = (hhmm / 100) * 60 + hhmm % 100;
        return *p == '-' ? -mins : mins;
    }
    static const struct {
        const char* name;
        int64_t mins;
    } s_zones[] = {{"EST", -300}, {"EDT", -240}, {"CST", -360}, {"CDT", -300},
                   {"MST", -420}, {"MDT", -360}, {"PST", -480}, {"PDT", -420}};
    for (const auto& z : s_zones) {
        if (end - p >= 3 && tw_ascii_ncasecmp(p, z.name, 3) == 0) {
            return z.mins;
        }
    }
    return 0;
}

// A Date header ("Tue, 3 Dec 2024 10:15:00 +0100") in UTC seconds, or -1 when unreadable.
static int64_t sort_sent_date(const char* text, size_t len) {
    const char* p = text;
    const char* end = text + len;
    const char* comma = static_cast<const char*>(memchr(text, ',', len));
    p = comma != nullptr ? comma + 1 : p;
    while (p < end && *p == ' ') {
        p++;
    }
    int64_t d = twmail_imap_digits(&p, end, 2);
    while (p < end && (*p == ' ' || *p == '-')) {
        p++;
    }
    int32_t m = end - p >= 3 ? tw_month_from_abbr(p, 3) : -1;
    if (d < 1 || d > 31 || m < 0) {
        return -1;
    }
    p += 3;
    while (p < end && (*p == ' ' || *p == '-')) {
        p++;
    }
    int64_t y = twmail_imap_digits(&p, end, 4);
    while (p < end && *p == ' ') {
        p++;
    }
    int64_t hh = twmail_imap_digits(&p, end, 2);
    int64_t mm = p < end && *p == ':' ? (p++, twmail_imap_digits(&p, end, 2)) : -1;
    int64_t ss = p < end && *p == ':' ? (p++, twmail_imap_digits(&p, end, 2)) : 0;
    if (y < 0 || hh < 0 || hh > 23 || mm < 0 || mm > 59 || ss < 0 || ss > 60) {
        return -1;
    }
    if (y < 100) {
        y += y < 50 ? 2000 : 1900; // two-digit years of old mail
    }
    while (p < end && *p == ' ') {
        p++;
    }
    int64_t days = twmail_imap_days_from_civil(y, m + 1, d);
    return days * 86400 + hh * 3600 + mm * 60 + ss - sort_zone(p, end) * 60;
}

// Reads the header of message seq and fills the item's keys. 0, or -1 out of memory.
static int32_t sort_load(twmail_imap_server* s, twmail_imap_client* c, int32_t seq,
                         twmail_mime_addr_list* list, char* work, size_t work_size,
                         imap_sort_item* it) {
    twmail_msg* m = &c->listing.msgs[seq - 1];
    memset(it, 0, sizeof *it);
    it->seq = seq;
    it->arrival = m->timestamp;
    int64_t size = twmail_maildir_msg_size(s->maildir, c->user, c->mailbox, m);
    it->size = size > 0 ? size : 0;
    char* hdr = nullptr;
    uint64_t len = 0;
    uint64_t hlen = 0;
    if (twmail_maildir_read_header_folder(s->maildir, c->user, c->mailbox, m->filename, m->is_new,
                                          &hdr, &len) == 0) {
        uint8_t has_blank = 0;
        hlen = twmail_mime_header_len(hdr, len, &has_blank);
    } else {
        hdr = nullptr;
    }
    char* date = sort_field(hdr, hlen, "Date", work, work_size);
    it->sent = date != nullptr ? sort_sent_date(date, strlen(date)) : -1;
    if (it->sent < 0) {
        it->sent = m->timestamp;
    }
    free(date);
    it->text[SORT_TEXT_SUBJECT] = sort_fold(sort_field(hdr, hlen, "Subject", work, work_size));
    if (it->text[SORT_TEXT_SUBJECT] != nullptr) {
        char* subj = it->text[SORT_TEXT_SUBJECT];
        (void)sort_base_subject(subj, strlen(subj), &it->is_reply);
    }
    static const char* const s_addr_fields[] = {"From", "To", "Cc"};
    for (int32_t i = 0; i < 3; i++) {
        char* value = sort_field(hdr, hlen, s_addr_fields[i], work, work_size);
        char* display = nullptr;
        if (value != nullptr) {
            sort_address(value, list, &it->text[SORT_TEXT_FROM + i], &display);
        }
        free(value);
        if (i < 2) {
            it->text[SORT_TEXT_DISPLAYFROM + i] = display;
        } else {
            free(display);
        }
    }
    it->msgid = sort_field(hdr, hlen, "Message-ID", work, work_size);
    it->refs = sort_field(hdr, hlen, "References", work, work_size);
    if (it->refs != nullptr && it->refs[0] == '\0') {
        free(it->refs);
        it->refs = sort_field(hdr, hlen, "In-Reply-To", work, work_size);
    }
    free(hdr);
    for (char* t : it->text) {
        if (t == nullptr) {
            return -1;
        }
    }
    return it->msgid != nullptr && it->refs != nullptr ? 0 : -1;
}

static void sort_items_free(imap_sort_item* items, int32_t count) {
    for (int32_t i = 0; items != nullptr && i < count; i++) {
        for (char* t : items[i].text) {
            free(t);
        }
        free(items[i].msgid);
        free(items[i].refs);
    }
    free(items);
}

// A SORT or THREAD while its messages are gathered: the items of the matches so far, in
// sequence order, and what the answer needs.
enum class sort_job_kind : int32_t {
    SORT = 0,
    THREAD_REFERENCES = 1,
    THREAD_ORDEREDSUBJECT = 2,
};

struct sort_job;
static void sort_job_answer(twmail_imap_client* c, sort_job* j);
static void thread_job_answer(twmail_imap_client* c, sort_job* j);

struct sort_job {
    sort_job_kind kind;
    bool is_uid;
    imap_sort_crit crit;
    imap_sort_item* items; // owned: n of cap
    int32_t n;
    int32_t cap;
    twmail_mime_addr_list* list; // owned: work space of the address parser
    char* work;                  // owned: TWMAIL_MIME_FIELD_MAX_BYTES of field text
    // The sort of the items once they are in, slice by slice: runs sorted one by one
    // (phase 0), then merged pairwise into tmp and back, width doubling (phase 1).
    imap_sort_item* tmp; // owned buffer (its entries are copies of items': never freed)
    int32_t phase;
    int32_t pos;
    int32_t width;
};

// Items sorted together in one step; a merge of two runs is the other step.
constexpr int32_t SORT_RUN_ITEMS = 512;

// Sorts the items with cmp, working until the monotonic time until. 0 done, 1 more to do,
// -1 out of memory.
static int32_t sort_step(sort_job* j, int (*cmp)(const void*, const void*), int64_t until) {
    const size_t size = sizeof *j->items;
    if (j->phase == 0) {
        while (j->pos < j->n) {
            int32_t len = j->n - j->pos < SORT_RUN_ITEMS ? j->n - j->pos : SORT_RUN_ITEMS;
            qsort(j->items + j->pos, static_cast<size_t>(len), size, cmp);
            j->pos += len;
            if (j->pos < j->n && tw_monotonic_ms() >= until) {
                return 1;
            }
        }
        j->phase = 1;
        j->pos = 0;
        j->width = SORT_RUN_ITEMS;
    }
    while (j->width < j->n) {
        if (j->tmp == nullptr) {
            j->tmp = static_cast<imap_sort_item*>(malloc(size * static_cast<size_t>(j->n)));
            if (j->tmp == nullptr) {
                return -1;
            }
        }
        while (j->pos < j->n) {
            int32_t lo = j->pos;
            int32_t mid = j->n - lo > j->width ? lo + j->width : j->n;
            int32_t hi = j->n - mid > j->width ? mid + j->width : j->n;
            int32_t a = lo;
            int32_t b = mid;
            for (int32_t w = lo; w < hi; w++) {
                bool left = a < mid && (b >= hi || cmp(&j->items[a], &j->items[b]) <= 0);
                j->tmp[w] = left ? j->items[a++] : j->items[b++];
            }
            j->pos = hi;
            if (j->pos < j->n && tw_monotonic_ms() >= until) {
                return 1;
            }
        }
        imap_sort_item* merged = j->tmp;
        j->tmp = j->items;
        j->items = merged;
        j->pos = 0;
        j->width = j->width > INT32_MAX / 2 ? INT32_MAX : j->width * 2;
        if (j->width < j->n && tw_monotonic_ms() >= until) {
            return 1;
        }
    }
    return 0;
}

static int32_t sort_job_match(twmail_imap_server* s, twmail_imap_client* c, void* ctx,
                              int32_t seq) {
    sort_job* j = static_cast<sort_job*>(ctx);
    if (j->n == j->cap) {
        int32_t cap = j->cap > 0 ? j->cap * 2 : 64;
        void* grown = realloc(j->items, static_cast<size_t>(cap) * sizeof *j->items);
        if (grown == nullptr) {
            return -1;
        }
        j->items = static_cast<imap_sort_item*>(grown);
        j->cap = cap;
    }
    // An item that could not be loaded whole is still counted, so its parts are freed.
    imap_sort_item* it = &j->items[j->n++];
    int32_t rc = sort_load(s, c, seq, j->list, j->work, TWMAIL_MIME_FIELD_MAX_BYTES, it);
    it->crit = &j->crit;
    return rc;
}

static int sort_cmp(const void* x, const void* y);
static int sort_subject_date_cmp(const void* x, const void* y);

static int32_t sort_job_done(twmail_imap_server* s, twmail_imap_client* c, void* ctx,
                             uint8_t failed, int64_t until) {
    (void)s;
    sort_job* j = static_cast<sort_job*>(ctx);
    // SORT and ORDEREDSUBJECT sort the items first, in slices; REFERENCES builds its tree
    // at once.
    int32_t more = 0;
    if (!failed && j->kind == sort_job_kind::SORT) {
        more = sort_step(j, sort_cmp, until);
    } else if (!failed && j->kind == sort_job_kind::THREAD_ORDEREDSUBJECT) {
        more = sort_step(j, sort_subject_date_cmp, until);
    }
    if (more > 0) {
        return 1;
    }
    if (failed || more < 0) {
        (void)twmail_imap_send(c, "%s NO Server out of memory", c->tag);
    } else if (j->kind == sort_job_kind::SORT) {
        sort_job_answer(c, j);
    } else {
        thread_job_answer(c, j);
    }
    return 0;
}

static void sort_job_free(void* ctx) {
    sort_job* j = static_cast<sort_job*>(ctx);
    if (j == nullptr) {
        return;
    }
    sort_items_free(j->items, j->n);
    free(j->tmp);
    free(j->list);
    free(j->work);
    free(j);
}

// Headers are read for every match: a slice looks at the clock after each.
static const twmail_imap_gather_ops s_sort_ops = {sort_job_match, sort_job_done, sort_job_free, 1};

// ---- SORT ---------------------------------------------------------------------------------------

static int sort_cmp_i64(int64_t a, int64_t b) {
    return a < b ? -1 : (a > b ? 1 : 0);
}

static int sort_cmp_key(const imap_sort_item* a, const imap_sort_item* b, imap_sort_key key) {
    switch (key) {
        case imap_sort_key::ARRIVAL:
            return sort_cmp_i64(a->arrival, b->arrival);
        case imap_sort_key::DATE:
            return sort_cmp_i64(a->sent, b->sent);
        case imap_sort_key::SIZE:
            return sort_cmp_i64(a->size, b->size);
        case imap_sort_key::SUBJECT:
            return strcmp(a->text[SORT_TEXT_SUBJECT], b->text[SORT_TEXT_SUBJECT]);
        case imap_sort_key::FROM:
            return strcmp(a->text[SORT_TEXT_FROM], b->text[SORT_TEXT_FROM]);
        case imap_sort_key::TO:
            return strcmp(a->text[SORT_TEXT_TO], b->text[SORT_TEXT_TO]);
        case imap_sort_key::CC:
            return strcmp(a->text[SORT_TEXT_CC], b->text[SORT_TEXT_CC]);
        case imap_sort_key::DISPLAYFROM:
            return strcmp(a->text[SORT_TEXT_DISPLAYFROM], b->text[SORT_TEXT_DISPLAYFROM]);
        case imap_sort_key::DISPLAYTO:
            return strcmp(a->text[SORT_TEXT_DISPLAYTO], b->text[SORT_TEXT_DISPLAYTO]);
    }
    return 0;
}

// Criteria in order; equal messages keep their sequence order.
static int sort_cmp(const void* x, const void* y) {
    const imap_sort_item* a = static_cast<const imap_sort_item*>(x);
    const imap_sort_item* b = static_cast<const imap_sort_item*>(y);
    for (int32_t i = 0; i < a->crit->count; i++) {
        int r = sort_cmp_key(a, b, a->crit->keys[i]);
        if (r != 0) {
            return a->crit->reverse[i] ? -r : r;
        }
    }
    return a->seq < b->seq ? -1 : (a->seq > b->seq ? 1 : 0);
}

// Reads "(key ...)" at p. 0 with *rest after it; -1 malformed or unknown.
static int32_t sort_parse_crit(const char* p, imap_sort_crit* crit, const char** rest) {
    memset(crit, 0, sizeof *crit);
    while (*p == ' ') {
        p++;
    }
    if (*p != '(') {
        return -1;
    }
    p++;
    uint8_t reverse = 0;
    while (*p != ')') {
        while (*p == ' ') {
            p++;
        }
        const char* w = p;
        while (*p != '\0' && *p != ' ' && *p != ')') {
            p++;
        }
        size_t len = static_cast<size_t>(p - w);
        if (len == 0) {
            return -1;
        }
        if (len == 7 && tw_ascii_ncasecmp(w, "REVERSE", 7) == 0) {
            reverse = 1;
            continue;
        }
        bool known = false;
        for (const imap_sort_entry& e : s_sort_keys) {
            if (!known && strlen(e.name) == len && tw_ascii_ncasecmp(w, e.name, len) == 0 &&
                crit->count < IMAP_SORT_MAX_KEYS) {
                crit->keys[crit->count] = e.key;
                crit->reverse[crit->count] = reverse;
                crit->count++;
                known = true;
            }
        }
        if (!known) {
            return -1;
        }
        reverse = 0;
    }
    if (crit->count == 0 || reverse) {
        return -1; // an empty list, or REVERSE with no key after it
    }
    *rest = p + 1;
    return 0;
}

// Reads the charset word that SORT and THREAD require; *keys: the search keys after it.
// 0; -1 BAD; -2 an unknown charset.
static int32_t sort_keys(const char* p, const char** keys) {
    while (*p == ' ') {
        p++;
    }
    char charset[TWMAIL_IMAP_WORD_SIZE];
    const char* end = nullptr;
    if (twmail_imap_read_astring(p, charset, sizeof charset, &end) != 0 || charset[0] == '\0' ||
        *end != ' ') {
        return -1;
    }
    if (!twmail_mime_charset_is_utf8(charset, strlen(charset))) {
        return -2;
    }
    *keys = end + 1;
    return 0;
}

// Answers a failed parse. true when it was answered.
static bool sort_parse_failed(twmail_imap_client* c, const char* tag, int32_t rc) {
    if (rc == -2) {
        (void)twmail_imap_send(c, "%s NO [BADCHARSET (US-ASCII UTF-8)] Unsupported charset", tag);
    } else if (rc == -3) {
        (void)twmail_imap_send(c, "%s NO Server out of memory", tag);
    } else if (rc != 0) {
        (void)twmail_imap_send(c, "%s BAD Invalid arguments", tag);
    }
    return rc != 0;
}

// Starts gathering the messages that the charset and search keys at args select, for job
// (taken by the run when started; freed here otherwise). Anything but a start is answered.
static void sort_gather(twmail_imap_server* s, twmail_imap_client* c, const char* tag,
                        const char* args, sort_job* j) {
    const char* keys = "";
    int32_t rc = sort_keys(args, &keys);
    if (rc == 0) {
        j->list = static_cast<twmail_mime_addr_list*>(malloc(sizeof(twmail_mime_addr_list)));
        j->work = static_cast<char*>(malloc(TWMAIL_MIME_FIELD_MAX_BYTES));
        rc = j->list != nullptr && j->work != nullptr
                 ? twmail_imap_search_gather(s, c, tag, keys, &s_sort_ops, j)
                 : -3;
    }
    if (rc != 0) {
        sort_job_free(j);
        (void)sort_parse_failed(c, tag, rc);
    }
}

// The number or UID of an item as the answer shows it.
static uint32_t sort_id(const twmail_imap_client* c, const imap_sort_item* it, bool is_uid) {
    return is_uid ? c->listing.msgs[it->seq - 1].uid : static_cast<uint32_t>(it->seq);
}

void twmail_imap_cmd_sort(twmail_imap_server* s, twmail_imap_client* c, const char* tag,
                          const char* args, bool is_uid) {
    if (s == nullptr || c == nullptr || tag == nullptr || args == nullptr) {
        return;
    }
    sort_job* j = static_cast<sort_job*>(calloc(1, sizeof(sort_job)));
    if (j == nullptr) {
        (void)twmail_imap_send(c, "%s NO Server out of memory", tag);
        return;
    }
    const char* rest = "";
    if (sort_parse_crit(args, &j->crit, &rest) != 0) {
        free(j);
        (void)twmail_imap_send(c, "%s BAD Invalid sort criteria", tag);
        return;
    }
    j->kind = sort_job_kind::SORT;
    j->is_uid = is_uid;
    sort_gather(s, c, tag, rest, j);
}

// The SORT answer once the matches are in and sorted.
static void sort_job_answer(twmail_imap_client* c, sort_job* j) {
    twmail_imap_out o;
    memset(&o, 0, sizeof o);
    twmail_imap_out_text(&o, "* SORT");
    for (int32_t i = 0; i < j->n; i++) {
        twmail_imap_out_format(&o, " %u", sort_id(c, &j->items[i], j->is_uid));
    }
    twmail_imap_out_text(&o, "\r\n");
    if (twmail_imap_out_flush(c, &o) != 0) {
        (void)twmail_imap_send(c, "%s NO Server out of memory", c->tag);
    } else {
        (void)twmail_imap_send(c, j->is_uid ? "%s OK UID SORT completed" : "%s OK SORT completed",
                               c->tag);
    }
    twmail_imap_out_free(&o);
}

// ---- THREAD -------------------------------------------------------------------------------------

// One node of a thread tree: a message, or a dummy standing for a message only referred to.
struct imap_thread_node {
    int32_t item;   // index into the items, -1 for a dummy
    int32_t parent; // -1 for none
    int32_t first_child;
    int32_t next;   // next sibling
    const char* id; // not owned: the Message-ID text this node stands for, may be null
    size_t id_len;
};

// Indexes of entries by a text key in open addressing (-1: a free slot), so finding a
// Message-ID or a subject among tens of thousands takes a few probes, not a walk.
struct imap_thread_index {
    int32_t* slots; // owned; mask + 1 of them
    uint32_t mask;
    int32_t used;
};

struct imap_thread_tree {
    imap_thread_node* nodes; // owned; node 0 is the root above every thread
    int32_t count;
    int32_t cap;
    const imap_sort_item* items; // not owned
    imap_thread_index ids;       // nodes by their Message-ID
};

static uint32_t thread_hash(const char* key, size_t len) {
    uint32_t h = 2166136261U; // FNV-1a
    for (size_t i = 0; i < len; i++) {
        h = (h ^ static_cast<uint8_t>(key[i])) * 16777619U;
    }
    return h;
}

// The key of entry v of an index: what the caller stored under it.
using thread_key_fn = void (*)(const void* ctx, int32_t v, const char** key, size_t* len);

// The slot of key: the one holding its entry, or the free one where it would go.
static int32_t* thread_index_slot(const imap_thread_index* ix, const char* key, size_t len,
                                  thread_key_fn key_of, const void* ctx) {
    for (uint32_t i = thread_hash(key, len) & ix->mask;; i = (i + 1) & ix->mask) {
        int32_t v = ix->slots[i];
        if (v < 0) {
            return &ix->slots[i];
        }
        const char* k = nullptr;
        size_t klen = 0;
        key_of(ctx, v, &k, &klen);
        if (klen == len && memcmp(k, key, len) == 0) {
            return &ix->slots[i];
        }
    }
}

// Files entry v (its key not yet in the index), growing the index to stay at most half
// full. 0, or -1 out of memory.
static int32_t thread_index_add(imap_thread_index* ix, int32_t v, thread_key_fn key_of,
                                const void* ctx) {
    if (ix->slots == nullptr || static_cast<uint32_t>(ix->used + 1) * 2 > ix->mask + 1) {
        uint32_t size = ix->slots != nullptr ? (ix->mask + 1) * 2 : 256;
        int32_t* old = ix->slots;
        uint32_t old_size = old != nullptr ? ix->mask + 1 : 0;
        ix->slots = static_cast<int32_t*>(malloc(sizeof(int32_t) * size));
        if (ix->slots == nullptr) {
            ix->slots = old;
            return -1;
        }
        memset(ix->slots, 0xff, sizeof(int32_t) * size);
        ix->mask = size - 1;
        for (uint32_t i = 0; i < old_size; i++) {
            if (old[i] >= 0) {
                const char* k = nullptr;
                size_t klen = 0;
                key_of(ctx, old[i], &k, &klen);
                *thread_index_slot(ix, k, klen, key_of, ctx) = old[i];
            }
        }
        free(old);
    }
    const char* k = nullptr;
    size_t klen = 0;
    key_of(ctx, v, &k, &klen);
    *thread_index_slot(ix, k, klen, key_of, ctx) = v;
    ix->used++;
    return 0;
}

static void thread_node_id(const void* ctx, int32_t v, const char** key, size_t* len) {
    const imap_thread_node* n = &static_cast<const imap_thread_tree*>(ctx)->nodes[v];
    *key = n->id;
    *len = n->id_len;
}

// A new node. Its index, or -1 out of memory.
static int32_t thread_add(imap_thread_tree* t, int32_t item, const char* id, size_t id_len) {
    if (t->count == t->cap) {
        int32_t cap = t->cap > 0 ? t->cap * 2 : 64;
        void* grown = realloc(t->nodes, sizeof(imap_thread_node) * static_cast<size_t>(cap));
        if (grown == nullptr) {
            return -1;
        }
        t->nodes = static_cast<imap_thread_node*>(grown);
        t->cap = cap;
    }
    imap_thread_node* n = &t->nodes[t->count];
    n->item = item;
    n->parent = -1;
    n->first_child = -1;
    n->next = -1;
    n->id = id;
    n->id_len = id_len;
    int32_t at = t->count++;
    if (id != nullptr && thread_index_add(&t->ids, at, thread_node_id, t) != 0) {
        return -1;
    }
    return at;
}

static void thread_unlink(imap_thread_tree* t, int32_t c) {
    int32_t p = t->nodes[c].parent;
    if (p < 0) {
        return;
    }
    int32_t* link = &t->nodes[p].first_child;
    while (*link >= 0 && *link != c) {
        link = &t->nodes[*link].next;
    }
    if (*link == c) {
        *link = t->nodes[c].next;
    }
    t->nodes[c].parent = -1;
    t->nodes[c].next = -1;
}

// Makes c the last child of p (c must have no parent).
static void thread_link(imap_thread_tree* t, int32_t p, int32_t c) {
    int32_t* link = &t->nodes[p].first_child;
    while (*link >= 0) {
        link = &t->nodes[*link].next;
    }
    *link = c;
    t->nodes[c].parent = p;
    t->nodes[c].next = -1;
}

// Links c as the last child of p after *last, p's last child so far (-1: it has none), as
// thread_link does without walking the list; *last becomes c.
static void thread_append(imap_thread_tree* t, int32_t p, int32_t c, int32_t* last) {
    if (*last < 0) {
        t->nodes[p].first_child = c;
    } else {
        t->nodes[*last].next = c;
    }
    t->nodes[c].parent = p;
    t->nodes[c].next = -1;
    *last = c;
}

// 1 when a is b or above it, so linking b above a would close a loop.
static bool thread_is_above(const imap_thread_tree* t, int32_t a, int32_t b) {
    for (int32_t x = b; x >= 0; x = t->nodes[x].parent) {
        if (x == a) {
            return true;
        }
    }
    return false;
}

// The next "<...>" of a text at *p; false at its end.
static bool thread_next_id(const char** p, const char** id, size_t* len) {
    const char* open = strchr(*p, '<');
    const char* close = open != nullptr ? strchr(open, '>') : nullptr;
    if (close == nullptr) {
        return false;
    }
    *id = open;
    *len = static_cast<size_t>(close - open) + 1;
    *p = close + 1;
    return true;
}

// The node of a Message-ID, made as a dummy when there is none yet; -1 out of memory.
static int32_t thread_find(imap_thread_tree* t, const char* id, size_t len) {
    if (t->ids.slots != nullptr) {
        int32_t at = *thread_index_slot(&t->ids, id, len, thread_node_id, t);
        if (at >= 0) {
            return at;
        }
    }
    return thread_add(t, -1, id, len);
}

// The message and its references as parent and child links. 0, or -1 out of memory.
static int32_t thread_add_message(imap_thread_tree* t, int32_t item) {
    const imap_sort_item* it = &t->items[item];
    int32_t prev = -1;
    const char* p = it->refs;
    const char* id = nullptr;
    size_t len = 0;
    while (thread_next_id(&p, &id, &len)) {
        int32_t k = thread_find(t, id, len);
        if (k < 0) {
            return -1;
        }
        // Links already made stay; none may close a loop.
        if (prev >= 0 && t->nodes[k].parent < 0 && !thread_is_above(t, k, prev)) {
            thread_link(t, prev, k);
        }
        prev = k;
    }
    const char* q = it->msgid;
    int32_t own = -1;
    if (thread_next_id(&q, &id, &len)) {
        own = thread_find(t, id, len);
        // A second message with the same Message-ID threads on its own.
        if (own >= 0 && t->nodes[own].item >= 0) {
            own = thread_add(t, -1, nullptr, 0);
        }
    } else {
        own = thread_add(t, -1, nullptr, 0);
    }
    if (own < 0) {
        return -1;
    }
    t->nodes[own].item = item;
    // The last reference is the parent, even over a link an earlier message's cut
    // References made.
    thread_unlink(t, own);
    if (prev >= 0 && !thread_is_above(t, own, prev)) {
        thread_link(t, prev, own);
    }
    return 0;
}

// The message that stands for a node in comparisons: itself, or a dummy's first child's.
static int32_t thread_item_of(const imap_thread_tree* t, int32_t x) {
    while (x >= 0 && t->nodes[x].item < 0) {
        x = t->nodes[x].first_child;
    }
    return x >= 0 ? t->nodes[x].item : -1;
}

struct imap_thread_sort {
    int32_t node;
    int64_t sent;
    int32_t seq;
};

static int thread_sort_cmp(const void* x, const void* y) {
    const imap_thread_sort* a = static_cast<const imap_thread_sort*>(x);
    const imap_thread_sort* b = static_cast<const imap_thread_sort*>(y);
    if (a->sent != b->sent) {
        return a->sent < b->sent ? -1 : 1;
    }
    return a->seq < b->seq ? -1 : (a->seq > b->seq ? 1 : 0);
}

// Sorts the children of p by sent date (then sequence number), the deepest levels first.
static int32_t thread_sort_children(imap_thread_tree* t, int32_t p) {
    int32_t n = 0;
    for (int32_t c = t->nodes[p].first_child; c >= 0; c = t->nodes[c].next) {
        if (thread_sort_children(t, c) != 0) {
            return -1;
        }
        n++;
    }
    if (n < 2) {
        return 0;
    }
    imap_thread_sort* v =
        static_cast<imap_thread_sort*>(malloc(sizeof(imap_thread_sort) * static_cast<size_t>(n)));
    if (v == nullptr) {
        return -1;
    }
    int32_t k = 0;
    for (int32_t c = t->nodes[p].first_child; c >= 0; c = t->nodes[c].next) {
        int32_t item = thread_item_of(t, c);
        v[k].node = c;
        v[k].sent = item >= 0 ? t->items[item].sent : 0;
        v[k].seq = item >= 0 ? t->items[item].seq : 0;
        k++;
    }
    qsort(v, static_cast<size_t>(n), sizeof *v, thread_sort_cmp);
    t->nodes[p].first_child = v[0].node;
    for (int32_t i = 0; i < n; i++) {
        t->nodes[v[i].node].next = i + 1 < n ? v[i + 1].node : -1;
    }
    free(v);
    return 0;
}

// Drops dummies without children and lifts the children of the others a level, except
// where that would make several threads of one (a dummy at the top with two or more).
static void thread_prune(imap_thread_tree* t, int32_t p) {
    int32_t* link = &t->nodes[p].first_child;
    while (*link >= 0) {
        int32_t x = *link;
        thread_prune(t, x);
        imap_thread_node* n = &t->nodes[x];
        int32_t kids = 0;
        for (int32_t c = n->first_child; c >= 0; c = t->nodes[c].next) {
            kids++;
        }
        if (n->item >= 0 || (p == 0 && kids > 1)) {
            link = &n->next;
            continue;
        }
        // Splice the children in where the dummy was.
        int32_t after = n->next;
        int32_t first = n->first_child;
        int32_t last = -1;
        for (int32_t c = first; c >= 0; c = t->nodes[c].next) {
            t->nodes[c].parent = p;
            last = c;
        }
        n->first_child = -1;
        n->parent = -1;
        if (last >= 0) {
            t->nodes[last].next = after;
            *link = first;
        } else {
            *link = after;
        }
    }
}

// Joins top-level threads of one base subject: under a dummy, or a reply under the thread
// it replies to. 0, or -1 out of memory.
// The threads filed by subject while they are grouped: entry j is table[j]'s subject.
struct subject_table {
    const imap_thread_tree* t;
    const int32_t* table;
};

static void thread_subject_of(const void* ctx, int32_t v, const char** key, size_t* len) {
    const subject_table* st = static_cast<const subject_table*>(ctx);
    int32_t item = thread_item_of(st->t, st->table[v]);
    *key = item >= 0 ? st->t->items[item].text[SORT_TEXT_SUBJECT] : "";
    *len = strlen(*key);
}

static int32_t thread_group_subjects(imap_thread_tree* t) {
    int32_t roots = 0;
    for (int32_t c = t->nodes[0].first_child; c >= 0; c = t->nodes[c].next) {
        roots++;
    }
    int32_t* order =
        static_cast<int32_t*>(malloc(sizeof(int32_t) * static_cast<size_t>(roots > 0 ? roots : 1)));
    int32_t* table =
        static_cast<int32_t*>(malloc(sizeof(int32_t) * static_cast<size_t>(roots > 0 ? roots : 1)));
    if (order == nullptr || table == nullptr) {
        free(order);
        free(table);
        return -1;
    }
    int32_t k = 0;
    for (int32_t c = t->nodes[0].first_child; c >= 0; c = t->nodes[c].next) {
        order[k++] = c;
    }
    // The subject of table entry j stays that of the thread first filed under it: an entry
    // is only ever replaced by a node that stands for the same subject.
    subject_table st = {t, table};
    imap_thread_index ix = {nullptr, 0, 0};
    int32_t tn = 0;
    for (int32_t i = 0; i < k; i++) {
        int32_t x = order[i];
        int32_t item = thread_item_of(t, x);
        const char* subj = item >= 0 ? t->items[item].text[SORT_TEXT_SUBJECT] : "";
        if (subj[0] == '\0') {
            continue;
        }
        int32_t j = ix.slots != nullptr
                        ? *thread_index_slot(&ix, subj, strlen(subj), thread_subject_of, &st)
                        : -1;
        if (j < 0) {
            table[tn] = x;
            if (thread_index_add(&ix, tn, thread_subject_of, &st) != 0) {
                free(ix.slots);
                free(order);
                free(table);
                return -1;
            }
            tn++;
            continue;
        }
        int32_t y = table[j];
        bool x_dummy = t->nodes[x].item < 0;
        bool y_dummy = t->nodes[y].item < 0;
        bool x_reply = !x_dummy && t->items[t->nodes[x].item].is_reply;
        bool y_reply = !y_dummy && t->items[t->nodes[y].item].is_reply;
        thread_unlink(t, x);
        if (x_dummy && y_dummy) {
            while (t->nodes[x].first_child >= 0) {
                int32_t c = t->nodes[x].first_child;
                thread_unlink(t, c);
                thread_link(t, y, c);
            }
        } else if (y_dummy || (!y_reply && x_reply)) {
            thread_link(t, y, x);
        } else if (x_dummy || (y_reply && !x_reply)) {
            // x takes y's place at the top.
            int32_t* link = &t->nodes[0].first_child;
            while (*link != y) {
                link = &t->nodes[*link].next;
            }
            *link = x;
            t->nodes[x].parent = 0;
            t->nodes[x].next = t->nodes[y].next;
            t->nodes[y].parent = -1;
            t->nodes[y].next = -1;
            thread_link(t, x, y);
            table[j] = x;
        } else {
            int32_t d = thread_add(t, -1, nullptr, 0);
            if (d < 0) {
                free(ix.slots);
                free(order);
                free(table);
                return -1;
            }
            int32_t* link = &t->nodes[0].first_child;
            while (*link != y) {
                link = &t->nodes[*link].next;
            }
            *link = d;
            t->nodes[d].parent = 0;
            t->nodes[d].next = t->nodes[y].next;
            t->nodes[y].parent = -1;
            t->nodes[y].next = -1;
            thread_link(t, d, y);
            thread_link(t, d, x);
            table[j] = d;
        }
    }
    free(ix.slots);
    free(order);
    free(table);
    return 0;
}

// Writes one node: its number, then a single child after a space or several children in
// parentheses each. A dummy writes only its children.
static void thread_out_node(const imap_thread_tree* t, twmail_imap_out* o, int32_t x,
                            const twmail_imap_client* c, bool is_uid) {
    const imap_thread_node* n = &t->nodes[x];
    bool wrote = false;
    if (n->item >= 0) {
        twmail_imap_out_format(o, "%u", sort_id(c, &t->items[n->item], is_uid));
        wrote = true;
    }
    int32_t kids = 0;
    for (int32_t k = n->first_child; k >= 0; k = t->nodes[k].next) {
        kids++;
    }
    if (kids == 1 && wrote) {
        twmail_imap_out_text(o, " ");
        thread_out_node(t, o, n->first_child, c, is_uid);
        return;
    }
    if (kids > 0 && wrote) {
        twmail_imap_out_text(o, " ");
    }
    for (int32_t k = n->first_child; k >= 0; k = t->nodes[k].next) {
        twmail_imap_out_text(o, "(");
        thread_out_node(t, o, k, c, is_uid);
        twmail_imap_out_text(o, ")");
    }
}

// Threads by REFERENCES: Message-ID links, dummies pruned, threads of one subject joined.
static int32_t thread_references(imap_thread_tree* t, int32_t n) {
    for (int32_t i = 0; i < n; i++) {
        if (thread_add_message(t, i) != 0) {
            return -1;
        }
    }
    // The top holds no thread yet.
    int32_t last = -1;
    for (int32_t i = 1; i < t->count; i++) {
        if (t->nodes[i].parent < 0) {
            thread_append(t, 0, i, &last);
        }
    }
    thread_prune(t, 0);
    if (thread_sort_children(t, 0) != 0 || thread_group_subjects(t) != 0) {
        return -1;
    }
    return thread_sort_children(t, 0);
}

static int sort_subject_date_cmp(const void* x, const void* y) {
    const imap_sort_item* a = static_cast<const imap_sort_item*>(x);
    const imap_sort_item* b = static_cast<const imap_sort_item*>(y);
    int r = strcmp(a->text[SORT_TEXT_SUBJECT], b->text[SORT_TEXT_SUBJECT]);
    if (r != 0) {
        return r;
    }
    if (a->sent != b->sent) {
        return a->sent < b->sent ? -1 : 1;
    }
    return a->seq < b->seq ? -1 : (a->seq > b->seq ? 1 : 0);
}

// Threads by ORDEREDSUBJECT: one thread per base subject, the first message the parent of
// the others, threads in the order of their first messages. items is re-sorted.
// The items come sorted by subject and date.
static int32_t thread_ordered_subject(imap_thread_tree* t, imap_sort_item* items, int32_t n) {
    int32_t root = -1;
    int32_t last_root = -1;
    int32_t last_child = -1;
    for (int32_t i = 0; i < n; i++) {
        int32_t x = thread_add(t, i, nullptr, 0);
        if (x < 0) {
            return -1;
        }
        bool same = i > 0 && strcmp(items[i].text[SORT_TEXT_SUBJECT],
                                    items[i - 1].text[SORT_TEXT_SUBJECT]) == 0;
        if (!same) {
            root = x;
            last_child = -1;
            thread_append(t, 0, x, &last_root);
        } else {
            thread_append(t, root, x, &last_child);
        }
    }
    // The threads go in the order of their first messages; within a thread the messages
    // are in that order already, so sorting them again changes nothing.
    return thread_sort_children(t, 0);
}

void twmail_imap_cmd_thread(twmail_imap_server* s, twmail_imap_client* c, const char* tag,
                            const char* args, bool is_uid) {
    if (s == nullptr || c == nullptr || tag == nullptr || args == nullptr) {
        return;
    }
    const char* p = args;
    while (*p == ' ') {
        p++;
    }
    const char* w = p;
    while (*p != '\0' && *p != ' ') {
        p++;
    }
    size_t len = static_cast<size_t>(p - w);
    bool by_refs = len == 10 && tw_ascii_ncasecmp(w, "REFERENCES", 10) == 0;
    if (!by_refs && !(len == 14 && tw_ascii_ncasecmp(w, "ORDEREDSUBJECT", 14) == 0)) {
        (void)twmail_imap_send(c, "%s BAD Unknown thread algorithm", tag);
        return;
    }
    sort_job* j = static_cast<sort_job*>(calloc(1, sizeof(sort_job)));
    if (j == nullptr) {
        (void)twmail_imap_send(c, "%s NO Server out of memory", tag);
        return;
    }
    j->kind = by_refs ? sort_job_kind::THREAD_REFERENCES : sort_job_kind::THREAD_ORDEREDSUBJECT;
    j->is_uid = is_uid;
    sort_gather(s, c, tag, p, j);
}

// The THREAD answer once every match is in: the threads are built in memory.
static void thread_job_answer(twmail_imap_client* c, sort_job* j) {
    const bool is_uid = j->is_uid;
    imap_thread_tree t;
    memset(&t, 0, sizeof t);
    twmail_imap_out o;
    memset(&o, 0, sizeof o);
    t.items = j->items;
    int32_t rc = thread_add(&t, -1, nullptr, 0);
    if (rc == 0) {
        rc = j->kind == sort_job_kind::THREAD_REFERENCES
                 ? thread_references(&t, j->n)
                 : thread_ordered_subject(&t, j->items, j->n);
    }
    if (rc != 0) {
        (void)twmail_imap_send(c, "%s NO Server out of memory", c->tag);
        free(t.nodes);
        free(t.ids.slots);
        return;
    }
    twmail_imap_out_text(&o, "* THREAD ");
    for (int32_t k = t.nodes[0].first_child; k >= 0; k = t.nodes[k].next) {
        twmail_imap_out_text(&o, "(");
        thread_out_node(&t, &o, k, c, is_uid);
        twmail_imap_out_text(&o, ")");
    }
    if (o.len > 0 && o.buf[o.len - 1] == ' ') {
        o.len--;
    }
    twmail_imap_out_text(&o, "\r\n");
    if (twmail_imap_out_flush(c, &o) != 0) {
        (void)twmail_imap_send(c, "%s NO Server out of memory", c->tag);
    } else {
        (void)twmail_imap_send(c, is_uid ? "%s OK UID THREAD completed" : "%s OK THREAD completed",
                               c->tag);
    }
    twmail_imap_out_free(&o);
    free(t.nodes);
    free(t.ids.slots);
}

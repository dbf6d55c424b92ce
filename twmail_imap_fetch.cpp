// IMAP message commands on the selected mailbox: SEARCH, FETCH, and the dispatch of every
// message command and its UID form (STORE, COPY, MOVE and EXPUNGE live in their own file).
// FETCH keeps a cursor in the client record and pauses while the output queue is above its
// high-water mark, so a set of large messages never sits in memory at once.
#include "twmail_imap.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "libtwutil/tw_log.h"
#include "libtwutil/tw_platform.h"
#include "twmail_maildir.h"

namespace {

struct imap_env_field {
    const char* name; // header name with its colon
    size_t size;      // bytes kept, the buffer's size
};

} // namespace

// ENVELOPE fields in the order their values are kept.
static const imap_env_field s_env_fields[] = {
    {"Date:", TWMAIL_IMAP_ENV_DATE_SIZE},        {"Subject:", TWMAIL_IMAP_ENV_VALUE_SIZE},
    {"From:", TWMAIL_IMAP_ENV_VALUE_SIZE},       {"To:", TWMAIL_IMAP_ENV_VALUE_SIZE},
    {"Message-ID:", TWMAIL_IMAP_ENV_VALUE_SIZE},
};
static constexpr int32_t IMAP_ENV_FIELD_COUNT = 5;

// A single-part text structure is what every message is described as.
static const char s_body_structure[] =
    "(\"TEXT\" \"PLAIN\" (\"CHARSET\" \"UTF-8\") NIL NIL \"7BIT\" %lld 0)";

// ---- Output builder -------------------------------------------------------------------------

void twmail_imap_out_add(twmail_imap_out* o, const void* data, size_t len) {
    if (o->failed || len == 0) {
        return;
    }
    if (o->len + len > o->cap) {
        size_t cap = o->cap > 0 ? o->cap : 4096;
        while (cap < o->len + len) {
            cap *= 2;
        }
        char* grown = static_cast<char*>(realloc(o->buf, cap));
        if (grown == nullptr) {
            o->failed = 1;
            return;
        }
        o->buf = grown;
        o->cap = cap;
    }
    memcpy(o->buf + o->len, data, len);
    o->len += len;
}

void twmail_imap_out_text(twmail_imap_out* o, const char* text) {
    twmail_imap_out_add(o, text, strlen(text));
}

void twmail_imap_out_format(twmail_imap_out* o, const char* fmt, ...) {
    char tmp[512];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(tmp, sizeof tmp, fmt, ap);
    va_end(ap);
    if (n < 0 || static_cast<size_t>(n) >= sizeof tmp) {
        o->failed = 1;
        return;
    }
    twmail_imap_out_add(o, tmp, static_cast<size_t>(n));
}

// Moves the built bytes into the output queue. 0, or -1 when bytes were lost.
int32_t twmail_imap_out_flush(twmail_imap_client* c, twmail_imap_out* o) {
    int32_t rc = o->failed ? -1 : 0;
    if (o->len > 0 && twmail_imap_write_all(c, o->buf, o->len) != 0) {
        rc = -1;
    }
    o->len = 0;
    o->failed = 0;
    return rc;
}

void twmail_imap_out_free(twmail_imap_out* o) {
    free(o->buf);
    o->buf = nullptr;
    o->len = 0;
    o->cap = 0;
}

// ---- Message text -------------------------------------------------------------------------------

// Length of the header section including the empty line that ends it; 0 with *found false
// when there is none (then the whole message is header).
static uint64_t imap_header_len(const char* msg, uint64_t len, bool* found) {
    const char* crlf = static_cast<const char*>(memmem(msg, len, "\r\n\r\n", 4));
    if (crlf != nullptr) {
        *found = true;
        return static_cast<uint64_t>(crlf - msg) + 4;
    }
    const char* lf = static_cast<const char*>(memmem(msg, len, "\n\n", 2));
    if (lf != nullptr) {
        *found = true;
        return static_cast<uint64_t>(lf - msg) + 2;
    }
    *found = false;
    return len;
}

// Whether a header field name (up to its colon) is one of the space-separated names.
static bool imap_field_listed(const char* line, size_t name_len, const char* fields) {
    const char* p = fields;
    while (*p != '\0') {
        const char* sp = strchr(p, ' ');
        size_t len = sp != nullptr ? static_cast<size_t>(sp - p) : strlen(p);
        if (len == name_len && tw_ascii_ncasecmp(line, p, len) == 0) {
            return true;
        }
        p = sp != nullptr ? sp + 1 : p + len;
    }
    return false;
}

// The header fields (with their continuation lines) that a HEADER.FIELDS list keeps.
static int32_t imap_header_fields(const twmail_imap_section* sec, const char* msg, uint64_t len,
                                  char** scratch, uint64_t* out_len) {
    bool found = false;
    uint64_t hlen = imap_header_len(msg, len, &found);
    char* out = static_cast<char*>(malloc(static_cast<size_t>(hlen) + 3));
    if (out == nullptr) {
        return -1;
    }
    uint64_t w = 0;
    uint64_t pos = 0;
    bool keep = false;
    while (pos < hlen) {
        const char* line = msg + pos;
        const char* nl =
            static_cast<const char*>(memchr(line, '\n', static_cast<size_t>(hlen - pos)));
        uint64_t llen = nl != nullptr ? static_cast<uint64_t>(nl - line) + 1 : hlen - pos;
        bool blank = (llen == 1) || (llen == 2 && line[0] == '\r');
        if (blank) {
            break;
        }
        if (line[0] != ' ' && line[0] != '\t') {
            const char* colon =
                static_cast<const char*>(memchr(line, ':', static_cast<size_t>(llen)));
            size_t nlen = colon != nullptr ? static_cast<size_t>(colon - line) : 0;
            bool listed = colon != nullptr && imap_field_listed(line, nlen, sec->fields);
            keep = sec->kind == twmail_imap_section_kind::HEADER_FIELDS ? listed : !listed;
        }
        if (keep) {
            memcpy(out + w, line, static_cast<size_t>(llen));
            w += llen;
        }
        pos += llen;
    }
    out[w++] = '\r';
    out[w++] = '\n';
    *scratch = out;
    *out_len = w;
    return 0;
}

int32_t twmail_imap_section_bytes(const twmail_imap_section* sec, const char* msg, uint64_t len,
                                  const char** out_data, uint64_t* out_len, char** scratch) {
    if (sec == nullptr || msg == nullptr || out_data == nullptr || out_len == nullptr ||
        scratch == nullptr) {
        return -1;
    }
    *scratch = nullptr;
    const char* data = msg;
    uint64_t dlen = len;
    bool found = false;
    switch (sec->kind) {
        case twmail_imap_section_kind::FULL:
            break;
        case twmail_imap_section_kind::HEADER:
            dlen = imap_header_len(msg, len, &found);
            break;
        case twmail_imap_section_kind::TEXT: {
            uint64_t hlen = imap_header_len(msg, len, &found);
            data = found ? msg + hlen : msg + len;
            dlen = found ? len - hlen : 0;
            break;
        }
        case twmail_imap_section_kind::HEADER_FIELDS:
        case twmail_imap_section_kind::HEADER_FIELDS_NOT:
            if (imap_header_fields(sec, msg, len, scratch, &dlen) != 0) {
                return -1;
            }
            data = *scratch;
            break;
    }
    if (sec->has_partial) {
        uint64_t off = sec->offset < dlen ? sec->offset : dlen;
        uint64_t count = dlen - off < sec->count ? dlen - off : sec->count;
        data += off;
        dlen = count;
    }
    *out_data = data;
    *out_len = dlen;
    return 0;
}

// ---- FETCH items ---------------------------------------------------------------------------

static bool imap_item_delim(char ch) {
    return ch == '\0' || ch == ' ' || ch == ')' || ch == '(';
}

// Reads the section text between the brackets and an optional <offset.count>. Gives the
// position after the item, or null when it is malformed.
static const char* imap_parse_section(const char* p, const char* label_word, uint8_t is_peek,
                                      twmail_imap_section* sec) {
    const char* close = strchr(p, ']');
    if (close == nullptr) {
        return nullptr;
    }
    size_t slen = static_cast<size_t>(close - p);
    memset(sec, 0, sizeof *sec);
    sec->is_peek = is_peek;
    char part_name[TWMAIL_IMAP_SECTION_LABEL_SIZE];
    if (tw_str_copy_n(part_name, sizeof part_name, p, slen) != 0) {
        return nullptr;
    }
    const char* list = nullptr;
    if (part_name[0] == '\0') {
        sec->kind = twmail_imap_section_kind::FULL;
    } else if (tw_ascii_casecmp(part_name, "HEADER") == 0) {
        sec->kind = twmail_imap_section_kind::HEADER;
    } else if (tw_ascii_casecmp(part_name, "TEXT") == 0 || strcmp(part_name, "1") == 0) {
        // A message is one text part, so part 1 is its text.
        sec->kind = twmail_imap_section_kind::TEXT;
    } else if (tw_ascii_ncasecmp(part_name, "HEADER.FIELDS.NOT", 17) == 0) {
        sec->kind = twmail_imap_section_kind::HEADER_FIELDS_NOT;
        list = part_name + 17;
    } else if (tw_ascii_ncasecmp(part_name, "HEADER.FIELDS", 13) == 0) {
        sec->kind = twmail_imap_section_kind::HEADER_FIELDS;
        list = part_name + 13;
    } else {
        return nullptr;
    }
    if (list != nullptr) {
        while (*list == ' ') {
            list++;
        }
        const char* end = strchr(list, ')');
        if (*list != '(' || end == nullptr) {
            return nullptr;
        }
        // Field names, single-space separated, quotes dropped.
        size_t w = 0;
        for (const char* q = list + 1; q < end && w + 1 < sizeof sec->fields; q++) {
            if (*q == '"') {
                continue;
            }
            if (*q == ' ' && (w == 0 || sec->fields[w - 1] == ' ')) {
                continue;
            }
            sec->fields[w++] = *q;
        }
        while (w > 0 && sec->fields[w - 1] == ' ') {
            w--;
        }
        sec->fields[w] = '\0';
    }
    const char* after = close + 1;
    char partial[48] = "";
    if (*after == '<') {
        char* num_end = nullptr;
        unsigned long long off = strtoull(after + 1, &num_end, 10);
        if (num_end == after + 1 || *num_end != '.') {
            return nullptr;
        }
        const char* count_start = num_end + 1;
        unsigned long long count = strtoull(count_start, &num_end, 10);
        if (num_end == count_start || *num_end != '>') {
            return nullptr;
        }
        sec->has_partial = 1;
        sec->offset = off;
        sec->count = count;
        (void)tw_str_format(partial, sizeof partial, "<%llu>", off);
        after = num_end + 1;
    }
    if (tw_str_format(sec->label, sizeof sec->label, "%s[%s]%s", label_word, part_name, partial) != 0) {
        return nullptr;
    }
    return after;
}

// Adds a section that RFC822 items name.
static int32_t imap_add_rfc822(twmail_imap_fetch_spec* out, twmail_imap_section_kind kind,
                               const char* label) {
    if (out->section_count >= TWMAIL_IMAP_MAX_SECTIONS) {
        return -1;
    }
    twmail_imap_section* sec = &out->sections[out->section_count++];
    memset(sec, 0, sizeof *sec);
    sec->kind = kind;
    sec->is_peek = 1;
    (void)tw_str_copy(sec->label, sizeof sec->label, label);
    return 0;
}

// Finds the section items (BODY[...], BODY.PEEK[...], RFC822, RFC822.HEADER, RFC822.TEXT)
// and a bare BODY, in the order the client gave them.
static int32_t imap_scan_sections(const char* items, twmail_imap_fetch_spec* out) {
    const char* p = items;
    while (*p != '\0') {
        bool at_start = p == items || p[-1] == ' ' || p[-1] == '(';
        if (!at_start) {
            p++;
            continue;
        }
        uint8_t is_peek = strncmp(p, "BODY.PEEK[", 10) == 0 ? 1 : 0;
        if (is_peek || strncmp(p, "BODY[", 5) == 0) {
            if (out->section_count >= TWMAIL_IMAP_MAX_SECTIONS) {
                return -1;
            }
            twmail_imap_section* sec = &out->sections[out->section_count];
            const char* next = imap_parse_section(p + (is_peek ? 10 : 5), "BODY", is_peek, sec);
            if (next == nullptr) {
                return -1;
            }
            out->section_count++;
            p = next;
            continue;
        }
        if (strncmp(p, "RFC822.HEADER", 13) == 0 && imap_item_delim(p[13])) {
            if (imap_add_rfc822(out, twmail_imap_section_kind::HEADER, "RFC822.HEADER") != 0) {
                return -1;
            }
        } else if (strncmp(p, "RFC822.TEXT", 11) == 0 && imap_item_delim(p[11])) {
            if (imap_add_rfc822(out, twmail_imap_section_kind::TEXT, "RFC822.TEXT") != 0) {
                return -1;
            }
        } else if (strncmp(p, "RFC822", 6) == 0 && imap_item_delim(p[6])) {
            if (imap_add_rfc822(out, twmail_imap_section_kind::FULL, "RFC822") != 0) {
                return -1;
            }
        } else if (strncmp(p, "BODY", 4) == 0 && imap_item_delim(p[4])) {
            out->items |= TWMAIL_IMAP_FETCH_BODY;
        }
        p++;
    }
    return 0;
}

int32_t twmail_imap_parse_fetch_items(const char* items, uint8_t is_uid,
                                      twmail_imap_fetch_spec* out) {
    if (items == nullptr || out == nullptr) {
        return -1;
    }
    memset(out, 0, sizeof *out);
    const uint32_t fast = TWMAIL_IMAP_FETCH_UID | TWMAIL_IMAP_FETCH_FLAGS | TWMAIL_IMAP_FETCH_SIZE |
                          TWMAIL_IMAP_FETCH_INTERNALDATE;
    if (strstr(items, "ALL") != nullptr || strstr(items, "FULL") != nullptr) {
        out->items = fast | TWMAIL_IMAP_FETCH_ENVELOPE;
    } else if (strstr(items, "FAST") != nullptr) {
        out->items = fast;
        if (strstr(items, "ENVELOPE") != nullptr) {
            out->items |= TWMAIL_IMAP_FETCH_ENVELOPE;
        }
    } else {
        if (strstr(items, "UID") != nullptr) {
            out->items |= TWMAIL_IMAP_FETCH_UID;
        }
        if (strstr(items, "FLAGS") != nullptr) {
            out->items |= TWMAIL_IMAP_FETCH_FLAGS;
        }
        if (strstr(items, "RFC822.SIZE") != nullptr) {
            out->items |= TWMAIL_IMAP_FETCH_SIZE;
        }
        if (strstr(items, "INTERNALDATE") != nullptr) {
            out->items |= TWMAIL_IMAP_FETCH_INTERNALDATE;
        }
        if (strstr(items, "ENVELOPE") != nullptr) {
            out->items |= TWMAIL_IMAP_FETCH_ENVELOPE;
        }
    }
    if (strstr(items, "BODYSTRUCTURE") != nullptr) {
        out->items |= TWMAIL_IMAP_FETCH_BODYSTRUCTURE;
    }
    // UID FETCH names the UID first on every line anyway.
    if (is_uid) {
        out->items |= TWMAIL_IMAP_FETCH_UID;
    }
    if (imap_scan_sections(items, out) != 0) {
        return -1;
    }
    // Only a plain BODY[] marks the message read; a PEEK anywhere in the list keeps it unread.
    bool peek_all = strstr(items, "BODY.PEEK[]") != nullptr;
    for (int32_t i = 0; i < out->section_count; i++) {
        twmail_imap_section* sec = &out->sections[i];
        sec->sets_seen = (!sec->is_peek && sec->kind == twmail_imap_section_kind::FULL &&
                          strncmp(sec->label, "BODY[", 5) == 0 && !peek_all)
                             ? 1
                             : 0;
    }
    return 0;
}

// ---- One message -------------------------------------------------------------------------------

static void imap_env_value(twmail_imap_out* o, const char* value) {
    char quoted[2 * TWMAIL_IMAP_ENV_VALUE_SIZE + 32];
    size_t qlen = 0;
    if (twmail_imap_quote(value, strlen(value), quoted, sizeof quoted, &qlen) != 0) {
        twmail_imap_out_text(o, "\"\"");
        return;
    }
    twmail_imap_out_add(o, quoted, qlen);
}

static void imap_fetch_envelope(twmail_imap_out* o, const char* msg, uint64_t len) {
    if (msg == nullptr) {
        twmail_imap_out_text(o, "ENVELOPE (NIL NIL NIL NIL NIL NIL NIL NIL NIL NIL) ");
        return;
    }
    char values[IMAP_ENV_FIELD_COUNT][TWMAIL_IMAP_ENV_VALUE_SIZE];
    memset(values, 0, sizeof values);
    bool found = false;
    uint64_t hlen = imap_header_len(msg, len, &found);
    uint64_t pos = 0;
    while (pos < hlen) {
        const char* line = msg + pos;
        const char* nl =
            static_cast<const char*>(memchr(line, '\n', static_cast<size_t>(hlen - pos)));
        uint64_t llen = nl != nullptr ? static_cast<uint64_t>(nl - line) : hlen - pos;
        for (int32_t f = 0; f < IMAP_ENV_FIELD_COUNT; f++) {
            size_t nlen = strlen(s_env_fields[f].name);
            if (llen < nlen || tw_ascii_ncasecmp(line, s_env_fields[f].name, nlen) != 0) {
                continue;
            }
            const char* v = line + nlen;
            const char* vend = line + llen;
            while (v < vend && *v == ' ') {
                v++;
            }
            if (vend > v && vend[-1] == '\r') {
                vend--;
            }
            // Cut so a quoted value with its two quotes still fits the field's buffer.
            size_t keep = static_cast<size_t>(vend - v);
            if (keep > s_env_fields[f].size - 3) {
                keep = s_env_fields[f].size - 3;
            }
            memcpy(values[f], v, keep);
            values[f][keep] = '\0';
        }
        pos += llen + 1;
    }
    twmail_imap_out_text(o, "ENVELOPE (");
    imap_env_value(o, values[0]);
    twmail_imap_out_text(o, " ");
    imap_env_value(o, values[1]);
    for (int32_t i = 0; i < 3; i++) {
        twmail_imap_out_text(o, " ((");
        imap_env_value(o, values[2]);
        twmail_imap_out_text(o, " NIL NIL NIL))");
    }
    twmail_imap_out_text(o, " ((");
    imap_env_value(o, values[3]);
    twmail_imap_out_text(o, " NIL NIL NIL)) NIL NIL NIL ");
    imap_env_value(o, values[4]);
    twmail_imap_out_text(o, ") ");
}

static void imap_fetch_internaldate(twmail_imap_out* o, int64_t ts) {
    struct tm tmv;
    memset(&tmv, 0, sizeof tmv);
    if (tw_gmtime(ts, &tmv) != 0) {
        return;
    }
    twmail_imap_out_format(o, "INTERNALDATE \"%02d-%s-%04d %02d:%02d:%02d +0000\" ", tmv.tm_mday,
                    tw_month_abbr(tmv.tm_mon), tmv.tm_year + 1900, tmv.tm_hour, tmv.tm_min,
                    tmv.tm_sec);
}

// Writes one section item: its label, the literal size, then the bytes. Large bodies go
// straight from the loaded file into the output queue instead of through the builder.
static int32_t imap_fetch_section(twmail_imap_client* c, twmail_imap_out* o,
                                  const twmail_imap_section* sec, const char* msg, uint64_t len) {
    const char* data = nullptr;
    uint64_t dlen = 0;
    char* scratch = nullptr;
    if (twmail_imap_section_bytes(sec, msg, len, &data, &dlen, &scratch) != 0) {
        return -1;
    }
    twmail_imap_out_format(o, "%s {%llu}\r\n", sec->label, static_cast<unsigned long long>(dlen));
    int32_t rc = 0;
    if (dlen > TWMAIL_IMAP_FETCH_BATCH_BYTES) {
        rc = twmail_imap_out_flush(c, o);
        if (rc == 0 && twmail_imap_write_all(c, data, dlen) != 0) {
            rc = -1;
        }
    } else {
        twmail_imap_out_add(o, data, static_cast<size_t>(dlen));
    }
    free(scratch);
    twmail_imap_out_text(o, " ");
    return rc;
}

// Answers one message of the FETCH set. -1 when output was lost (the connection must end).
static int32_t imap_fetch_one(twmail_imap_server* s, twmail_imap_client* c, twmail_imap_out* o,
                              int32_t seq) {
    twmail_msg* m = &c->listing.msgs[seq - 1];
    const twmail_imap_fetch_spec* f = &c->fetch_spec;
    s->messages_fetched++;
    twmail_imap_out_format(o, "* %d FETCH (", seq);
    if (f->items & TWMAIL_IMAP_FETCH_UID) {
        twmail_imap_out_format(o, "UID %u ", m->uid);
    }
    if (f->items & TWMAIL_IMAP_FETCH_FLAGS) {
        char names[TWMAIL_IMAP_FLAGS_TEXT_SIZE];
        twmail_imap_flags_str(static_cast<int32_t>(m->flags), names);
        twmail_imap_out_format(o, "FLAGS (%s) ", names);
    }
    // Listings leave sizes unread; the items that show one read it here, once.
    if (f->items & (TWMAIL_IMAP_FETCH_SIZE | TWMAIL_IMAP_FETCH_BODYSTRUCTURE |
                    TWMAIL_IMAP_FETCH_BODY)) {
        if (twmail_maildir_msg_size(s->maildir, c->user, c->mailbox, m) < 0) {
            m->size = 0;  // gone since the listing: show an empty message, not a bad number
        }
    }
    if (f->items & TWMAIL_IMAP_FETCH_SIZE) {
        twmail_imap_out_format(o, "RFC822.SIZE %lld ", static_cast<long long>(m->size));
    }
    if (f->items & TWMAIL_IMAP_FETCH_INTERNALDATE) {
        imap_fetch_internaldate(o, m->timestamp);
    }
    char* msg = nullptr;
    uint64_t len = 0;
    bool need_text = (f->items & TWMAIL_IMAP_FETCH_ENVELOPE) || f->section_count > 0;
    if (need_text &&
        twmail_maildir_read_folder(s->maildir, c->user, c->mailbox, m->filename, &msg, &len) != 0) {
        msg = nullptr;
    }
    if (f->items & TWMAIL_IMAP_FETCH_ENVELOPE) {
        imap_fetch_envelope(o, msg, len);
    }
    if (f->items & TWMAIL_IMAP_FETCH_BODYSTRUCTURE) {
        twmail_imap_out_text(o, "BODYSTRUCTURE ");
        twmail_imap_out_format(o, s_body_structure, static_cast<long long>(m->size));
        twmail_imap_out_text(o, " ");
    }
    if (f->items & TWMAIL_IMAP_FETCH_BODY) {
        twmail_imap_out_text(o, "BODY ");
        twmail_imap_out_format(o, s_body_structure, static_cast<long long>(m->size));
        twmail_imap_out_text(o, " ");
    }
    int32_t rc = 0;
    bool mark_seen = false;
    for (int32_t i = 0; msg != nullptr && i < f->section_count && rc == 0; i++) {
        rc = imap_fetch_section(c, o, &f->sections[i], msg, len);
        mark_seen = mark_seen || f->sections[i].sets_seen;
    }
    free(msg);
    if (o->len > 0 && o->buf[o->len - 1] == ' ') {
        o->len--;
    }
    twmail_imap_out_text(o, ")\r\n");
    if (mark_seen && (m->flags & TWMAIL_FLAG_SEEN) == 0) {
        (void)twmail_imap_apply_flags(s, c, m, m->flags | TWMAIL_FLAG_SEEN);
    }
    if (rc == 0 && o->len >= TWMAIL_IMAP_FETCH_BATCH_BYTES) {
        rc = twmail_imap_out_flush(c, o);
    }
    return rc;
}

void twmail_imap_fetch_reset(twmail_imap_client* c) {
    if (c == nullptr) {
        return;
    }
    twmail_imap_seqset_free(&c->fetch_set);
    c->fetch_pos = 0;
    if (c->mode == twmail_imap_mode::FETCHING) {
        twmail_imap_set_mode(c, twmail_imap_mode::COMMAND);
    }
}

void twmail_imap_fetch_continue(twmail_imap_server* s, twmail_imap_client* c) {
    if (s == nullptr || c == nullptr || c->fd < 0) {
        return;
    }
    twmail_imap_out o;
    memset(&o, 0, sizeof o);
    int32_t rc = 0;
    while (c->fetch_pos < c->fetch_set.count && rc == 0) {
        if (twmail_tls_outq_pending(&c->outq) >= TWMAIL_TLS_OUTQ_HIGH_WATER_BYTES) {
            break;
        }
        int32_t seq = c->fetch_set.items[c->fetch_pos++];
        if (seq >= 1 && seq <= c->listing.count) {
            rc = imap_fetch_one(s, c, &o, seq);
        }
    }
    if (rc == 0) {
        rc = twmail_imap_out_flush(c, &o);
    }
    twmail_imap_out_free(&o);
    if (rc != 0) {
        // Part of a response is lost; the client can no longer follow, so it is let go.
        twmail_imap_fetch_reset(c);
        c->outq.close_after_flush = 1;
        return;
    }
    if (c->fetch_pos < c->fetch_set.count) {
        twmail_imap_set_mode(c, twmail_imap_mode::FETCHING);
        return;
    }
    uint8_t is_uid = c->fetch_is_uid;
    twmail_imap_fetch_reset(c);
    (void)twmail_imap_send(c, is_uid ? "%s OK UID FETCH completed" : "%s OK FETCH completed",
                           c->tag);
}

// ---- Commands -----------------------------------------------------------------------------------

// Takes the set, the text up to the first space, and answers a missing rest or a set too
// long for the parser (a cut set would name other messages). 0 with *rest, or -1 answered.
int32_t twmail_imap_take_set(twmail_imap_client* c, const char* tag, const char* args,
                             bool is_fetch, char set[TWMAIL_IMAP_SET_SIZE], const char** rest) {
    const char* sp = strchr(args, ' ');
    size_t len = sp != nullptr ? static_cast<size_t>(sp - args) : strlen(args);
    if (len >= TWMAIL_IMAP_SET_SIZE) {
        (void)twmail_imap_send(c, "%s BAD Set too long", tag);
        return -1;
    }
    if (sp == nullptr) {
        if (is_fetch) {
            (void)twmail_imap_send(c, "%s BAD Missing fetch items", tag);
        } else {
            (void)twmail_imap_send(c, "%s BAD Missing arguments", tag);
        }
        return -1;
    }
    (void)tw_str_copy_n(set, TWMAIL_IMAP_SET_SIZE, args, len);
    *rest = sp + 1;
    return 0;
}

void twmail_imap_parse_set(twmail_imap_client* c, const char* set, bool is_uid,
                           twmail_seqset* out) {
    if (is_uid) {
        (void)twmail_imap_parse_uidset(out, set, &c->listing);
    } else {
        (void)twmail_imap_parse_seqset(out, set, c->listing.count);
    }
}

static void imap_cmd_search(twmail_imap_client* c, const char* tag, const char* text, bool is_uid) {
    uint32_t mask = 0;
    uint32_t want = 0;
    if (strstr(text, "UNSEEN") != nullptr) {
        mask = TWMAIL_FLAG_SEEN;
    } else if (strstr(text, "SEEN") != nullptr) {
        mask = want = TWMAIL_FLAG_SEEN;
    } else if (strstr(text, "DELETED") != nullptr) {
        mask = want = TWMAIL_FLAG_DELETED;
    } else if (strstr(text, "FLAGGED") != nullptr) {
        mask = want = TWMAIL_FLAG_FLAGGED;
    }
    twmail_imap_out o;
    memset(&o, 0, sizeof o);
    twmail_imap_out_text(&o, "* SEARCH");
    for (int32_t i = 0; i < c->listing.count; i++) {
        const twmail_msg* m = &c->listing.msgs[i];
        if ((m->flags & mask) == want) {
            twmail_imap_out_format(&o, " %u", is_uid ? m->uid : static_cast<uint32_t>(i + 1));
        }
    }
    twmail_imap_out_text(&o, "\r\n");
    if (o.failed) {
        twmail_imap_out_free(&o);
        (void)twmail_imap_send(c, "%s NO Server out of memory", tag);
        return;
    }
    (void)twmail_imap_out_flush(c, &o);
    twmail_imap_out_free(&o);
    (void)twmail_imap_send(c, is_uid ? "%s OK UID SEARCH completed" : "%s OK SEARCH completed",
                           tag);
}

static void imap_cmd_fetch(twmail_imap_server* s, twmail_imap_client* c, const char* tag,
                           const char* args, bool is_uid) {
    char set[TWMAIL_IMAP_SET_SIZE];
    const char* items = nullptr;
    if (twmail_imap_take_set(c, tag, args, true, set, &items) != 0) {
        return;
    }
    if (twmail_imap_parse_fetch_items(items, is_uid ? 1 : 0, &c->fetch_spec) != 0) {
        (void)twmail_imap_send(c, "%s BAD Invalid fetch items", tag);
        return;
    }
    twmail_imap_seqset_free(&c->fetch_set);
    twmail_imap_parse_set(c, set, is_uid, &c->fetch_set);
    c->fetch_pos = 0;
    c->fetch_is_uid = is_uid ? 1 : 0;
    (void)tw_str_copy(c->tag, sizeof c->tag, tag);
    twmail_imap_fetch_continue(s, c);
}

static void imap_cmd_uid(twmail_imap_server* s, twmail_imap_client* c, const char* tag,
                         const char* args) {
    char sub[32];
    const char* sp = strchr(args, ' ');
    const char* rest = sp != nullptr ? sp + 1 : "";
    (void)tw_str_copy_n(sub, sizeof sub, args,
                        sp != nullptr ? static_cast<size_t>(sp - args) : strlen(args));
    if (twmail_imap_cmd_is(sub, "FETCH")) {
        imap_cmd_fetch(s, c, tag, rest, true);
    } else if (twmail_imap_cmd_is(sub, "SEARCH")) {
        imap_cmd_search(c, tag, rest, true);
    } else if (twmail_imap_cmd_is(sub, "STORE")) {
        twmail_imap_cmd_store(s, c, tag, rest, true);
    } else if (twmail_imap_cmd_is(sub, "COPY")) {
        twmail_imap_cmd_copy(s, c, tag, rest, true, false);
    } else if (twmail_imap_cmd_is(sub, "MOVE")) {
        twmail_imap_cmd_copy(s, c, tag, rest, true, true);
    } else if (twmail_imap_cmd_is(sub, "EXPUNGE")) {
        twmail_imap_cmd_uid_expunge(s, c, tag, rest);
    } else {
        (void)twmail_imap_send(c, "%s BAD Unsupported UID subcommand", tag);
    }
}

void twmail_imap_message_command(twmail_imap_server* s, twmail_imap_client* c, const char* tag,
                                 const char* word, const char* args) {
    if (s == nullptr || c == nullptr || tag == nullptr || word == nullptr || args == nullptr) {
        return;
    }
    if (twmail_imap_cmd_is(word, "SEARCH")) {
        imap_cmd_search(c, tag, args, false);
    } else if (twmail_imap_cmd_is(word, "FETCH")) {
        imap_cmd_fetch(s, c, tag, args, false);
    } else if (twmail_imap_cmd_is(word, "STORE")) {
        twmail_imap_cmd_store(s, c, tag, args, false);
    } else if (twmail_imap_cmd_is(word, "COPY")) {
        twmail_imap_cmd_copy(s, c, tag, args, false, false);
    } else if (twmail_imap_cmd_is(word, "MOVE")) {
        twmail_imap_cmd_copy(s, c, tag, args, false, true);
    } else if (twmail_imap_cmd_is(word, "UID")) {
        imap_cmd_uid(s, c, tag, args);
    }
}

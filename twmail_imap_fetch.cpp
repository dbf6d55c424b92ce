// FETCH and UID FETCH on the selected mailbox, and the response builder and message sets
// the other message commands share (STORE, COPY, MOVE and EXPUNGE live in their own file).
// FETCH keeps a cursor in the client record and pauses while the output queue is above its
// high-water mark, so a set of large messages never sits in memory at once.
#include "twmail_imap_internal.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "libtwutil/tw_log.h"
#include "libtwutil/tw_mailfmt.h"
#include "libtwutil/tw_platform.h"
#include "twmail_maildir.h"
#include "twmail_mime.h"

// ---- Output builder -----------------------------------------------------------------------------

void twmail_imap_out_add(twmail_imap_out* o, const void* data, size_t len) {
    // A failed builder drops every later append, so callers can chain writes without checking each
    // one; twmail_imap_out_flush reports the loss once and clears the mark.
    if (o->failed || len == 0) {
        return;
    }
    // Capacity starts at 4096 and doubles until the new bytes fit: adding 10000 bytes to an empty
    // builder steps through 4096 and 8192 to 16384.
    if (o->len + len > o->cap) {
        size_t cap = o->cap > 0 ? o->cap : 4096;
        while (cap < o->len + len) {
            cap *= 2;
        }
        // The result goes into its own pointer because a failed realloc leaves the old block
        // allocated; o->buf still owns it and twmail_imap_out_free releases it.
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

// Adds protocol text as it stands, without quoting or escaping. Header values and other message
// data go through twmail_imap_out_string instead.
void twmail_imap_out_text(twmail_imap_out* o, const char* text) {
    twmail_imap_out_add(o, text, strlen(text));
}

void twmail_imap_out_format(twmail_imap_out* o, const char* fmt, ...) {
    char tmp[512];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(tmp, sizeof tmp, fmt, ap);
    va_end(ap);
    // The formatted text must fit in 511 bytes plus the terminator. A longer result counts as lost
    // output rather than being added cut, as a shortened line would break the response syntax.
    if (n < 0 || static_cast<size_t>(n) >= sizeof tmp) {
        o->failed = 1;
        return;
    }
    twmail_imap_out_add(o, tmp, static_cast<size_t>(n));
}

// Moves the built bytes into the output queue. 0, or -1 when bytes were lost.
int32_t twmail_imap_out_flush(twmail_imap_client* c, twmail_imap_out* o) {
    // Bytes gathered before a failed append are still queued, but the result is -1, so the caller
    // knows the stream has a gap.
    int32_t rc = o->failed ? -1 : 0;
    if (o->len > 0 && twmail_imap_write_all(c, o->buf, o->len) != 0) {
        rc = -1;
    }
    // The buffer and its capacity stay for the next batch; only the length and the failure mark
    // start over.
    o->len = 0;
    o->failed = 0;
    return rc;
}

// The builder may be used again afterwards: with null buffer and zero capacity, the next append
// allocates from the start size.
void twmail_imap_out_free(twmail_imap_out* o) {
    free(o->buf);
    o->buf = nullptr;
    o->len = 0;
    o->cap = 0;
}

// ---- Strings ------------------------------------------------------------------------------------

void twmail_imap_out_string(twmail_imap_out* o, const char* text, size_t len) {
    // A quoted string cannot carry CR, LF, NUL or 8-bit bytes, so a single one of them switches
    // the whole value to a literal, whose byte count comes first. A five-byte UTF-8 word such as
    // "caf" plus a two-byte letter goes out as {5}, CRLF and the five bytes, with no escaping.
    bool literal = false;
    for (size_t i = 0; i < len && !literal; i++) {
        unsigned char ch = static_cast<unsigned char>(text[i]);
        literal = ch == '\r' || ch == '\n' || ch == '\0' || ch > 127;
    }
    if (literal) {
        twmail_imap_out_format(o, "{%zu}\r\n", len);
        twmail_imap_out_add(o, text, len);
        return;
    }
    twmail_imap_out_add(o, "\"", 1);
    // run marks the first byte not yet written, so unescaped stretches are copied in one piece.
    size_t run = 0;
    for (size_t i = 0; i < len; i++) {
        if (text[i] == '"' || text[i] == '\\') {
            twmail_imap_out_add(o, text + run, i - run);
            twmail_imap_out_add(o, "\\", 1);
            // The quote or backslash itself opens the next run, so it is written after its escape.
            // For a"b the writes are a, then a backslash, then "b.
            run = i;
        }
    }
    twmail_imap_out_add(o, text + run, len - run);
    twmail_imap_out_add(o, "\"", 1);
}

// A span as a string, or NIL when it is empty.
static void imap_out_nspan(twmail_imap_out* o, twmail_mime_span s) {
    if (s.len == 0) {
        twmail_imap_out_text(o, "NIL");
    } else {
        twmail_imap_out_string(o, s.p, s.len);
    }
}

// A header field's unfolded value as a string, or NIL when the header lacks it.
static void imap_out_field(twmail_imap_out* o, const char* hdr, uint64_t hlen, const char* name,
                           char* buf, size_t buf_size) {
    // A negative length means the field is absent and gives NIL. A length of 0 is a present but
    // empty field and gives "" instead. buf is only scratch space, overwritten by each call.
    int64_t n = twmail_mime_field_get(hdr, hlen, name, buf, buf_size);
    if (n < 0) {
        twmail_imap_out_text(o, "NIL");
    } else {
        twmail_imap_out_string(o, buf, static_cast<size_t>(n));
    }
}

// ---- ENVELOPE -----------------------------------------------------------------------------------

// What one ENVELOPE is built in; on the heap, as it is larger than a stack buffer should be.
struct imap_env_work {
    // Each field read overwrites this buffer and each address parse overwrites list, so nothing
    // from an earlier field can be relied on after the next one is read.
    char value[TWMAIL_MIME_FIELD_MAX_BYTES];
    twmail_mime_addr_list list;
};

// Writes the address list of a field. false (nothing written) when the field is absent or
// holds no address, so the caller can write NIL or fall back to From.
static bool imap_env_addrs(twmail_imap_out* o, const char* hdr, uint64_t hlen, const char* name,
                           imap_env_work* w) {
    int64_t n = twmail_mime_field_get(hdr, hlen, name, w->value, sizeof w->value);
    if (n < 0) {
        return false;
    }
    // Nothing has been written up to the count check below. Callers depend on that: after a false
    // result they write NIL or try another field in the same position.
    twmail_mime_addr_parse(w->value, static_cast<size_t>(n), &w->list);
    if (w->list.count == 0) {
        return false;
    }
    twmail_imap_out_text(o, "(");
    for (int32_t i = 0; i < w->list.count; i++) {
        const twmail_mime_addr* a = &w->list.addrs[i];
        if (a->kind == twmail_mime_addr_kind::GROUP_END) {
            twmail_imap_out_text(o, "(NIL NIL NIL NIL)");
            continue;
        }
        twmail_imap_out_text(o, "(");
        if (a->kind == twmail_mime_addr_kind::GROUP_START) {
            twmail_imap_out_text(o, "NIL NIL ");
            // The group name takes the mailbox position, and the NIL host is what tells a client
            // that this is a group start and not an address.
            twmail_imap_out_string(o, a->name.p, a->name.len);
            twmail_imap_out_text(o, " NIL)");
            continue;
        }
        imap_out_nspan(o, a->name);
        twmail_imap_out_text(o, " ");
        imap_out_nspan(o, a->route);
        twmail_imap_out_text(o, " ");
        imap_out_nspan(o, a->mailbox);
        twmail_imap_out_text(o, " ");
        imap_out_nspan(o, a->host);
        twmail_imap_out_text(o, ")");
    }
    twmail_imap_out_text(o, ")");
    return true;
}

// Writes the ten envelope fields in the order the protocol fixes: date, subject, from, sender,
// reply-to, to, cc, bcc, in-reply-to, message-id. Clients read them by position, so every absent
// field still needs its NIL.
void twmail_imap_out_envelope(twmail_imap_out* o, const char* hdr, uint64_t hlen) {
    imap_env_work* w = static_cast<imap_env_work*>(malloc(sizeof(imap_env_work)));
    // Without a header or work memory, ten NILs keep the response well formed. free accepts the
    // null pointer, so one branch serves both cases.
    if (w == nullptr || hdr == nullptr) {
        free(w);
        twmail_imap_out_text(o, "(NIL NIL NIL NIL NIL NIL NIL NIL NIL NIL)");
        return;
    }
    twmail_imap_out_text(o, "(");
    imap_out_field(o, hdr, hlen, "Date", w->value, sizeof w->value);
    twmail_imap_out_text(o, " ");
    imap_out_field(o, hdr, hlen, "Subject", w->value, sizeof w->value);
    twmail_imap_out_text(o, " ");
    // Remembered so that the defaults below do not look for From again when it is known to hold no
    // address.
    bool has_from = imap_env_addrs(o, hdr, hlen, "From", w);
    if (!has_from) {
        twmail_imap_out_text(o, "NIL");
    }
    // Sender and Reply-To default to From.
    static const char* const s_from_defaults[] = {"Sender", "Reply-To"};
    for (const char* name : s_from_defaults) {
        twmail_imap_out_text(o, " ");
        // The field's own addresses come first, then From, then NIL. From is read and parsed again
        // because w has been reused since. A message with only a From field therefore shows the
        // same list three times.
        if (!imap_env_addrs(o, hdr, hlen, name, w) &&
            (!has_from || !imap_env_addrs(o, hdr, hlen, "From", w))) {
            twmail_imap_out_text(o, "NIL");
        }
    }
    // These lists have no fallback: an absent field, or one without addresses, is NIL.
    static const char* const s_lists[] = {"To", "Cc", "Bcc"};
    for (const char* name : s_lists) {
        twmail_imap_out_text(o, " ");
        if (!imap_env_addrs(o, hdr, hlen, name, w)) {
            twmail_imap_out_text(o, "NIL");
        }
    }
    twmail_imap_out_text(o, " ");
    imap_out_field(o, hdr, hlen, "In-Reply-To", w->value, sizeof w->value);
    twmail_imap_out_text(o, " ");
    imap_out_field(o, hdr, hlen, "Message-ID", w->value, sizeof w->value);
    twmail_imap_out_text(o, ")");
    free(w);
}

// ---- BODYSTRUCTURE ------------------------------------------------------------------------------

struct imap_struct_work {
    // Holds the text of the field read last. It is refilled for every header field, so a parsed
    // value is written out before the next read.
    char field[TWMAIL_MIME_FIELD_MAX_BYTES];
    // Kept apart from field, because the pieces of a continued parameter are collected here while
    // the parsed value they come from is still in use.
    char merged[TWMAIL_MIME_FIELD_MAX_BYTES];
    twmail_mime_value value;
};

// Lengths are compared first, so a longer word that merely starts with the wanted one does not
// match.
static bool imap_span_is(twmail_mime_span s, const char* word) {
    size_t n = strlen(word);
    return s.len == n && tw_ascii_ncasecmp(s.p, word, n) == 0;
}

// The base of a parameter name (before its first "*") and its section: -1 for a plain name,
// 0 for "name*" and "name*0", n for "name*n". *is_extended: the name ends in "*".
static size_t imap_param_base(twmail_mime_span name, int32_t* section, bool* is_extended) {
    // For "filename*1*" this gives base 8, section 1 and the extended mark; "filename*" gives base
    // 8, section 0 and the mark; plain "filename" gives base 8 and section -1.
    const char* star = static_cast<const char*>(memchr(name.p, '*', name.len));
    *section = -1;
    *is_extended = name.len > 0 && name.p[name.len - 1] == '*';
    if (star == nullptr) {
        return name.len;
    }
    size_t base = static_cast<size_t>(star - name.p);
    int32_t n = 0;
    for (const char* d = star + 1; d < name.p + name.len && *d >= '0' && *d <= '9'; d++) {
        // Digits stop counting once n reaches 100000, so n stays at 999999 or less and a long run
        // of digits cannot overflow it.
        n = n < 100000 ? n * 10 + (*d - '0') : n;
    }
    *section = n;
    return base;
}

// The section of parameter j when its base name is name[0, base) (ASCII case ignored), else -1.
static int32_t imap_param_section_of(const twmail_mime_value* v, int32_t j, twmail_mime_span name,
                                     size_t base, bool* is_extended) {
    // A plain parameter with the same base also gives -1, because its section is -1. The lengths
    // are compared before the bytes, which keeps the comparison inside both names.
    int32_t sec = -1;
    if (imap_param_base(v->names[j], &sec, is_extended) != base ||
        tw_ascii_ncasecmp(v->names[j].p, name.p, base) != 0) {
        return -1;
    }
    return sec;
}

// Writes the parameters; continuations (RFC 2231) are joined into one value under the base
// name, with "*" kept when the value carries a charset, as the common servers show them.
static void imap_out_params(twmail_imap_out* o, const twmail_mime_value* v, bool text_default,
                            imap_struct_work* w) {
    // A null value stands for a Content-Type that could not be read. text_default is set for text
    // types, where a list without parameters is shown with the charset that MIME assumes.
    if (v == nullptr || v->param_count == 0) {
        twmail_imap_out_text(o, text_default ? "(\"charset\" \"us-ascii\")" : "NIL");
        return;
    }
    twmail_imap_out_text(o, "(");
    // Shared by both loops below, so the separator is right whether the list opens with a plain
    // parameter or a joined one.
    bool first = true;
    for (int32_t i = 0; i < v->param_count; i++) {
        // The first pass writes the plain parameters only. Names with a star wait for the second
        // pass, so joined values come after the plain ones whatever their order in the header.
        if (memchr(v->names[i].p, '*', v->names[i].len) != nullptr) {
            continue;
        }
        twmail_imap_out_text(o, first ? "" : " ");
        twmail_imap_out_string(o, v->names[i].p, v->names[i].len);
        twmail_imap_out_text(o, " ");
        twmail_imap_out_string(o, v->values[i].p, v->values[i].len);
        first = false;
    }
    for (int32_t i = 0; i < v->param_count; i++) {
        int32_t sec = -1;
        bool ext = false;
        size_t base = imap_param_base(v->names[i], &sec, &ext);
        bool seen = false;
        // If an earlier parameter has the same base and a section number, that base was already
        // joined and written when the outer loop stood there; this keeps it to one entry.
        for (int32_t j = 0; j < i && !seen; j++) {
            bool e2 = false;
            seen = imap_param_section_of(v, j, v->names[i], base, &e2) >= 0;
        }
        // A negative section is a plain parameter, which the first pass has written.
        if (sec < 0 || seen) {
            continue;
        }
        // Join sections 0, 1, 2... of this base in order; the first says whether it is encoded.
        size_t len = 0;
        // Traced on filename*0*=UTF-8''a and filename*1=b: section 0 sets encoded and gives
        // UTF-8''a, section 1 adds b, and the entry becomes "filename*" "UTF-8''ab".
        bool encoded = false;
        // Sections are looked up by number, so their order in the header does not matter. The join
        // ends at the first number not found: with sections 0, 1 and 3 only 0 and 1 are used.
        for (int32_t want = 0; want <= v->param_count; want++) {
            int32_t found = -1;
            for (int32_t j = 0; j < v->param_count && found < 0; j++) {
                bool e2 = false;
                if (imap_param_section_of(v, j, v->names[i], base, &e2) == want) {
                    found = j;
                    // Only section 0 decides, since in RFC 2231 the charset prefix stands in the
                    // first piece. A star on a later section does not change the key.
                    encoded = want == 0 ? e2 : encoded;
                }
            }
            if (found < 0) {
                break;
            }
            size_t n = v->values[found].len;
            // The last piece is clipped to the room left, so len never passes the size of merged;
            // further pieces then add nothing.
            if (len + n > sizeof w->merged) {
                n = sizeof w->merged - len;
            }
            memcpy(w->merged + len, v->values[found].p, n);
            len += n;
        }
        twmail_imap_out_text(o, first ? "" : " ");
        char key[TWMAIL_IMAP_WORD_SIZE];
        (void)tw_str_copy_n(key, sizeof key, v->names[i].p, base);
        // The star tells the client that the value still carries its charset prefix and percent
        // encoding, which are passed on undecoded.
        if (encoded) {
            (void)tw_str_format(key, sizeof key, "%.*s*", static_cast<int>(base), v->names[i].p);
        }
        twmail_imap_out_string(o, key, strlen(key));
        twmail_imap_out_text(o, " ");
        twmail_imap_out_string(o, w->merged, len);
        first = false;
    }
    twmail_imap_out_text(o, ")");
}

// Reads a structured field into w->value. false when it is absent or unreadable.
static bool imap_read_value(const char* hdr, uint64_t hlen, const char* name, uint8_t has_subtype,
                            imap_struct_work* w) {
    // has_subtype is 1 for values of the form type/subtype, as in Content-Type, and 0 for a single
    // word such as a disposition. On false, w->value must not be used.
    int64_t n = twmail_mime_field_get(hdr, hlen, name, w->field, sizeof w->field);
    return n >= 0 &&
           twmail_mime_value_parse(w->field, static_cast<size_t>(n), has_subtype, &w->value) == 0;
}

// The extension data after a leaf's or a multipart's own fields: disposition, language and
// location (a leaf's MD5 comes first).
static void imap_out_extension(twmail_imap_out* o, const char* hdr, uint64_t hlen, bool is_leaf,
                               imap_struct_work* w) {
    // These fields are positional as well, so each absent one writes NIL. A multipart has no MD5
    // position at all; writing NIL there would shift the fields after it.
    if (is_leaf) {
        twmail_imap_out_text(o, " ");
        imap_out_field(o, hdr, hlen, "Content-MD5", w->field, sizeof w->field);
    }
    twmail_imap_out_text(o, " ");
    // "attachment; filename=a.pdf" is written as ("attachment" ("filename" "a.pdf")); without
    // parameters the inner list is NIL.
    if (imap_read_value(hdr, hlen, "Content-Disposition", 0, w)) {
        twmail_imap_out_text(o, "(");
        twmail_imap_out_string(o, w->value.type.p, w->value.type.len);
        twmail_imap_out_text(o, " ");
        imap_out_params(o, &w->value, false, w);
        twmail_imap_out_text(o, ")");
    } else {
        twmail_imap_out_text(o, "NIL");
    }
    twmail_imap_out_text(o, " ");
    // This refills w->field, which is fine only because the disposition has been written
    // completely by now.
    int64_t n = twmail_mime_field_get(hdr, hlen, "Content-Language", w->field, sizeof w->field);
    // An empty value is treated like an absent field here, because there would be no tag to put in
    // the list.
    if (n <= 0) {
        twmail_imap_out_text(o, "NIL");
    } else {
        // A list of language tags separated by commas and blanks.
        twmail_imap_out_text(o, "(");
        bool first = true;
        const char* p = w->field;
        const char* end = w->field + n;
        // Each round skips separators and then takes one tag, so "en, de" gives ("en" "de").
        while (p < end) {
            while (p < end && (*p == ',' || *p == ' ' || *p == '\t')) {
                p++;
            }
            const char* tag = p;
            while (p < end && *p != ',' && *p != ' ' && *p != '\t') {
                p++;
            }
            // Trailing separators leave an empty tag at the end, which is not written.
            if (p > tag) {
                twmail_imap_out_text(o, first ? "" : " ");
                twmail_imap_out_string(o, tag, static_cast<size_t>(p - tag));
                first = false;
            }
        }
        twmail_imap_out_text(o, ")");
    }
    twmail_imap_out_text(o, " ");
    imap_out_field(o, hdr, hlen, "Content-Location", w->field, sizeof w->field);
}

// Declared ahead because the two writers call each other: a multipart writes its children through
// this function, which hands nested multiparts back.
static void imap_out_part(twmail_imap_out* o, const char* msg, const twmail_mime_tree* tree,
                          int32_t idx, bool extended, imap_struct_work* w);

static void imap_out_multipart(twmail_imap_out* o, const char* msg, const twmail_mime_tree* tree,
                               int32_t idx, bool extended, imap_struct_work* w) {
    const twmail_mime_part* p = &tree->parts[idx];
    const char* hdr = msg + p->header_off;
    twmail_imap_out_text(o, "(");
    // Children are written before this part's own Content-Type is read. They share w, so a value
    // read earlier would be overwritten by the recursion. The child lists are linked by index,
    // with a negative index as the end, and no space goes between children.
    for (int32_t c = p->first_child; c >= 0; c = tree->parts[c].next) {
        imap_out_part(o, msg, tree, c, extended, w);
    }
    twmail_imap_out_text(o, " ");
    bool has_type = imap_read_value(hdr, p->header_len, "Content-Type", 1, w);
    // Without a readable type the subtype is given as "mixed", whose length is the 5 passed here.
    twmail_imap_out_string(o, has_type ? w->value.subtype.p : "mixed",
                           has_type ? w->value.subtype.len : 5);
    if (extended) {
        twmail_imap_out_text(o, " ");
        imap_out_params(o, has_type ? &w->value : nullptr, false, w);
        imap_out_extension(o, hdr, p->header_len, false, w);
    }
    twmail_imap_out_text(o, ")");
}

// Writes a leaf as type, subtype, parameters, id, description, encoding and size, then what its
// kind adds. In the short form, a text part without header fields, of 120 bytes in 4 lines, gives
// ("text" "plain" ("charset" "us-ascii") NIL NIL "7bit" 120 4).
static void imap_out_part(twmail_imap_out* o, const char* msg, const twmail_mime_tree* tree,
                          int32_t idx, bool extended, imap_struct_work* w) {
    const twmail_mime_part* p = &tree->parts[idx];
    if (p->kind == twmail_mime_kind::MULTIPART) {
        imap_out_multipart(o, msg, tree, idx, extended, w);
        return;
    }
    const char* hdr = msg + p->header_off;
    uint64_t hlen = p->header_len;
    // For an opaque part the header's type is not even read; the fallback below presents it as
    // application/octet-stream, so clients treat it as plain data.
    bool has_type = !p->is_opaque && imap_read_value(hdr, hlen, "Content-Type", 1, w);
    // A type the tree could not use (a multipart without boundary) is shown as the default.
    if (has_type &&
        (imap_span_is(w->value.type, "multipart") ||
         (imap_span_is(w->value.type, "message") && p->kind != twmail_mime_kind::MESSAGE))) {
        // The type decides which fields a client expects. A message/rfc822 entry has to be
        // followed by an envelope, a nested structure and a line count, which are written further
        // down only for kind MESSAGE.
        has_type = false;
    }
    twmail_imap_out_text(o, "(");
    if (has_type) {
        twmail_imap_out_string(o, w->value.type.p, w->value.type.len);
        twmail_imap_out_text(o, " ");
        twmail_imap_out_string(o, w->value.subtype.p, w->value.subtype.len);
        twmail_imap_out_text(o, " ");
        // Must come before the next field is read, because that read reuses w->field.
        imap_out_params(o, &w->value, imap_span_is(w->value.type, "text"), w);
    } else if (p->is_opaque) {
        twmail_imap_out_text(o, "\"application\" \"octet-stream\" NIL");
    } else if (p->kind == twmail_mime_kind::MESSAGE) {
        twmail_imap_out_text(o, "\"message\" \"rfc822\" NIL");
    } else {
        twmail_imap_out_text(o, "\"text\" \"plain\" (\"charset\" \"us-ascii\")");
    }
    twmail_imap_out_text(o, " ");
    imap_out_field(o, hdr, hlen, "Content-ID", w->field, sizeof w->field);
    twmail_imap_out_text(o, " ");
    imap_out_field(o, hdr, hlen, "Content-Description", w->field, sizeof w->field);
    twmail_imap_out_text(o, " ");
    int64_t n =
        twmail_mime_field_get(hdr, hlen, "Content-Transfer-Encoding", w->field, sizeof w->field);
    // An absent or empty field is shown as "7bit", the encoding MIME assumes when none is given.
    if (n > 0) {
        twmail_imap_out_string(o, w->field, static_cast<size_t>(n));
    } else {
        twmail_imap_out_text(o, "\"7bit\"");
    }
    // The size counts the body bytes as they stand in the message, before any transfer decoding,
    // so it agrees with the literal that fetching this part returns.
    twmail_imap_out_format(o, " %llu", static_cast<unsigned long long>(p->body_len));
    // An attached message adds the envelope and structure of the message inside it, then its own
    // line count. The recursion may overwrite w freely: this part has already written what it took
    // from it, and imap_out_extension reads from hdr again.
    if (p->kind == twmail_mime_kind::MESSAGE && p->first_child >= 0) {
        const twmail_mime_part* inner = &tree->parts[p->first_child];
        twmail_imap_out_text(o, " ");
        twmail_imap_out_envelope(o, msg + inner->header_off, inner->header_len);
        twmail_imap_out_text(o, " ");
        imap_out_part(o, msg, tree, p->first_child, extended, w);
        twmail_imap_out_format(o, " %llu", static_cast<unsigned long long>(p->body_lines));
    } else if (p->kind == twmail_mime_kind::TEXT) {
        // Only text parts and attached messages carry a line count; for other leaves the extension
        // data follows the size directly.
        twmail_imap_out_format(o, " %llu", static_cast<unsigned long long>(p->body_lines));
    }
    if (extended) {
        imap_out_extension(o, hdr, hlen, true, w);
    }
    twmail_imap_out_text(o, ")");
}

// Allocates one work area for the whole recursion. part is an index into tree->parts, with 0 as
// the root.
void twmail_imap_out_structure(twmail_imap_out* o, const char* msg, const twmail_mime_tree* tree,
                               int32_t part, uint8_t extended) {
    imap_struct_work* w = static_cast<imap_struct_work*>(malloc(sizeof(imap_struct_work)));
    if (w == nullptr || msg == nullptr || tree == nullptr || part < 0 || part >= tree->count) {
        free(w);
        // Nothing sensible can be written, so the builder is marked as failed. The next flush then
        // returns -1, and the FETCH code ends the connection instead of sending a broken line.
        o->failed = 1;
        return;
    }
    imap_out_part(o, msg, tree, part, extended != 0, w);
    free(w);
}

// ---- Sections -----------------------------------------------------------------------------------

// Whether a header field name (up to its colon) is one of the space-separated names.
static bool imap_field_listed(const char* line, size_t name_len, const char* fields) {
    // Expects the names separated by single spaces, the form imap_parse_field_list produces.
    const char* p = fields;
    while (*p != '\0') {
        const char* sp = strchr(p, ' ');
        size_t len = sp != nullptr ? static_cast<size_t>(sp - p) : strlen(p);
        // Comparing the length as well keeps "To" in the list from matching a line that starts
        // with "Topic:".
        if (len == name_len && tw_ascii_ncasecmp(line, p, len) == 0) {
            return true;
        }
        p = sp != nullptr ? sp + 1 : p + len;
    }
    return false;
}

// Which fields of a header block imap_pick_fields copies.
enum class imap_pick : int32_t {
    LISTED = 0,   // those named in the list (HEADER.FIELDS)
    UNLISTED = 1, // the others (HEADER.FIELDS.NOT)
    KEPT = 2,     // those the cache keeps, however SEARCH or HEADER.FIELDS would name them
};

static bool imap_field_kept(const char* line, size_t name_len);

// Copies the fields (a line with its continuation lines) of a header block that the rule
// picks, up to the empty line, into out (room for hlen bytes). The bytes copied.
static uint64_t imap_pick_fields(const char* hdr, uint64_t hlen, imap_pick pick, const char* fields,
                                 char* out) {
    uint64_t w = 0;
    uint64_t pos = 0;
    bool keep = false;
    while (pos < hlen) {
        const char* line = hdr + pos;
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
            if (pick == imap_pick::KEPT) {
                keep = colon != nullptr && imap_field_kept(line, nlen);
            } else {
                bool listed = colon != nullptr && imap_field_listed(line, nlen, fields);
                keep = pick == imap_pick::LISTED ? listed : !listed;
            }
        }
        if (keep) {
            memcpy(out + w, line, static_cast<size_t>(llen));
            w += llen;
        }
        pos += llen;
    }
    return w;
}

// The header fields (with their continuation lines) of a header block that a HEADER.FIELDS
// list keeps, and the empty line after them.
static int32_t imap_header_fields(const twmail_imap_section* sec, const char* hdr, uint64_t hlen,
                                  char** scratch, uint64_t* out_len) {
    char* out = static_cast<char*>(malloc(static_cast<size_t>(hlen) + 3));
    if (out == nullptr) {
        return -1;
    }
    imap_pick pick = sec->kind == twmail_imap_section_kind::HEADER_FIELDS ? imap_pick::LISTED
                                                                          : imap_pick::UNLISTED;
    uint64_t w = imap_pick_fields(hdr, hlen, pick, sec->fields, out);
    out[w++] = '\r';
    out[w++] = '\n';
    *scratch = out;
    *out_len = w;
    return 0;
}

// ---- Header fields kept in the cache ------------------------------------------------------------

// The fields whose lines the cache keeps per message: what the common clients list in
// HEADER.FIELDS when they open a folder (Thunderbird, mutt, Apple Mail, Roundcube, K-9 and
// their kin) and what SEARCH's address, subject and date keys read. A name added here needs a
// new cache kind: records made before it would lack that field's lines.
static const char s_cached_fields[] =
    "From To Cc Bcc Subject Date Message-ID Priority X-Priority Importance References "
    "Newsgroups In-Reply-To Content-Type Content-Description Content-Transfer-Encoding "
    "MIME-Version Reply-To Sender List-Post List-Id List-Unsubscribe Lines X-Label "
    "X-Original-To Delivered-To Disposition-Notification-To Return-Receipt-To Received-SPF "
    "X-Spam-Status X-Spam-Flag X-Mailer User-Agent X-Uniform-Type-Identifier "
    "X-Universally-Unique-Identifier Keywords";

// A message whose kept lines pass this is read from its file each time instead.
constexpr uint64_t TWMAIL_IMAP_CACHED_FIELDS_MAX_BYTES = 16384;

bool twmail_imap_fields_cached(const char* names) {
    if (names == nullptr || *names == '\0') {
        return false;
    }
    const char* p = names;
    while (*p != '\0') {
        const char* sp = strchr(p, ' ');
        size_t len = sp != nullptr ? static_cast<size_t>(sp - p) : strlen(p);
        if (len == 0 || !imap_field_listed(p, len, s_cached_fields)) {
            return false;
        }
        p = sp != nullptr ? sp + 1 : p + len;
    }
    return true;
}

void twmail_imap_cache_ready(twmail_imap_server* s, twmail_imap_client* c) {
    if (s == nullptr || c == nullptr) {
        return;
    }
    // The cache answers for one UID validity; a mailbox numbered afresh starts another.
    if (c->cache != nullptr && twmail_maildir_cache_validity(c->cache) != c->listing.uid_validity) {
        twmail_maildir_cache_free(&c->cache);
    }
    if (c->cache == nullptr && twmail_maildir_cache_open(s->maildir, c->user, c->mailbox,
                                                         c->listing.uid_validity, &c->cache) == 0) {
        (void)twmail_maildir_cache_compact(c->cache, c->user, c->mailbox, &c->listing);
    }
}

int32_t twmail_imap_cached_header(const twmail_imap_client* c, const twmail_msg* m,
                                  const char** data, uint64_t* len) {
    size_t n = 0;
    if (c == nullptr || data == nullptr || len == nullptr ||
        twmail_maildir_cache_get(c->cache, m, TWMAIL_CACHE_HEADER_FIELDS, data, &n) != 1) {
        return 0;
    }
    *len = n;
    return 1;
}

// Whether a field line's name is one the cache keeps: as written up to the colon (how
// HEADER.FIELDS compares) or with blanks before the colon dropped (how SEARCH reads it).
static bool imap_field_kept(const char* line, size_t name_len) {
    size_t trimmed = name_len;
    while (trimmed > 0 && (line[trimmed - 1] == ' ' || line[trimmed - 1] == '\t')) {
        trimmed--;
    }
    return imap_field_listed(line, name_len, s_cached_fields) ||
           (trimmed != name_len && trimmed > 0 &&
            imap_field_listed(line, trimmed, s_cached_fields));
}

void twmail_imap_remember_header(twmail_imap_client* c, const twmail_msg* m, const char* hdr,
                                 uint64_t hlen) {
    const char* have = nullptr;
    uint64_t have_len = 0;
    if (c == nullptr || c->cache == nullptr || m == nullptr || hdr == nullptr ||
        twmail_imap_cached_header(c, m, &have, &have_len) == 1) {
        return;
    }
    char* out = static_cast<char*>(malloc(static_cast<size_t>(hlen) + 1));
    if (out == nullptr) {
        return;
    }
    uint64_t w = imap_pick_fields(hdr, hlen, imap_pick::KEPT, nullptr, out);
    if (w <= TWMAIL_IMAP_CACHED_FIELDS_MAX_BYTES) {
        (void)twmail_maildir_cache_put(c->cache, m, TWMAIL_CACHE_HEADER_FIELDS, out,
                                       static_cast<size_t>(w));
    }
    free(out);
}

// The part a section's path names (the root for none), or -1 when the message has none.
// Part 1 of a message that is not multipart is its body; the parts of an attached message
// are those of its body.
int32_t twmail_imap_section_part(const twmail_mime_tree* t, const twmail_imap_section* sec) {
    int32_t cur = 0;
    for (int32_t i = 0; i < sec->part_count; i++) {
        int32_t container = cur;
        if (i > 0) {
            if (t->parts[cur].kind == twmail_mime_kind::MESSAGE) {
                container = t->parts[cur].first_child;
            } else if (t->parts[cur].kind != twmail_mime_kind::MULTIPART) {
                // A leaf is its own only part, as the common servers answer n.1 of it.
                if (sec->part[i] != 1) {
                    return -1;
                }
                continue;
            }
        }
        if (container < 0) {
            return -1;
        }
        if (t->parts[container].kind == twmail_mime_kind::MULTIPART) {
            cur = twmail_mime_child(t, container, sec->part[i]);
        } else if (sec->part[i] == 1) {
            cur = container;
        } else {
            return -1;
        }
        if (cur < 0) {
            return -1;
        }
    }
    return cur;
}

// Narrows data to the entity a section with a part path names: the part's body or MIME
// header, or for HEADER/TEXT the attached message's header or body. false: no such part.
static bool imap_section_entity(const twmail_imap_section* sec, const char* msg, uint64_t len,
                                const char** data, uint64_t* dlen) {
    twmail_mime_tree tree;
    if (twmail_mime_parse(msg, len, &tree) != 0) {
        return false;
    }
    int32_t idx = twmail_imap_section_part(&tree, sec);
    bool ok = idx >= 0;
    if (ok && sec->kind == twmail_imap_section_kind::PART) {
        *data = msg + tree.parts[idx].body_off;
        *dlen = tree.parts[idx].body_len;
    } else if (ok && sec->kind == twmail_imap_section_kind::MIME) {
        *data = msg + tree.parts[idx].header_off;
        *dlen = tree.parts[idx].header_len;
    } else if (ok && tree.parts[idx].kind == twmail_mime_kind::MESSAGE &&
               tree.parts[idx].first_child >= 0) {
        const twmail_mime_part* inner = &tree.parts[tree.parts[idx].first_child];
        *data = msg + inner->header_off;
        *dlen = inner->header_len + inner->body_len;
    } else {
        ok = false;
    }
    twmail_mime_free(&tree);
    return ok;
}

// *out_data points either into msg or into *scratch, so the caller must keep msg until the bytes
// are written, and free *scratch only afterwards.
int32_t twmail_imap_section_bytes(const twmail_imap_section* sec, const char* msg, uint64_t len,
                                  const char** out_data, uint64_t* out_len, char** scratch) {
    if (sec == nullptr || msg == nullptr || out_data == nullptr || out_len == nullptr ||
        scratch == nullptr) {
        return -1;
    }
    *scratch = nullptr;
    const char* data = msg;
    uint64_t dlen = len;
    if (sec->part_count > 0 && !imap_section_entity(sec, msg, len, &data, &dlen)) {
        dlen = 0; // no such part: an empty section, as the common servers answer
    }
    uint8_t has_blank = 0;
    switch (sec->kind) {
        case twmail_imap_section_kind::FULL:
        case twmail_imap_section_kind::PART:
        case twmail_imap_section_kind::MIME:
            break;
        case twmail_imap_section_kind::HEADER:
            dlen = twmail_mime_header_len(data, dlen, &has_blank);
            break;
        case twmail_imap_section_kind::TEXT: {
            // Measured from data and not from msg, so the same step serves the whole message and
            // an attached one.
            uint64_t hlen = twmail_mime_header_len(data, dlen, &has_blank);
            data += hlen;
            dlen -= hlen;
            break;
        }
        case twmail_imap_section_kind::HEADER_FIELDS:
        case twmail_imap_section_kind::HEADER_FIELDS_NOT:
            // Without this check a part that does not exist would be answered with the CRLF that
            // imap_header_fields adds to every result, instead of with an empty section.
            if (sec->part_count > 0 && dlen == 0) {
                break;
            }
            // The header length is computed from dlen before the call runs, so the call can store
            // its result in the same variable.
            if (imap_header_fields(sec, data, twmail_mime_header_len(data, dlen, &has_blank),
                                   scratch, &dlen) != 0) {
                return -1;
            }
            data = *scratch;
            break;
    }
    if (sec->has_partial) {
        // The range is applied last, so it counts within the chosen section. Of 100 bytes, <90.50>
        // gives the last 10 and <200.5> gives none. Comparing count with the bytes left, instead
        // of adding it to the offset, avoids overflow with huge numbers.
        uint64_t off = sec->offset < dlen ? sec->offset : dlen;
        uint64_t count = dlen - off < sec->count ? dlen - off : sec->count;
        data += off;
        dlen = count;
    }
    *out_data = data;
    *out_len = dlen;
    return 0;
}

// ---- FETCH items --------------------------------------------------------------------------------

// Reads the part path "1.2." at the start of a section text. Gives the position of the rest
// (after the dot that follows the last number), or null when a number is 0 or too long.
static const char* imap_parse_part_path(const char* p, const char* end, twmail_imap_section* sec) {
    // "1.2.MIME" stores 1 and 2 and returns the position of MIME. A text that starts with a
    // letter, such as TEXT, leaves the path empty and is returned unchanged.
    while (p < end && *p >= '1' && *p <= '9') {
        uint32_t n = 0;
        while (p < end && *p >= '0' && *p <= '9') {
            // n is at most 100000000 before the step below, so the result is at most 1000000009
            // and still fits the int32_t it is stored in.
            if (n > 100000000u) {
                return nullptr;
            }
            n = n * 10 + static_cast<uint32_t>(*p - '0');
            p++;
        }
        if (sec->part_count >= TWMAIL_IMAP_MAX_PART_PATH) {
            return nullptr;
        }
        sec->part[sec->part_count++] = static_cast<int32_t>(n);
        if (p < end && *p == '.') {
            p++;
            if (p >= end) {
                return nullptr; // "1." names nothing
            }
        } else if (p < end) {
            // A number may be followed only by a dot or the end, so "1TEXT" is refused.
            return nullptr;
        }
    }
    // Part numbers start at 1. A zero after a dot or at the very start ends the loop above and is
    // caught here.
    if (p < end && *p == '0') {
        return nullptr;
    }
    return p;
}

// Reads "(name name ...)" of a HEADER.FIELDS section into sec->fields. 0, or -1.
static int32_t imap_parse_field_list(const char* list, const char* end, twmail_imap_section* sec) {
    while (list < end && *list == ' ') {
        list++;
    }
    const char* close =
        list < end ? static_cast<const char*>(memchr(list, ')', end - list)) : nullptr;
    // The closing parenthesis must be the last character before the bracket, so text after the
    // list makes the item malformed.
    if (list >= end || *list != '(' || close == nullptr || close + 1 != end) {
        return -1;
    }
    // Field names, single-space separated, quotes dropped.
    size_t w = 0;
    // The bound keeps one byte free for the terminator.
    for (const char* q = list + 1; q < close && w + 1 < sizeof sec->fields; q++) {
        if (*q == '"') {
            continue;
        }
        // Leading and repeated spaces are dropped, because imap_field_listed steps over exactly
        // one space between names. The list ( "From"  To ) is stored as "From To" once the
        // trailing space is trimmed below.
        if (*q == ' ' && (w == 0 || sec->fields[w - 1] == ' ')) {
            continue;
        }
        sec->fields[w++] = *q;
    }
    while (w > 0 && sec->fields[w - 1] == ' ') {
        w--;
    }
    sec->fields[w] = '\0';
    // A list that names no field is malformed.
    return w > 0 ? 0 : -1;
}

// Reads the section text between the brackets and an optional <offset.count>. Gives the
// position after the item, or null when it is malformed.
static const char* imap_parse_section(const char* p, const char* label_word, uint8_t is_peek,
                                      twmail_imap_section* sec) {
    const char* close = strchr(p, ']');
    if (close == nullptr) {
        return nullptr;
    }
    memset(sec, 0, sizeof *sec);
    sec->is_peek = is_peek;
    const char* text = imap_parse_part_path(p, close, sec);
    if (text == nullptr) {
        return nullptr;
    }
    size_t tlen = static_cast<size_t>(close - text);
    const char* list = nullptr;
    bool has_parts = sec->part_count > 0;
    if (tlen == 0) {
        sec->kind = has_parts ? twmail_imap_section_kind::PART : twmail_imap_section_kind::FULL;
    } else if (tlen == 6 && tw_ascii_ncasecmp(text, "HEADER", 6) == 0) {
        sec->kind = twmail_imap_section_kind::HEADER;
    } else if (tlen == 4 && tw_ascii_ncasecmp(text, "TEXT", 4) == 0) {
        sec->kind = twmail_imap_section_kind::TEXT;
    } else if (tlen == 4 && has_parts && tw_ascii_ncasecmp(text, "MIME", 4) == 0) {
        sec->kind = twmail_imap_section_kind::MIME;
    } else if (tlen > 17 && tw_ascii_ncasecmp(text, "HEADER.FIELDS.NOT", 17) == 0) {
        sec->kind = twmail_imap_section_kind::HEADER_FIELDS_NOT;
        list = text + 17;
    } else if (tlen > 13 && tw_ascii_ncasecmp(text, "HEADER.FIELDS", 13) == 0) {
        sec->kind = twmail_imap_section_kind::HEADER_FIELDS;
        list = text + 13;
    } else {
        return nullptr;
    }
    if (list != nullptr && (*list != ' ' || imap_parse_field_list(list, close, sec) != 0)) {
        return nullptr;
    }
    sec->from_cache = sec->kind == twmail_imap_section_kind::HEADER_FIELDS && !has_parts &&
                              twmail_imap_fields_cached(sec->fields)
                          ? 1
                          : 0;
    const char* after = close + 1;
    char partial[48] = "";
    if (*after == '<') {
        char* num_end = nullptr;
        unsigned long long off = strtoull(after + 1, &num_end, 10);
        if (num_end == after + 1 || *num_end != '.' || after[1] < '0' || after[1] > '9') {
            return nullptr;
        }
        const char* count_start = num_end + 1;
        unsigned long long count = strtoull(count_start, &num_end, 10);
        if (num_end == count_start || *num_end != '>' || *count_start < '0' || *count_start > '9') {
            return nullptr;
        }
        sec->has_partial = 1;
        sec->offset = off;
        sec->count = count;
        (void)tw_str_format(partial, sizeof partial, "<%llu>", off);
        after = num_end + 1;
    }
    if (tw_str_format(sec->label, sizeof sec->label, "%s[%.*s]%s", label_word,
                      static_cast<int>(close - p), p, partial) != 0) {
        return nullptr;
    }
    return after;
}

const char* twmail_imap_parse_binary(const char* word, size_t len, twmail_imap_section* sec) {
    static const char* const s_words[] = {"BINARY", "BINARY.PEEK", "BINARY.SIZE"};
    for (uint8_t kind = 0; kind < 3; kind++) {
        const char* w = s_words[kind];
        if (strlen(w) != len || tw_ascii_ncasecmp(word, w, len) != 0) {
            continue;
        }
        // BINARY.PEEK answers as BINARY; only part numbers may follow.
        const char* next = imap_parse_section(word + len + 1, kind == 2 ? "BINARY.SIZE" : "BINARY",
                                              kind == 0 ? 0 : 1, sec);
        bool ok = next != nullptr && (sec->kind == twmail_imap_section_kind::FULL ||
                                      sec->kind == twmail_imap_section_kind::PART);
        if (!ok || (kind == 2 && sec->has_partial)) {
            return nullptr;
        }
        sec->binary = kind == 2 ? 2 : 1;
        return next;
    }
    return nullptr;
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
    // RFC822 and RFC822.TEXT read the message as BODY[] and BODY[TEXT] do; only the header
    // leaves it unread.
    sec->is_peek = kind == twmail_imap_section_kind::HEADER ? 1 : 0;
    (void)tw_str_copy(sec->label, sizeof sec->label, label);
    return 0;
}

// Maps one item name to the bits it asks for; a macro simply carries several bits.
struct imap_fetch_att {
    const char* name;
    uint32_t items;
};

// The set shared by the three macros: FAST is exactly this, ALL adds the envelope, and FULL adds
// the envelope and the short structure.
static const uint32_t s_fetch_fast =
    TWMAIL_IMAP_FETCH_FLAGS | TWMAIL_IMAP_FETCH_INTERNALDATE | TWMAIL_IMAP_FETCH_SIZE;

// Plain item names and macros (the macros as the protocol defines them).
static const imap_fetch_att s_fetch_atts[] = {
    {"UID", TWMAIL_IMAP_FETCH_UID},
    {"FLAGS", TWMAIL_IMAP_FETCH_FLAGS},
    {"RFC822.SIZE", TWMAIL_IMAP_FETCH_SIZE},
    {"INTERNALDATE", TWMAIL_IMAP_FETCH_INTERNALDATE},
    {"ENVELOPE", TWMAIL_IMAP_FETCH_ENVELOPE},
    {"BODYSTRUCTURE", TWMAIL_IMAP_FETCH_BODYSTRUCTURE},
    {"BODY", TWMAIL_IMAP_FETCH_BODY},
    {"MODSEQ", TWMAIL_IMAP_FETCH_MODSEQ},
    {"FAST", s_fetch_fast},
    {"ALL", s_fetch_fast | TWMAIL_IMAP_FETCH_ENVELOPE},
    {"FULL", s_fetch_fast | TWMAIL_IMAP_FETCH_ENVELOPE | TWMAIL_IMAP_FETCH_BODY},
};

// Reads one item at p. Gives the position after it, or null for an unknown or bad item.
static const char* imap_parse_att(const char* p, twmail_imap_fetch_spec* out) {
    const char* start = p;
    while (*p != '\0' && *p != ' ' && *p != '(' && *p != ')' && *p != '[') {
        p++;
    }
    size_t n = static_cast<size_t>(p - start);
    if (*p == '[' && n >= 6 && tw_ascii_ncasecmp(start, "BINARY", 6) == 0) {
        if (out->section_count >= TWMAIL_IMAP_MAX_SECTIONS) {
            return nullptr;
        }
        const char* next = twmail_imap_parse_binary(start, n, &out->sections[out->section_count]);
        if (next != nullptr) {
            out->section_count++;
        }
        return next;
    }
    if (*p == '[') {
        uint8_t is_peek = n == 9 && tw_ascii_ncasecmp(start, "BODY.PEEK", 9) == 0 ? 1 : 0;
        if ((!is_peek && !(n == 4 && tw_ascii_ncasecmp(start, "BODY", 4) == 0)) ||
            out->section_count >= TWMAIL_IMAP_MAX_SECTIONS) {
            return nullptr;
        }
        twmail_imap_section* sec = &out->sections[out->section_count];
        const char* next = imap_parse_section(p + 1, "BODY", is_peek, sec);
        if (next != nullptr) {
            out->section_count++;
        }
        return next;
    }
    for (const imap_fetch_att& a : s_fetch_atts) {
        if (n == strlen(a.name) && tw_ascii_ncasecmp(start, a.name, n) == 0) {
            out->items |= a.items;
            return p;
        }
    }
    twmail_imap_section_kind kind = twmail_imap_section_kind::FULL;
    const char* label = nullptr;
    if (n == 6 && tw_ascii_ncasecmp(start, "RFC822", 6) == 0) {
        label = "RFC822";
    } else if (n == 13 && tw_ascii_ncasecmp(start, "RFC822.HEADER", 13) == 0) {
        kind = twmail_imap_section_kind::HEADER;
        label = "RFC822.HEADER";
    } else if (n == 11 && tw_ascii_ncasecmp(start, "RFC822.TEXT", 11) == 0) {
        kind = twmail_imap_section_kind::TEXT;
        label = "RFC822.TEXT";
    }
    if (label == nullptr || imap_add_rfc822(out, kind, label) != 0) {
        return nullptr;
    }
    return p;
}

// Reads "(CHANGEDSINCE N [VANISHED])" at *p into out (the number above 0); *p moves past it.
// 0, or -1 when it is malformed.
static int32_t imap_parse_fetch_modifiers(const char** cursor, twmail_imap_fetch_spec* out) {
    const char* p = *cursor + 1;
    bool closed = false;
    for (int32_t round = 0; round < 2 && !closed; round++) {
        if (tw_ascii_ncasecmp(p, "CHANGEDSINCE ", 13) == 0 && out->changed_since == 0) {
            char* end = nullptr;
            unsigned long long n = strtoull(p + 13, &end, 10);
            if (end == p + 13 || n == 0 || n >= INT64_MAX) {
                return -1;
            }
            out->changed_since = static_cast<uint64_t>(n);
            p = end;
        } else if (tw_ascii_ncasecmp(p, "VANISHED", 8) == 0 && !out->vanished) {
            out->vanished = 1;
            p += 8;
        } else {
            return -1;
        }
        closed = *p == ')';
        p += (*p == ' ' || *p == ')') ? 1 : 0;
    }
    // VANISHED only says what to do for messages changed since a given count.
    if (!closed || out->changed_since == 0) {
        return -1;
    }
    while (*p == ' ') {
        p++;
    }
    *cursor = p;
    return 0;
}

int32_t twmail_imap_parse_fetch_items(const char* items, uint8_t is_uid,
                                      twmail_imap_fetch_spec* out) {
    if (items == nullptr || out == nullptr) {
        return -1;
    }
    memset(out, 0, sizeof *out);
    const char* p = items;
    while (*p == ' ') {
        p++;
    }
    bool is_list = *p == '(';
    if (is_list) {
        p++;
    }
    int32_t count = 0;
    // Every round reads one item; the list has at most a line's worth of them.
    while (true) {
        while (*p == ' ') {
            p++;
        }
        if (is_list && *p == ')') {
            p++;
            break;
        }
        if (*p == '\0' || *p == '(' || *p == ')') {
            if (is_list || count == 0) {
                return -1; // an unclosed or empty list, or no item at all
            }
            break;
        }
        const char* next = imap_parse_att(p, out);
        if (next == nullptr || (*next != ' ' && *next != ')' && *next != '\0')) {
            return -1;
        }
        p = next;
        count++;
        if (!is_list) {
            break;
        }
    }
    while (*p == ' ') {
        p++;
    }
    if (*p == '(' && imap_parse_fetch_modifiers(&p, out) != 0) {
        return -1;
    }
    if (*p != '\0' || count == 0) {
        return -1;
    }
    // UID FETCH names the UID first on every line anyway.
    if (is_uid) {
        out->items |= TWMAIL_IMAP_FETCH_UID;
    }
    // A BODY[...] without PEEK marks the message read; a BODY.PEEK[] anywhere in the list
    // keeps it unread.
    bool peek_all = false;
    for (int32_t i = 0; i < out->section_count; i++) {
        const twmail_imap_section* sec = &out->sections[i];
        peek_all = peek_all || (sec->is_peek && sec->kind == twmail_imap_section_kind::FULL &&
                                strncmp(sec->label, "BODY[", 5) == 0);
    }
    for (int32_t i = 0; i < out->section_count; i++) {
        twmail_imap_section* sec = &out->sections[i];
        sec->sets_seen = (!sec->is_peek && !peek_all) ? 1 : 0;
    }
    return 0;
}

// ---- One message --------------------------------------------------------------------------------

static void imap_fetch_internaldate(twmail_imap_out* o, int64_t ts) {
    struct tm tmv;
    memset(&tmv, 0, sizeof tmv);
    // A time that cannot be converted leaves the item out; nothing has been written yet, so the
    // line stays well formed.
    if (tw_gmtime(ts, &tmv) != 0) {
        return;
    }
    // The time is broken down as UTC, which is why the zone is the fixed +0000. Time 0 gives
    // 01-Jan-1970 00:00:00.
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
    const char* lit = "";
    if (sec->binary) {
        uint8_t is_8bit = 0;
        int32_t rc = twmail_imap_binary_bytes(sec, msg, len, &data, &dlen, &scratch, &is_8bit);
        if (rc == -2) {
            c->fetch_bad_cte = 1; // the item is left out and the FETCH answers NO
            return 0;
        }
        if (rc != 0) {
            return -1;
        }
        if (sec->binary == 2) {
            twmail_imap_out_format(o, "%s %llu ", sec->label,
                                   static_cast<unsigned long long>(dlen));
            free(scratch);
            return 0;
        }
        // Content that is not 7-bit text goes as a binary literal.
        lit = is_8bit ? "~" : "";
    } else if (twmail_imap_section_bytes(sec, msg, len, &data, &dlen, &scratch) != 0) {
        return -1;
    }
    twmail_imap_out_format(o, "%s %s{%llu}\r\n", sec->label, lit,
                           static_cast<unsigned long long>(dlen));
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

// Whether the cache answers a section for the message.
static bool imap_section_cached(const twmail_imap_client* c, const twmail_imap_section* sec,
                                const twmail_msg* m, const char** data, uint64_t* len) {
    return sec->from_cache && sec->binary == 0 && twmail_imap_cached_header(c, m, data, len) == 1;
}

// How much of the file the items need: nothing, the header block, or all of it.
static int32_t imap_fetch_need(const twmail_imap_client* c, const twmail_imap_fetch_spec* f,
                               const twmail_msg* m, uint32_t items) {
    int32_t need = (items & TWMAIL_IMAP_FETCH_ENVELOPE) ? 1 : 0;
    if (items & (TWMAIL_IMAP_FETCH_BODYSTRUCTURE | TWMAIL_IMAP_FETCH_BODY)) {
        need = 2;
    }
    for (int32_t i = 0; i < f->section_count; i++) {
        const char* data = nullptr;
        uint64_t dlen = 0;
        if (imap_section_cached(c, &f->sections[i], m, &data, &dlen)) {
            continue;
        }
        twmail_imap_section_kind k = f->sections[i].kind;
        bool header_only =
            f->sections[i].part_count == 0 && (k == twmail_imap_section_kind::HEADER ||
                                               k == twmail_imap_section_kind::HEADER_FIELDS ||
                                               k == twmail_imap_section_kind::HEADER_FIELDS_NOT);
        need = header_only ? (need > 1 ? need : 1) : 2;
    }
    return need;
}

// The items of f the cache cannot answer for the message (ENVELOPE, BODYSTRUCTURE, BODY).
static uint32_t imap_fetch_uncached(const twmail_imap_client* c, const twmail_msg* m,
                                    uint32_t items) {
    static const struct {
        uint32_t item;
        int32_t kind;
    } s_cached[] = {{TWMAIL_IMAP_FETCH_ENVELOPE, TWMAIL_CACHE_ENVELOPE},
                    {TWMAIL_IMAP_FETCH_BODYSTRUCTURE, TWMAIL_CACHE_BODYSTRUCTURE},
                    {TWMAIL_IMAP_FETCH_BODY, TWMAIL_CACHE_BODY}};
    const char* data = nullptr;
    size_t len = 0;
    for (const auto& e : s_cached) {
        if ((items & e.item) && twmail_maildir_cache_get(c->cache, m, e.kind, &data, &len)) {
            items &= ~e.item;
        }
    }
    return items;
}

// Writes a cached item ("LABEL value ") and gives true, or false when the cache has none.
static bool imap_fetch_cached(twmail_imap_client* c, twmail_imap_out* o, const twmail_msg* m,
                              int32_t kind, const char* label) {
    const char* data = nullptr;
    size_t len = 0;
    if (!twmail_maildir_cache_get(c->cache, m, kind, &data, &len)) {
        return false;
    }
    twmail_imap_out_format(o, "%s ", label);
    twmail_imap_out_add(o, data, len);
    twmail_imap_out_text(o, " ");
    return true;
}

// Keeps what was written at o from start on (an item's value) in the cache.
static void imap_fetch_remember(twmail_imap_client* c, const twmail_imap_out* o, size_t start,
                                const twmail_msg* m, int32_t kind) {
    if (c->cache != nullptr && !o->failed && o->len >= start) {
        (void)twmail_maildir_cache_put(c->cache, m, kind, o->buf + start, o->len - start);
    }
}

// Writes BODYSTRUCTURE and BODY from one parse of the message, or from the cache.
static void imap_fetch_structure(twmail_imap_client* c, twmail_imap_out* o,
                                 const twmail_imap_fetch_spec* f, const twmail_msg* m,
                                 const char* msg, uint64_t len) {
    bool want_bs = (f->items & TWMAIL_IMAP_FETCH_BODYSTRUCTURE) &&
                   !imap_fetch_cached(c, o, m, TWMAIL_CACHE_BODYSTRUCTURE, "BODYSTRUCTURE");
    bool want_body = (f->items & TWMAIL_IMAP_FETCH_BODY) &&
                     !imap_fetch_cached(c, o, m, TWMAIL_CACHE_BODY, "BODY");
    if (!want_bs && !want_body) {
        return;
    }
    // A message that is gone is not made up: what only its content could give is left out.
    if (msg == nullptr) {
        return;
    }
    bool keep = true;
    twmail_mime_tree tree;
    if (twmail_mime_parse(msg, len, &tree) != 0) {
        return; // out of memory: the items are left out
    }
    // A message gone since the listing is described, not remembered.
    if (want_bs) {
        twmail_imap_out_text(o, "BODYSTRUCTURE ");
        size_t start = o->len;
        twmail_imap_out_structure(o, msg, &tree, 0, 1);
        if (keep) {
            imap_fetch_remember(c, o, start, m, TWMAIL_CACHE_BODYSTRUCTURE);
        }
        twmail_imap_out_text(o, " ");
    }
    if (want_body) {
        twmail_imap_out_text(o, "BODY ");
        size_t start = o->len;
        twmail_imap_out_structure(o, msg, &tree, 0, 0);
        if (keep) {
            imap_fetch_remember(c, o, start, m, TWMAIL_CACHE_BODY);
        }
        twmail_imap_out_text(o, " ");
    }
    twmail_mime_free(&tree);
}

// A whole-message body item on its way from the file: the bytes of the literal still to
// send and what follows them in the message's response.
struct twmail_imap_body_stream {
    int32_t fd; // owned
    uint64_t off;
    uint64_t left;
    int32_t seq;       // the message, for \Seen once the body has left
    uint8_t mark_seen; // the item was BODY[] without PEEK
    char piece[TWMAIL_IMAP_FETCH_BATCH_BYTES];
};

static void imap_stream_free(twmail_imap_client* c) {
    if (c->body_stream != nullptr) {
        twmail_maildir_close_message(&c->body_stream->fd);
        free(c->body_stream);
        c->body_stream = nullptr;
    }
}

// Whether the items ask for the whole text of a message larger than one batch and nothing
// else that needs the file: its body item is then sent from the file without loading it.
// Smaller ones are read whole and batched with their neighbours (one write for many).
static bool imap_fetch_streams(twmail_imap_server* s, twmail_imap_client* c,
                               const twmail_imap_fetch_spec* f, twmail_msg* m) {
    constexpr uint32_t file_items =
        TWMAIL_IMAP_FETCH_ENVELOPE | TWMAIL_IMAP_FETCH_BODYSTRUCTURE | TWMAIL_IMAP_FETCH_BODY;
    if (f->section_count != 1 || (f->items & file_items) != 0 ||
        f->sections[0].kind != twmail_imap_section_kind::FULL || f->sections[0].part_count != 0 ||
        f->sections[0].has_partial) {
        return false;
    }
    int64_t size = twmail_maildir_msg_size(s->maildir, c->user, c->mailbox, m);
    return size > static_cast<int64_t>(TWMAIL_IMAP_FETCH_BATCH_BYTES);
}

// Starts the body item of message seq from its file: the label and literal size go into o,
// the bytes follow through imap_stream_pump. 0; -1 when the file is gone (the item is left
// out, as for a message read whole).
static int32_t imap_stream_begin(twmail_imap_server* s, twmail_imap_client* c, twmail_imap_out* o,
                                 int32_t seq) {
    const twmail_msg* m = &c->listing.msgs[seq - 1];
    uint64_t size = 0;
    int32_t fd = twmail_maildir_open_folder(s->maildir, c->user, c->mailbox, m->filename, &size);
    if (fd < 0) {
        return -1;
    }
    twmail_imap_body_stream* st =
        static_cast<twmail_imap_body_stream*>(malloc(sizeof(twmail_imap_body_stream)));
    if (st == nullptr) {
        twmail_maildir_close_message(&fd);
        return -1;
    }
    st->fd = fd;
    st->off = 0;
    st->left = size;
    st->seq = seq;
    st->mark_seen = c->fetch_spec.sections[0].sets_seen;
    c->body_stream = st;
    twmail_imap_out_format(o, "%s {%llu}\r\n", c->fetch_spec.sections[0].label,
                           static_cast<unsigned long long>(size));
    return 0;
}

// Sends body pieces while the output queue is below its high-water mark; once the literal
// is out, ends the message's response. 1 when the body is done, 0 when it waits for the
// queue to drain, -1 when output was lost or the file could not be read (the connection
// must end: the literal's size was announced).
static int32_t imap_stream_pump(twmail_imap_server* s, twmail_imap_client* c) {
    twmail_imap_body_stream* st = c->body_stream;
    while (st->left > 0) {
        if (twmail_tls_outq_pending(&c->outq) >= TWMAIL_TLS_OUTQ_HIGH_WATER_BYTES) {
            return 0;
        }
        size_t want =
            st->left < sizeof st->piece ? static_cast<size_t>(st->left) : sizeof st->piece;
        int64_t n = twmail_maildir_read_piece(st->fd, st->off, st->piece, want);
        if (n <= 0) {
            tw_log(TW_LOG_ERROR, "[imap] message %d of %s shrank or failed while being sent",
                   st->seq, c->user);
            return -1;
        }
        if (twmail_imap_write_all(c, st->piece, static_cast<uint64_t>(n)) != 0) {
            return -1;
        }
        st->off += static_cast<uint64_t>(n);
        st->left -= static_cast<uint64_t>(n);
    }
    int32_t seq = st->seq;
    uint8_t mark_seen = st->mark_seen;
    imap_stream_free(c);
    if (twmail_imap_write_all(c, ")\r\n", 3) != 0) {
        return -1;
    }
    if (mark_seen && seq <= c->listing.count) {
        twmail_msg* m = &c->listing.msgs[seq - 1];
        if ((m->flags & TWMAIL_FLAG_SEEN) == 0) {
            (void)twmail_imap_apply_flags(s, c, m, TWMAIL_FLAG_SEEN, 0);
        }
    }
    return 1;
}

// Reads what the items need of message seq: its size, its header or all of it. 0, or -1
// when the file is gone.
static int32_t imap_fetch_read(twmail_imap_server* s, twmail_imap_client* c, int32_t seq,
                               char** msg, uint64_t* len) {
    twmail_msg* m = &c->listing.msgs[seq - 1];
    const twmail_imap_fetch_spec* f = &c->fetch_spec;
    if ((f->items & TWMAIL_IMAP_FETCH_SIZE) &&
        twmail_maildir_msg_size(s->maildir, c->user, c->mailbox, m) < 0) {
        return -1;
    }
    int32_t need = imap_fetch_need(c, f, m, imap_fetch_uncached(c, m, f->items));
    if (need == 2) {
        return twmail_maildir_read_listed(s->maildir, c->user, c->mailbox, m, msg, len);
    }
    if (need == 1) {
        return twmail_maildir_read_header_folder(s->maildir, c->user, c->mailbox, m->filename,
                                                 m->is_new, msg, len);
    }
    return 0;
}

// Loads message seq as imap_fetch_read does. A file another session renamed (new flags) is
// looked up again under its new name; one it expunged stays gone: -1.
static int32_t imap_fetch_load(twmail_imap_server* s, twmail_imap_client* c, twmail_imap_out* o,
                               int32_t seq, char** msg, uint64_t* len) {
    *msg = nullptr;
    *len = 0;
    if (imap_fetch_read(s, c, seq, msg, len) == 0) {
        return 0;
    }
    // The listing is brought up to date without expunges, so the numbers stay; the lines it
    // announces go after the complete ones already built.
    (void)twmail_imap_out_flush(c, o);
    if (twmail_imap_sync(s, c, 0, 1) != 0 || seq > c->listing.count ||
        imap_fetch_read(s, c, seq, msg, len) != 0) {
        *msg = nullptr;
        *len = 0;
        return -1;
    }
    return 0;
}

// The items of one message: what the listing knows, then the content. A message that is
// gone has its sections answered as NIL and the items only its content could give left out.
static void imap_fetch_items(twmail_imap_client* c, twmail_imap_out* o, twmail_msg* m,
                             const char* msg, uint64_t len, bool with_flags, int32_t* rc,
                             bool with_content) {
    const twmail_imap_fetch_spec* f = &c->fetch_spec;
    if (f->items & TWMAIL_IMAP_FETCH_UID) {
        twmail_imap_out_format(o, "UID %u ", m->uid);
    }
    if (with_flags) {
        char names[TWMAIL_IMAP_FLAGS_TEXT_SIZE];
        twmail_imap_flags_str(&c->listing.keywords, m->flags, names, sizeof names);
        twmail_imap_out_format(o, "FLAGS (%s) ", names);
    }
    // A CONDSTORE client is told the change count with every FLAGS.
    if ((f->items & TWMAIL_IMAP_FETCH_MODSEQ) || (c->condstore && with_flags)) {
        twmail_imap_out_format(o, "MODSEQ (%llu) ", static_cast<unsigned long long>(m->modseq));
    }
    if ((f->items & TWMAIL_IMAP_FETCH_SIZE) && m->size >= 0) {
        twmail_imap_out_format(o, "RFC822.SIZE %lld ", static_cast<long long>(m->size));
    }
    if (f->items & TWMAIL_IMAP_FETCH_INTERNALDATE) {
        imap_fetch_internaldate(o, m->timestamp);
    }
    if (!with_content) {
        return;
    }
    if (msg != nullptr) {
        uint8_t blank = 0;
        twmail_imap_remember_header(c, m, msg, twmail_mime_header_len(msg, len, &blank));
    }
    if ((f->items & TWMAIL_IMAP_FETCH_ENVELOPE) &&
        !imap_fetch_cached(c, o, m, TWMAIL_CACHE_ENVELOPE, "ENVELOPE") && msg != nullptr) {
        uint8_t has_blank = 0;
        twmail_imap_out_text(o, "ENVELOPE ");
        size_t start = o->len;
        twmail_imap_out_envelope(o, msg, twmail_mime_header_len(msg, len, &has_blank));
        imap_fetch_remember(c, o, start, m, TWMAIL_CACHE_ENVELOPE);
        twmail_imap_out_text(o, " ");
    }
    imap_fetch_structure(c, o, f, m, msg, len);
    for (int32_t i = 0; i < f->section_count && *rc == 0; i++) {
        const char* kept = nullptr;
        uint64_t kept_len = 0;
        if (imap_section_cached(c, &f->sections[i], m, &kept, &kept_len)) {
            // The kept lines are a header block of their own: the section takes the same
            // fields from them as from the file.
            *rc = imap_fetch_section(c, o, &f->sections[i], kept, kept_len);
        } else if (msg == nullptr) {
            twmail_imap_out_format(o, "%s NIL ", f->sections[i].label);
        } else {
            *rc = imap_fetch_section(c, o, &f->sections[i], msg, len);
        }
    }
}

// Answers one message of the FETCH set. -1 when output was lost (the connection must end).
static int32_t imap_fetch_one(twmail_imap_server* s, twmail_imap_client* c, twmail_imap_out* o,
                              int32_t seq) {
    const twmail_imap_fetch_spec* f = &c->fetch_spec;
    s->messages_fetched++;
    // A large whole body goes from its file piece by piece; what the listing knows comes
    // first, and \Seen follows once the body has left.
    twmail_msg* listed = &c->listing.msgs[seq - 1];
    if (imap_fetch_streams(s, c, f, listed)) {
        twmail_imap_out_format(o, "* %d FETCH (", seq);
        int32_t unused = 0;
        imap_fetch_items(c, o, listed, nullptr, 0, (f->items & TWMAIL_IMAP_FETCH_FLAGS) != 0,
                         &unused, false);
        if (imap_stream_begin(s, c, o, seq) == 0) {
            return twmail_imap_out_flush(c, o);
        }
        c->fetch_gone = 1;
        if (o->len > 0 && o->buf[o->len - 1] == ' ') {
            o->len--;
        }
        twmail_imap_out_text(o, ")\r\n");
        return 0;
    }
    char* msg = nullptr;
    uint64_t len = 0;
    bool is_gone = imap_fetch_load(s, c, o, seq, &msg, &len) != 0;
    if (seq > c->listing.count) {
        free(msg);
        return 0;
    }
    twmail_msg* m = &c->listing.msgs[seq - 1];
    c->fetch_gone |= is_gone ? 1 : 0;
    bool with_flags = (f->items & TWMAIL_IMAP_FETCH_FLAGS) != 0;
    bool wants_seen = false;
    for (int32_t i = 0; i < f->section_count; i++) {
        wants_seen = wants_seen || f->sections[i].sets_seen;
    }
    // Reading marks the message read before its items are written, so the FLAGS item (sent
    // unasked when the flags changed) shows \Seen.
    if (!is_gone && wants_seen && (m->flags & TWMAIL_FLAG_SEEN) == 0 &&
        twmail_imap_apply_flags(s, c, m, TWMAIL_FLAG_SEEN, 0) == 0) {
        with_flags = true;
    }
    size_t line_start = o->len;
    twmail_imap_out_format(o, "* %d FETCH (", seq);
    size_t items_start = o->len;
    int32_t rc = 0;
    imap_fetch_items(c, o, m, msg, len, with_flags, &rc, true);
    free(msg);
    if (o->len == items_start && !o->failed) {
        // Nothing is known of a message that is gone: no line rather than an empty list.
        o->len = line_start;
    } else {
        if (o->len > 0 && o->buf[o->len - 1] == ' ') {
            o->len--;
        }
        twmail_imap_out_text(o, ")\r\n");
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
    imap_stream_free(c);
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
    bool waiting = false;
    // Items read from the files (envelopes, structures, sections) cost a file each: the loop
    // is given back after one slice, and the FETCH resumes in the next pass.
    const int64_t until = tw_monotonic_ms() + TWMAIL_IMAP_SLICE_MS;
    while (rc == 0) {
        if (c->body_stream != nullptr) {
            int32_t pumped = imap_stream_pump(s, c);
            if (pumped <= 0) {
                rc = pumped;
                waiting = true;
                break;
            }
        }
        if (c->fetch_pos >= c->fetch_set.count ||
            twmail_tls_outq_pending(&c->outq) >= TWMAIL_TLS_OUTQ_HIGH_WATER_BYTES) {
            break;
        }
        int32_t seq = c->fetch_set.items[c->fetch_pos++];
        if (seq >= 1 && seq <= c->listing.count) {
            rc = imap_fetch_one(s, c, &o, seq);
        }
        if (c->fetch_pos < c->fetch_set.count && tw_monotonic_ms() >= until) {
            break;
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
    if (waiting || c->body_stream != nullptr || c->fetch_pos < c->fetch_set.count) {
        twmail_imap_set_mode(c, twmail_imap_mode::FETCHING);
        return;
    }
    uint8_t is_uid = c->fetch_is_uid;
    twmail_imap_fetch_reset(c);
    (void)twmail_maildir_cache_flush(c->cache, c->user, c->mailbox);
    if (c->fetch_bad_cte) {
        (void)twmail_imap_send(c, "%s NO [UNKNOWN-CTE] Unknown content transfer encoding", c->tag);
    } else if (c->fetch_gone) {
        (void)twmail_imap_send(c, "%s OK [EXPUNGEISSUED] Some messages were expunged", c->tag);
    } else {
        (void)twmail_imap_send(c, is_uid ? "%s OK UID FETCH completed" : "%s OK FETCH completed",
                               c->tag);
    }
}

// ---- Commands -----------------------------------------------------------------------------------

// Takes the set, the text up to the first space, and answers a missing rest or a set too
// long for the parser (a cut set would name other messages). 0 with *rest, or -1 answered.
int32_t twmail_imap_take_set(twmail_imap_client* c, const char* tag, const char* args,
                             bool is_fetch, char set[TWMAIL_IMAP_SET_SIZE], const char** rest) {
    // For "1:5 (FLAGS)" the set is "1:5" and *rest is "(FLAGS)". On -1 the reply has been sent, so
    // the caller must return without answering again.
    const char* sp = strchr(args, ' ');
    size_t len = sp != nullptr ? static_cast<size_t>(sp - args) : strlen(args);
    // A length equal to the buffer size is refused too, as the terminator needs a byte.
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
    if (strcmp(set, "$") == 0) {
        twmail_imap_saved_set(c, out);
    } else if (is_uid) {
        (void)twmail_imap_parse_uidset(out, set, &c->listing);
    } else {
        (void)twmail_imap_parse_seqset(out, set, c->listing.count);
    }
}

void twmail_imap_cmd_fetch(twmail_imap_server* s, twmail_imap_client* c, const char* tag,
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
    twmail_imap_fetch_spec* f = &c->fetch_spec;
    if (f->vanished && (!is_uid || !c->qresync)) {
        (void)twmail_imap_send(c, "%s BAD VANISHED needs UID FETCH after ENABLE QRESYNC", tag);
        return;
    }
    c->condstore =
        (f->changed_since > 0 || (f->items & TWMAIL_IMAP_FETCH_MODSEQ)) ? 1 : c->condstore;
    twmail_imap_seqset_free(&c->fetch_set);
    twmail_imap_parse_set(c, set, is_uid, &c->fetch_set);
    if (f->changed_since > 0) {
        // Only the messages changed since the client's count, each with its new count.
        f->items |= TWMAIL_IMAP_FETCH_MODSEQ;
        int32_t w = 0;
        for (int32_t i = 0; i < c->fetch_set.count; i++) {
            int32_t seq = c->fetch_set.items[i];
            if (seq >= 1 && seq <= c->listing.count &&
                c->listing.msgs[seq - 1].modseq > f->changed_since) {
                c->fetch_set.items[w++] = seq;
            }
        }
        c->fetch_set.count = w;
    }
    if (f->vanished) {
        twmail_imap_out o;
        memset(&o, 0, sizeof o);
        twmail_imap_out_vanished(&o, &c->listing, set);
        (void)twmail_imap_out_flush(c, &o);
        twmail_imap_out_free(&o);
    }
    c->fetch_pos = 0;
    c->fetch_is_uid = is_uid ? 1 : 0;
    c->fetch_gone = 0;
    c->fetch_bad_cte = 0;
    (void)tw_str_copy(c->tag, sizeof c->tag, tag);
    bool wants_cache = (f->items & (TWMAIL_IMAP_FETCH_ENVELOPE | TWMAIL_IMAP_FETCH_BODYSTRUCTURE |
                                    TWMAIL_IMAP_FETCH_BODY)) != 0;
    for (int32_t i = 0; i < f->section_count; i++) {
        wants_cache = wants_cache || f->sections[i].from_cache;
    }
    if (wants_cache || c->cache != nullptr) {
        twmail_imap_cache_ready(s, c);
    }
    twmail_imap_fetch_continue(s, c);
}

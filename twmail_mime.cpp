// MIME structure of a stored message and the header and body readers that FETCH and SEARCH
// share. The tree is one array of parts grown by doubling up to its limit; everything else
// works in the caller's buffers. Boundaries are matched as the common servers do: a
// delimiter line starts with "--" and the boundary and ends there or in "--" and blanks; a
// missing close delimiter makes the rest of the body the last part.
#include "twmail_mime.h"

#include <cstdlib>
#include <cstring>

#include "libtwutil/tw_mailfmt.h"
#include "libtwutil/tw_platform.h"
#include "libtwutil/tw_sys.h"

// The state of one parse: the message and the tree being filled.
struct mime_ctx {
    const char* msg;
    uint64_t len;
    twmail_mime_tree* tree;
    twmail_mime_value* value;                // owned by the parse: one Content-Type at a time
    char field[TWMAIL_MIME_FIELD_MAX_BYTES]; // the Content-Type value being read
};

// First allocation of a tree; most messages have one to a dozen parts.
static constexpr int32_t MIME_INITIAL_PARTS = 8;
// An encoded word is at most 75 characters; longer ones up to this are still decoded.
static constexpr size_t MIME_WORD_MAX_BYTES = 1024;

static bool mime_is_blank(char ch) {
    return ch == ' ' || ch == '\t';
}

// RFC 2045 tspecials plus space and controls end a token.
static bool mime_is_token_char(char ch) {
    unsigned char u = static_cast<unsigned char>(ch);
    if (u <= 32 || u == 127) {
        return false;
    }
    return strchr("()<>@,;:\\\"/[]?=", ch) == nullptr;
}

static bool mime_span_is(twmail_mime_span s, const char* word) {
    size_t n = strlen(word);
    return s.len == n && tw_ascii_ncasecmp(s.p, word, n) == 0;
}

// ---- Header blocks ------------------------------------------------------------------------------

uint64_t twmail_mime_header_len(const char* data, uint64_t len, uint8_t* has_blank) {
    uint64_t pos = 0;
    *has_blank = 0;
    while (pos < len) {
        const char* nl = static_cast<const char*>(memchr(data + pos, '\n', len - pos));
        uint64_t end = nl != nullptr ? static_cast<uint64_t>(nl - data) + 1 : len;
        uint64_t line_len = end - pos;
        if (nl != nullptr && (line_len == 1 || (line_len == 2 && data[pos] == '\r'))) {
            *has_blank = 1;
            return end;
        }
        pos = end;
    }
    return len;
}

int32_t twmail_mime_field_next(const char* hdr, uint64_t hlen, uint64_t* pos,
                               twmail_mime_span* name, twmail_mime_span* value) {
    while (*pos < hlen) {
        uint64_t start = *pos;
        // The field runs to the first line end not followed by a blank.
        uint64_t end = start;
        while (end < hlen) {
            const char* nl = static_cast<const char*>(memchr(hdr + end, '\n', hlen - end));
            end = nl != nullptr ? static_cast<uint64_t>(nl - hdr) + 1 : hlen;
            if (end >= hlen || !mime_is_blank(hdr[end])) {
                break;
            }
        }
        *pos = end;
        const char* line = hdr + start;
        size_t llen = static_cast<size_t>(end - start);
        const char* colon = static_cast<const char*>(memchr(line, ':', llen));
        if (colon == nullptr || colon == line || mime_is_blank(line[0])) {
            continue; // not a field (the empty line, a stray continuation, garbage)
        }
        size_t nlen = static_cast<size_t>(colon - line);
        while (nlen > 0 && mime_is_blank(line[nlen - 1])) {
            nlen--;
        }
        const char* v = colon + 1;
        const char* vend = line + llen;
        while (v < vend && mime_is_blank(*v)) {
            v++;
        }
        name->p = line;
        name->len = nlen;
        value->p = v;
        value->len = static_cast<size_t>(vend - v);
        return 1;
    }
    return 0;
}

size_t twmail_mime_unfold(twmail_mime_span value, char* out, size_t out_size) {
    if (out_size == 0) {
        return 0;
    }
    size_t w = 0;
    for (size_t i = 0; i < value.len && w + 1 < out_size; i++) {
        char ch = value.p[i];
        if (ch == '\r' || ch == '\n') {
            continue;
        }
        out[w++] = ch;
    }
    while (w > 0 && mime_is_blank(out[w - 1])) {
        w--;
    }
    out[w] = '\0';
    return w;
}

int64_t twmail_mime_field_get(const char* hdr, uint64_t hlen, const char* name, char* out,
                              size_t out_size) {
    uint64_t pos = 0;
    twmail_mime_span n;
    twmail_mime_span v;
    size_t want = strlen(name);
    while (twmail_mime_field_next(hdr, hlen, &pos, &n, &v) == 1) {
        if (n.len == want && tw_ascii_ncasecmp(n.p, name, want) == 0) {
            return static_cast<int64_t>(twmail_mime_unfold(v, out, out_size));
        }
    }
    return -1;
}

// ---- Structured values --------------------------------------------------------------------------

// Skips blanks and (nested) comments.
static const char* mime_skip_cfws(const char* p, const char* end) {
    while (p < end) {
        if (mime_is_blank(*p) || *p == '\r' || *p == '\n') {
            p++;
        } else if (*p == '(') {
            int32_t depth = 0;
            while (p < end) {
                if (*p == '\\' && p + 1 < end) {
                    p += 2;
                    continue;
                }
                if (*p == '(') {
                    depth++;
                } else if (*p == ')' && --depth == 0) {
                    p++;
                    break;
                }
                p++;
            }
        } else {
            break;
        }
    }
    return p;
}

// Reads a quoted string at p (on its opening quote) into scratch. Gives the position after
// it; the span points into scratch.
static const char* mime_read_quoted(const char* p, const char* end, char* scratch, size_t* used,
                                    size_t scratch_size, twmail_mime_span* out) {
    p++;
    out->p = scratch + *used;
    out->len = 0;
    while (p < end && *p != '"') {
        if (*p == '\\' && p + 1 < end) {
            p++;
        }
        if (*p != '\r' && *p != '\n' && *used + 1 < scratch_size) {
            scratch[(*used)++] = *p;
            out->len++;
        }
        p++;
    }
    return p < end ? p + 1 : p;
}

static const char* mime_read_token(const char* p, const char* end, twmail_mime_span* out) {
    out->p = p;
    while (p < end && mime_is_token_char(*p)) {
        p++;
    }
    out->len = static_cast<size_t>(p - out->p);
    return p;
}

// Reads "; name=value" pairs until the end; malformed pairs are skipped to the next ";".
static void mime_read_params(const char* p, const char* end, twmail_mime_value* out, size_t* used) {
    while (p < end && out->param_count < TWMAIL_MIME_MAX_PARAMS) {
        p = mime_skip_cfws(p, end);
        if (p < end && *p == ';') {
            p = mime_skip_cfws(p + 1, end);
        }
        twmail_mime_span name;
        p = mime_read_token(p, end, &name);
        p = mime_skip_cfws(p, end);
        if (name.len == 0 || p >= end || *p != '=') {
            // Not a parameter: skip to the next separator.
            while (p < end && *p != ';') {
                p++;
            }
            continue;
        }
        p = mime_skip_cfws(p + 1, end);
        twmail_mime_span value;
        if (p < end && *p == '"') {
            p = mime_read_quoted(p, end, out->scratch, used, sizeof out->scratch, &value);
        } else {
            // Some senders leave characters such as "/" or "?" unquoted; take up to ";".
            value.p = p;
            while (p < end && *p != ';' && !mime_is_blank(*p) && *p != '(') {
                p++;
            }
            value.len = static_cast<size_t>(p - value.p);
        }
        out->names[out->param_count] = name;
        out->values[out->param_count] = value;
        out->param_count++;
    }
}

int32_t twmail_mime_value_parse(const char* text, size_t len, uint8_t has_subtype,
                                twmail_mime_value* out) {
    if (text == nullptr || out == nullptr) {
        return -1;
    }
    out->type.p = out->subtype.p = text;
    out->type.len = out->subtype.len = 0;
    out->param_count = 0;
    const char* p = text;
    const char* end = text + len;
    size_t used = 0;
    p = mime_skip_cfws(p, end);
    p = mime_read_token(p, end, &out->type);
    if (out->type.len == 0) {
        return -1;
    }
    if (has_subtype) {
        p = mime_skip_cfws(p, end);
        if (p >= end || *p != '/') {
            return -1;
        }
        p = mime_skip_cfws(p + 1, end);
        p = mime_read_token(p, end, &out->subtype);
        if (out->subtype.len == 0) {
            return -1;
        }
    }
    mime_read_params(p, end, out, &used);
    return 0;
}

// ---- Addresses ----------------------------------------------------------------------------------

// Appends bytes to the list's scratch; the span grows by what fit.
static void mime_scratch_add(twmail_mime_addr_list* out, size_t* used, twmail_mime_span* s,
                             const char* p, size_t n) {
    if (s->len == 0) {
        s->p = out->scratch + *used;
    }
    for (size_t i = 0; i < n && *used + 1 < sizeof out->scratch; i++) {
        out->scratch[(*used)++] = p[i];
        s->len++;
    }
}

// Reads words, quoted strings and specials up to one of the stop characters at the top
// level, as a phrase (words joined by one space) into *s.
static const char* mime_read_phrase(const char* p, const char* end, const char* stops,
                                    twmail_mime_addr_list* out, size_t* used, twmail_mime_span* s) {
    s->p = out->scratch + *used;
    s->len = 0;
    bool need_space = false;
    while (p < end) {
        bool had_blank = mime_is_blank(*p) || *p == '(' || *p == '\r' || *p == '\n';
        p = mime_skip_cfws(p, end);
        if (p >= end || strchr(stops, *p) != nullptr) {
            break;
        }
        if (had_blank && need_space) {
            mime_scratch_add(out, used, s, " ", 1);
        }
        if (*p == '"') {
            twmail_mime_span q;
            size_t before = *used;
            p = mime_read_quoted(p, end, out->scratch, used, sizeof out->scratch, &q);
            // The quoted text is already in place right after the span.
            if (s->len == 0) {
                s->p = out->scratch + before;
            }
            s->len += q.len;
        } else {
            const char* w = p;
            while (p < end && !mime_is_blank(*p) && *p != '"' && *p != '(' && *p != '\r' &&
                   *p != '\n' && strchr(stops, *p) == nullptr) {
                p++;
            }
            if (p == w) {
                p++; // a lone special that is not a stop
                continue;
            }
            mime_scratch_add(out, used, s, w, static_cast<size_t>(p - w));
        }
        need_space = true;
    }
    return p;
}

// Splits an addr-spec "local@domain" (already without angle brackets) into the record.
static void mime_split_addr_spec(twmail_mime_span spec, twmail_mime_addr* a) {
    const char* at = tw_mailaddr_at(spec.p, spec.len);
    if (at == nullptr) {
        a->mailbox = spec;
        a->host.p = spec.p + spec.len;
        a->host.len = 0;
        return;
    }
    a->mailbox.p = spec.p;
    a->mailbox.len = static_cast<size_t>(at - spec.p);
    a->host.p = at + 1;
    a->host.len = spec.len - a->mailbox.len - 1;
    // A comment next to the "@" ("ann(home)@example.com") left a blank that is no part of
    // the address.
    while (a->mailbox.len > 0 && a->mailbox.p[a->mailbox.len - 1] == ' ') {
        a->mailbox.len--;
    }
    while (a->host.len > 0 && a->host.p[0] == ' ') {
        a->host.p++;
        a->host.len--;
    }
}

// The text of a comment that ends an address without a display name ("ann@x (Ann Lee)"),
// which older mail uses as the name; empty when the address does not end in one.
static twmail_mime_span mime_trailing_comment(const char* p, const char* end) {
    twmail_mime_span c;
    c.p = end;
    c.len = 0;
    bool in_quote = false;
    while (p < end) {
        if (in_quote) {
            if (*p == '\\' && p + 1 < end) {
                p += 2;
                continue;
            }
            in_quote = *p != '"';
            p++;
            continue;
        }
        if (*p == '(') {
            const char* after = mime_skip_cfws(p, end);
            const char* close = after;
            while (close > p && close[-1] != ')') {
                close--;
            }
            c.p = p + 1;
            c.len = close > p + 1 ? static_cast<size_t>(close - 1 - c.p) : 0;
            p = after;
            continue;
        }
        if (!mime_is_blank(*p) && *p != '\r' && *p != '\n') {
            c.len = 0;
            in_quote = *p == '"';
        }
        p++;
    }
    while (c.len > 0 && mime_is_blank(*c.p)) {
        c.p++;
        c.len--;
    }
    while (c.len > 0 && mime_is_blank(c.p[c.len - 1])) {
        c.len--;
    }
    return c;
}

// Reads one mailbox: "name <route:local@domain>" or "local@domain (comment)".
static const char* mime_read_mailbox(const char* p, const char* end, twmail_mime_addr_list* out,
                                     size_t* used, twmail_mime_addr* a) {
    const char* start = p;
    twmail_mime_span phrase;
    p = mime_read_phrase(p, end, "<,;:", out, used, &phrase);
    memset(a, 0, sizeof *a);
    a->kind = twmail_mime_addr_kind::MAILBOX;
    if (p < end && *p == '<') {
        a->name = phrase;
        p++;
        twmail_mime_span inner;
        p = mime_read_phrase(p, end, ">", out, used, &inner);
        if (p < end && *p == '>') {
            p++;
        }
        // Split off a source route ("@relay:") ahead of the address.
        twmail_mime_span spec = inner;
        const char* colon = static_cast<const char*>(memchr(spec.p, ':', spec.len));
        if (colon != nullptr && spec.len > 0 && spec.p[0] == '@') {
            a->route.p = spec.p;
            a->route.len = static_cast<size_t>(colon - spec.p);
            spec.len -= a->route.len + 1;
            spec.p = colon + 1;
        }
        mime_split_addr_spec(spec, a);
    } else {
        mime_split_addr_spec(phrase, a);
        a->name = mime_trailing_comment(start, p);
    }
    return p;
}

static void mime_addr_add(twmail_mime_addr_list* out, const twmail_mime_addr* a) {
    if (out->count < TWMAIL_MIME_MAX_ADDRS) {
        out->addrs[out->count++] = *a;
    }
}

void twmail_mime_addr_parse(const char* text, size_t len, twmail_mime_addr_list* out) {
    if (out == nullptr) {
        return;
    }
    out->count = 0;
    if (text == nullptr) {
        return;
    }
    const char* p = text;
    const char* end = text + len;
    size_t used = 0;
    bool in_group = false;
    // Each round reads one mailbox, a group start or a group end; every round moves on.
    while (p < end) {
        p = mime_skip_cfws(p, end);
        if (p >= end) {
            break;
        }
        if (*p == ',') {
            p++;
            continue;
        }
        if (*p == ';') {
            p++;
            if (in_group) {
                twmail_mime_addr g;
                memset(&g, 0, sizeof g);
                g.kind = twmail_mime_addr_kind::GROUP_END;
                mime_addr_add(out, &g);
                in_group = false;
            }
            continue;
        }
        const char* start = p;
        twmail_mime_span phrase;
        size_t mark = used;
        const char* after = mime_read_phrase(p, end, "<,;:", out, &used, &phrase);
        if (!in_group && after < end && *after == ':') {
            twmail_mime_addr g;
            memset(&g, 0, sizeof g);
            g.kind = twmail_mime_addr_kind::GROUP_START;
            g.name = phrase;
            mime_addr_add(out, &g);
            in_group = true;
            p = after + 1;
            continue;
        }
        used = mark;
        twmail_mime_addr a;
        p = mime_read_mailbox(start, end, out, &used, &a);
        if (a.mailbox.len > 0 || a.host.len > 0) {
            mime_addr_add(out, &a);
        }
        if (p == start) {
            p++;
        }
    }
    if (in_group) {
        twmail_mime_addr g;
        memset(&g, 0, sizeof g);
        g.kind = twmail_mime_addr_kind::GROUP_END;
        mime_addr_add(out, &g);
    }
}

// ---- Structure ----------------------------------------------------------------------------------

static int32_t mime_add_part(mime_ctx* ctx) {
    twmail_mime_tree* t = ctx->tree;
    if (t->count >= TWMAIL_MIME_MAX_PARTS) {
        return -1;
    }
    if (t->count == t->cap) {
        int32_t cap = t->cap > 0 ? t->cap * 2 : MIME_INITIAL_PARTS;
        if (cap > TWMAIL_MIME_MAX_PARTS) {
            cap = TWMAIL_MIME_MAX_PARTS;
        }
        void* grown = realloc(t->parts, static_cast<size_t>(cap) * sizeof(twmail_mime_part));
        if (grown == nullptr) {
            return -1;
        }
        t->parts = static_cast<twmail_mime_part*>(grown);
        t->cap = cap;
    }
    int32_t idx = t->count++;
    memset(&t->parts[idx], 0, sizeof t->parts[idx]);
    t->parts[idx].parent = -1;
    t->parts[idx].first_child = -1;
    t->parts[idx].next = -1;
    return idx;
}

static uint64_t mime_count_lines(const char* p, uint64_t len) {
    uint64_t n = 0;
    const char* end = p + len;
    while (p < end) {
        const char* nl = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
        if (nl == nullptr) {
            break;
        }
        n++;
        p = nl + 1;
    }
    return n;
}

// The kind a part's Content-Type gives, its boundary for a multipart and whether that is a
// digest (whose parts default to attached messages).
static twmail_mime_kind mime_kind_of(mime_ctx* ctx, const char* hdr, uint64_t hlen, bool in_digest,
                                     char boundary[TWMAIL_MIME_BOUNDARY_SIZE], bool* is_digest) {
    boundary[0] = '\0';
    *is_digest = false;
    twmail_mime_value* v = ctx->value;
    int64_t n = twmail_mime_field_get(hdr, hlen, "Content-Type", ctx->field, sizeof ctx->field);
    if (n < 0) {
        return in_digest ? twmail_mime_kind::MESSAGE : twmail_mime_kind::TEXT;
    }
    if (twmail_mime_value_parse(ctx->field, static_cast<size_t>(n), 1, v) != 0) {
        return twmail_mime_kind::TEXT; // unreadable: the default applies
    }
    if (mime_span_is(v->type, "multipart")) {
        for (int32_t i = 0; i < v->param_count; i++) {
            if (mime_span_is(v->names[i], "boundary")) {
                (void)tw_str_copy_n(boundary, TWMAIL_MIME_BOUNDARY_SIZE, v->values[i].p,
                                    v->values[i].len);
                break;
            }
        }
        *is_digest = mime_span_is(v->subtype, "digest");
        return boundary[0] != '\0' ? twmail_mime_kind::MULTIPART : twmail_mime_kind::TEXT;
    }
    if (mime_span_is(v->type, "message") &&
        (mime_span_is(v->subtype, "rfc822") || mime_span_is(v->subtype, "global"))) {
        return twmail_mime_kind::MESSAGE;
    }
    return mime_span_is(v->type, "text") ? twmail_mime_kind::TEXT : twmail_mime_kind::BASIC;
}

static int32_t mime_parse_entity(mime_ctx* ctx, uint64_t off, uint64_t end, int32_t parent,
                                 int32_t depth, bool in_digest);

// 1 when the bytes at pos start a delimiter line for boundary; *is_close for "--b--".
static bool mime_is_delimiter(const mime_ctx* ctx, uint64_t pos, uint64_t end, const char* b,
                              size_t blen, bool* is_close) {
    const char* m = ctx->msg;
    if (end - pos < blen + 2 || m[pos] != '-' || m[pos + 1] != '-' ||
        memcmp(m + pos + 2, b, blen) != 0) {
        return false;
    }
    uint64_t q = pos + 2 + blen;
    *is_close = false;
    if (end - q >= 2 && m[q] == '-' && m[q + 1] == '-') {
        *is_close = true;
        q += 2;
    }
    // Only blanks may follow on the line (transport padding).
    while (q < end && mime_is_blank(m[q])) {
        q++;
    }
    return q >= end || m[q] == '\r' || m[q] == '\n';
}

// Finds the next delimiter line in [pos, end): its start, or end when there is none.
static uint64_t mime_find_delimiter(const mime_ctx* ctx, uint64_t pos, uint64_t end,
                                    uint64_t body_start, const char* b, size_t blen,
                                    bool* is_close) {
    char pattern[TWMAIL_MIME_BOUNDARY_SIZE + 2];
    pattern[0] = '-';
    pattern[1] = '-';
    memcpy(pattern + 2, b, blen);
    while (pos < end) {
        const char* hit = static_cast<const char*>(
            memmem(ctx->msg + pos, static_cast<size_t>(end - pos), pattern, blen + 2));
        if (hit == nullptr) {
            return end;
        }
        uint64_t at = static_cast<uint64_t>(hit - ctx->msg);
        if ((at == body_start || ctx->msg[at - 1] == '\n') &&
            mime_is_delimiter(ctx, at, end, b, blen, is_close)) {
            return at;
        }
        pos = at + 1;
    }
    return end;
}

// The position after the line that starts at pos.
static uint64_t mime_line_end(const mime_ctx* ctx, uint64_t pos, uint64_t end) {
    const char* nl =
        static_cast<const char*>(memchr(ctx->msg + pos, '\n', static_cast<size_t>(end - pos)));
    return nl != nullptr ? static_cast<uint64_t>(nl - ctx->msg) + 1 : end;
}

static void mime_link_child(mime_ctx* ctx, int32_t parent, int32_t* last, int32_t child) {
    twmail_mime_part* parts = ctx->tree->parts;
    if (*last < 0) {
        parts[parent].first_child = child;
    } else {
        parts[*last].next = child;
    }
    *last = child;
}

// Splits a multipart body into its children. A body without any delimiter has one empty
// part at its end; one without the close delimiter ends its last part at the end.
static void mime_split_multipart(mime_ctx* ctx, int32_t idx, const char* b, bool is_digest) {
    size_t blen = strlen(b);
    uint64_t start = ctx->tree->parts[idx].body_off;
    uint64_t end = start + ctx->tree->parts[idx].body_len;
    int32_t depth = ctx->tree->parts[idx].depth + 1;
    int32_t last = -1;
    bool is_close = false;
    uint64_t at = mime_find_delimiter(ctx, start, end, start, b, blen, &is_close);
    if (at >= end) {
        int32_t child = mime_parse_entity(ctx, end, end, idx, depth, is_digest);
        if (child >= 0) {
            mime_link_child(ctx, idx, &last, child);
        }
        return;
    }
    while (at < end && !is_close) {
        uint64_t part_start = mime_line_end(ctx, at, end);
        bool next_close = false;
        uint64_t next = mime_find_delimiter(ctx, part_start, end, start, b, blen, &next_close);
        uint64_t part_end = next;
        // The line break before a delimiter belongs to the delimiter.
        if (next < end) {
            if (part_end > part_start && ctx->msg[part_end - 1] == '\n') {
                part_end--;
            }
            if (part_end > part_start && ctx->msg[part_end - 1] == '\r') {
                part_end--;
            }
        }
        int32_t child = mime_parse_entity(ctx, part_start, part_end, idx, depth, is_digest);
        if (child < 0) {
            break; // no room for more parts
        }
        mime_link_child(ctx, idx, &last, child);
        at = next;
        is_close = next_close;
    }
}

static int32_t mime_parse_entity(mime_ctx* ctx, uint64_t off, uint64_t end, int32_t parent,
                                 int32_t depth, bool in_digest) {
    int32_t idx = mime_add_part(ctx);
    if (idx < 0) {
        return -1;
    }
    twmail_mime_part* p = &ctx->tree->parts[idx];
    uint8_t has_blank = 0;
    uint64_t hlen = twmail_mime_header_len(ctx->msg + off, end - off, &has_blank);
    p->header_off = off;
    p->header_len = hlen;
    p->body_off = off + hlen;
    p->body_len = end - (off + hlen);
    p->parent = parent;
    p->depth = depth;
    p->is_in_digest = in_digest ? 1 : 0;
    p->has_no_header = (has_blank && hlen <= 2) ? 1 : 0;
    char boundary[TWMAIL_MIME_BOUNDARY_SIZE];
    bool is_digest = false;
    p->kind = mime_kind_of(ctx, ctx->msg + off, hlen, in_digest, boundary, &is_digest);
    bool is_container =
        p->kind == twmail_mime_kind::MULTIPART || p->kind == twmail_mime_kind::MESSAGE;
    if (is_container && depth + 1 >= TWMAIL_MIME_MAX_DEPTH) {
        p->kind = twmail_mime_kind::BASIC;
        p->is_opaque = 1;
        return idx;
    }
    if (p->kind == twmail_mime_kind::TEXT || p->kind == twmail_mime_kind::MESSAGE) {
        p->body_lines = mime_count_lines(ctx->msg + p->body_off, p->body_len);
    }
    if (p->kind == twmail_mime_kind::MULTIPART) {
        mime_split_multipart(ctx, idx, boundary, is_digest);
        p = &ctx->tree->parts[idx]; // the array may have moved
        if (p->first_child < 0) {
            p->kind = twmail_mime_kind::BASIC;
            p->is_opaque = 1;
        }
    } else if (p->kind == twmail_mime_kind::MESSAGE) {
        uint64_t body_off = p->body_off;
        int32_t child = mime_parse_entity(ctx, body_off, end, idx, depth + 1, false);
        p = &ctx->tree->parts[idx];
        if (child < 0) {
            p->kind = twmail_mime_kind::BASIC;
            p->is_opaque = 1;
        } else {
            p->first_child = child;
        }
    }
    return idx;
}

int32_t twmail_mime_parse(const char* msg, uint64_t len, twmail_mime_tree* out) {
    if (msg == nullptr || out == nullptr) {
        return -1;
    }
    memset(out, 0, sizeof *out);
    mime_ctx* ctx = static_cast<mime_ctx*>(malloc(sizeof(mime_ctx)));
    twmail_mime_value* value = static_cast<twmail_mime_value*>(malloc(sizeof(twmail_mime_value)));
    int32_t rc = -1;
    if (ctx != nullptr && value != nullptr) {
        ctx->msg = msg;
        ctx->len = len;
        ctx->tree = out;
        ctx->value = value;
        rc = mime_parse_entity(ctx, 0, len, -1, 0, false) < 0 ? -1 : 0;
    }
    free(value);
    free(ctx);
    if (rc != 0) {
        twmail_mime_free(out);
    }
    return rc;
}

void twmail_mime_free(twmail_mime_tree* tree) {
    if (tree == nullptr) {
        return;
    }
    free(tree->parts);
    memset(tree, 0, sizeof *tree);
}

int32_t twmail_mime_child(const twmail_mime_tree* tree, int32_t part, int32_t n) {
    if (tree == nullptr || part < 0 || part >= tree->count || n < 1) {
        return -1;
    }
    int32_t c = tree->parts[part].first_child;
    for (int32_t i = 1; c >= 0 && i < n; i++) {
        c = tree->parts[c].next;
    }
    return c;
}

// ---- Decoding -----------------------------------------------------------------------------------

static int32_t mime_hex_value(char ch) {
    if (ch >= '0' && ch <= '9') {
        return ch - '0';
    }
    if (ch >= 'A' && ch <= 'F') {
        return ch - 'A' + 10;
    }
    if (ch >= 'a' && ch <= 'f') {
        return ch - 'a' + 10;
    }
    return -1;
}

// Base64 that skips every foreign character, as mail readers do, and ends at the first "=":
// bytes after padding are no part of the data. out needs len bytes.
static size_t mime_decode_b64(const char* in, size_t len, char* out) {
    uint32_t acc = 0;
    int32_t bits = 0;
    size_t w = 0;
    for (size_t i = 0; i < len; i++) {
        if (in[i] == '=') {
            break;
        }
        int32_t v = tw_b64_digit(static_cast<unsigned char>(in[i]));
        if (v < 0) {
            continue;
        }
        acc = ((acc << 6) | static_cast<uint32_t>(v)) & 0xFFFFFFu;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out[w++] = static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    return w;
}

// Quoted-printable; is_q: the encoded-word form, where "_" is a space. out needs len bytes.
static size_t mime_decode_qp(const char* in, size_t len, char* out, bool is_q) {
    size_t w = 0;
    for (size_t i = 0; i < len; i++) {
        char ch = in[i];
        if (ch == '_' && is_q) {
            out[w++] = ' ';
        } else if (ch == '=' && i + 2 < len && mime_hex_value(in[i + 1]) >= 0 &&
                   mime_hex_value(in[i + 2]) >= 0) {
            out[w++] =
                static_cast<char>(mime_hex_value(in[i + 1]) * 16 + mime_hex_value(in[i + 2]));
            i += 2;
        } else if (ch == '=' && !is_q) {
            // A soft line break: "=" then blanks up to the line end.
            size_t j = i + 1;
            while (j < len && mime_is_blank(in[j])) {
                j++;
            }
            if (j < len && in[j] == '\r') {
                j++;
            }
            if (j < len && in[j] == '\n') {
                i = j;
            } else if (j >= len) {
                i = len;
            } else {
                out[w++] = ch;
            }
        } else {
            out[w++] = ch;
        }
    }
    return w;
}

size_t twmail_mime_decode_transfer(const char* encoding, size_t enc_len, const char* in, size_t len,
                                   char* out) {
    twmail_mime_span enc = {encoding, encoding != nullptr ? enc_len : 0};
    if (mime_span_is(enc, "base64")) {
        return mime_decode_b64(in, len, out);
    }
    if (mime_span_is(enc, "quoted-printable")) {
        return mime_decode_qp(in, len, out, false);
    }
    if (len > 0) {
        memcpy(out, in, len);
    }
    return len;
}

// The lower-case code point of a two-byte capital, or the code point itself.
static uint32_t mime_fold_cp(uint32_t cp) {
    if ((cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) || (cp >= 0x391 && cp <= 0x3AB && cp != 0x3A2) ||
        (cp >= 0x410 && cp <= 0x42F)) {
        return cp + 0x20; // Latin-1, Greek and the basic Cyrillic capitals
    }
    if (cp >= 0x400 && cp <= 0x40F) {
        return cp + 0x50;
    }
    // Latin Extended-A pairs capitals and small letters; U+0130 and U+0138 have no pair.
    bool even_pairs = (cp >= 0x100 && cp <= 0x137 && cp != 0x130) || (cp >= 0x14A && cp <= 0x177);
    bool odd_pairs = (cp >= 0x139 && cp <= 0x148) || (cp >= 0x179 && cp <= 0x17E);
    if ((even_pairs && cp % 2 == 0) || (odd_pairs && cp % 2 == 1)) {
        return cp + 1;
    }
    return cp;
}

void twmail_mime_fold_case(char* text, size_t len) {
    if (text == nullptr) {
        return;
    }
    for (size_t i = 0; i < len; i++) {
        unsigned char b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            text[i] = tw_ascii_lower(text[i]);
            continue;
        }
        unsigned char b2 = i + 1 < len ? static_cast<unsigned char>(text[i + 1]) : 0;
        if (b < 0xC2 || b > 0xDF || (b2 & 0xC0) != 0x80) {
            continue; // not a two-byte sequence: left alone
        }
        uint32_t cp = mime_fold_cp((static_cast<uint32_t>(b & 0x1F) << 6) | (b2 & 0x3F));
        text[i] = static_cast<char>(0xC0 | (cp >> 6));
        text[i + 1] = static_cast<char>(0x80 | (cp & 0x3F));
        i++;
    }
}

uint8_t twmail_mime_charset_is_utf8(const char* charset, size_t len) {
    twmail_mime_span cs = {charset, charset != nullptr ? len : 0};
    return (cs.len == 0 || mime_span_is(cs, "utf-8") || mime_span_is(cs, "utf8") ||
            mime_span_is(cs, "us-ascii") || mime_span_is(cs, "ascii"))
               ? 1
               : 0;
}

int64_t twmail_mime_to_utf8(const char* charset, size_t charset_len, const char* in, size_t len,
                            char** out) {
    *out = nullptr;
    char name[64];
    bool convert = !twmail_mime_charset_is_utf8(charset, charset_len) &&
                   tw_str_copy_n(name, sizeof name, charset, charset_len) == 0;
    // UTF-8 from a single-byte or two-byte charset is at most four times as long.
    size_t cap = convert ? 4 * len + 4 : len + 1;
    char* buf = static_cast<char*>(malloc(cap));
    if (buf == nullptr) {
        return -1;
    }
    int64_t n = convert ? tw_charset_to_utf8(name, in, len, buf, cap) : -1;
    if (n < 0) {
        // No conversion wanted or the charset is unknown: the bytes as they are.
        if (len > 0) {
            memcpy(buf, in, len);
        }
        buf[len] = '\0';
        n = static_cast<int64_t>(len);
    }
    *out = buf;
    return n;
}

// Decodes one encoded word "=?cs?X?text?=" at p (len bytes). 1 with the UTF-8 text appended
// to out, 0 when it is not a word this reader can decode.
static int32_t mime_decode_word(const char* p, size_t len, char* out, size_t out_size, size_t* w) {
    if (len < 8 || p[0] != '=' || p[1] != '?' || p[len - 2] != '?' || p[len - 1] != '=') {
        return 0;
    }
    const char* cs = p + 2;
    const char* q1 = static_cast<const char*>(memchr(cs, '?', len - 4));
    if (q1 == nullptr || q1 + 3 > p + len - 2 || q1[2] != '?') {
        return 0;
    }
    char enc = tw_ascii_upper(q1[1]);
    if (enc != 'B' && enc != 'Q') {
        return 0;
    }
    size_t cs_len = static_cast<size_t>(q1 - cs);
    // RFC 2231 adds "*lang" to the charset.
    const char* star = static_cast<const char*>(memchr(cs, '*', cs_len));
    if (star != nullptr) {
        cs_len = static_cast<size_t>(star - cs);
    }
    const char* text = q1 + 3;
    size_t tlen = static_cast<size_t>((p + len - 2) - text);
    char raw[MIME_WORD_MAX_BYTES];
    if (tlen > sizeof raw) {
        return 0;
    }
    size_t rlen =
        enc == 'B' ? mime_decode_b64(text, tlen, raw) : mime_decode_qp(text, tlen, raw, true);
    char* utf8 = nullptr;
    int64_t ulen = twmail_mime_to_utf8(cs, cs_len, raw, rlen, &utf8);
    if (ulen < 0) {
        return 0;
    }
    for (int64_t i = 0; i < ulen && *w + 1 < out_size; i++) {
        out[(*w)++] = utf8[i];
    }
    free(utf8);
    return 1;
}

// The length of an encoded word candidate at p: up to the "?=" after the third "?".
static size_t mime_word_len(const char* p, const char* end) {
    if (end - p < 8 || p[0] != '=' || p[1] != '?') {
        return 0;
    }
    int32_t marks = 0;
    for (const char* q = p + 2; q + 1 < end; q++) {
        if (*q == ' ' || *q == '\t') {
            return 0;
        }
        if (*q == '?') {
            marks++;
            if (marks >= 3 && q[1] == '=') {
                return static_cast<size_t>(q + 2 - p);
            }
        }
    }
    return 0;
}

size_t twmail_mime_decode_words(const char* text, size_t len, char* out, size_t out_size) {
    if (out == nullptr || out_size == 0) {
        return 0;
    }
    size_t w = 0;
    const char* p = text;
    const char* end = text != nullptr ? text + len : text;
    while (p < end && w + 1 < out_size) {
        size_t wl = mime_word_len(p, end);
        if (wl > 0 && mime_decode_word(p, wl, out, out_size, &w) == 1) {
            p += wl;
            // Blanks between two encoded words vanish.
            const char* q = p;
            while (q < end && mime_is_blank(*q)) {
                q++;
            }
            if (q > p && mime_word_len(q, end) > 0) {
                p = q;
            }
            continue;
        }
        out[w++] = *p++;
    }
    out[w] = '\0';
    return w;
}

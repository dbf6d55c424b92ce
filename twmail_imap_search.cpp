// SEARCH and UID SEARCH: the arguments are parsed into a small tree of keys (a node array in
// a record of its own), then every message of the listing is tested against it. Keys on
// flags, sizes and dates need no file; header keys read only the header block, body keys the
// whole message, whose text parts are decoded to UTF-8 once per message. String keys match
// as substrings of case-folded text.
#include "twmail_imap_internal.h"

#include <cstdlib>
#include <cstring>

#include "libtwutil/tw_mailfmt.h"
#include "libtwutil/tw_platform.h"
#include "libtwutil/tw_sys.h"
#include "twmail_maildir.h"
#include "twmail_mime.h"

// The parser's cursor over the argument text.
struct search_parser {
    const char* p;
    // Receives both nodes and token text. Node arguments point into that text, so they live
    // exactly as long as the program.
    twmail_imap_search* out;
};

// One token: an atom, a string (unquoted into the program's text) or a parenthesis.
struct search_token {
    const char* p; // NUL-terminated in the program's text for strings and atoms
    size_t len;
    uint8_t is_string;
    char paren; // '(' or ')' for a parenthesis, else 0
};

// One row of the key table. search_parse_key copies op and value into the new node, and
// search_key_arg uses op to decide what argument to read.
struct search_keyword {
    const char* name;
    twmail_imap_search_op op;
    int64_t value;     // flag bit for flag keys
    const char* field; // header field for the address and subject keys
};

// What one message offers the keys that read it; filled on first use.
struct search_msg {
    char* data; // owned: header block or whole message
    uint64_t len;
    uint64_t hlen;
    uint8_t is_whole;
    char* body; // owned: the decoded text parts, case-folded; null until needed
    uint64_t body_len;
    uint8_t body_done;
    char* heads; // owned: every part's header fields, unfolded and decoded; with body
    uint64_t heads_len;
    uint8_t is_kept; // data is the cache's kept header lines (not owned)
};

static const search_keyword s_search_keys[] = {
    {"ALL", twmail_imap_search_op::ALL, 0, nullptr},
    {"ANSWERED", twmail_imap_search_op::FLAG_SET, TWMAIL_FLAG_ANSWERED, nullptr},
    {"DELETED", twmail_imap_search_op::FLAG_SET, TWMAIL_FLAG_DELETED, nullptr},
    {"DRAFT", twmail_imap_search_op::FLAG_SET, TWMAIL_FLAG_DRAFT, nullptr},
    {"FLAGGED", twmail_imap_search_op::FLAG_SET, TWMAIL_FLAG_FLAGGED, nullptr},
    {"SEEN", twmail_imap_search_op::FLAG_SET, TWMAIL_FLAG_SEEN, nullptr},
    {"UNANSWERED", twmail_imap_search_op::FLAG_CLEAR, TWMAIL_FLAG_ANSWERED, nullptr},
    {"UNDELETED", twmail_imap_search_op::FLAG_CLEAR, TWMAIL_FLAG_DELETED, nullptr},
    {"UNDRAFT", twmail_imap_search_op::FLAG_CLEAR, TWMAIL_FLAG_DRAFT, nullptr},
    {"UNFLAGGED", twmail_imap_search_op::FLAG_CLEAR, TWMAIL_FLAG_FLAGGED, nullptr},
    {"UNSEEN", twmail_imap_search_op::FLAG_CLEAR, TWMAIL_FLAG_SEEN, nullptr},
    {"NEW", twmail_imap_search_op::NEW, 0, nullptr},
    {"OLD", twmail_imap_search_op::OLD, 0, nullptr},
    {"RECENT", twmail_imap_search_op::RECENT, 0, nullptr},
    {"KEYWORD", twmail_imap_search_op::KEYWORD, 0, nullptr},
    {"UNKEYWORD", twmail_imap_search_op::UNKEYWORD, 0, nullptr},
    {"FROM", twmail_imap_search_op::HEADER, 0, "From"},
    {"TO", twmail_imap_search_op::HEADER, 0, "To"},
    {"CC", twmail_imap_search_op::HEADER, 0, "Cc"},
    {"BCC", twmail_imap_search_op::HEADER, 0, "Bcc"},
    {"SUBJECT", twmail_imap_search_op::HEADER, 0, "Subject"},
    {"HEADER", twmail_imap_search_op::HEADER, 0, nullptr},
    {"BODY", twmail_imap_search_op::BODY, 0, nullptr},
    {"TEXT", twmail_imap_search_op::TEXT, 0, nullptr},
    {"BEFORE", twmail_imap_search_op::BEFORE, 0, nullptr},
    {"ON", twmail_imap_search_op::ON, 0, nullptr},
    {"SINCE", twmail_imap_search_op::SINCE, 0, nullptr},
    {"SENTBEFORE", twmail_imap_search_op::SENTBEFORE, 0, nullptr},
    {"SENTON", twmail_imap_search_op::SENTON, 0, nullptr},
    {"SENTSINCE", twmail_imap_search_op::SENTSINCE, 0, nullptr},
    {"LARGER", twmail_imap_search_op::LARGER, 0, nullptr},
    {"MODSEQ", twmail_imap_search_op::MODSEQ, 0, nullptr},
    {"SMALLER", twmail_imap_search_op::SMALLER, 0, nullptr},
    {"NOT", twmail_imap_search_op::NOT, 0, nullptr},
    {"OR", twmail_imap_search_op::OR, 0, nullptr},
    {"UID", twmail_imap_search_op::UID_SET, 0, nullptr},
};

// One header value unfolded or decoded for matching; longer values are cut.
static constexpr size_t SEARCH_FIELD_WORK_BYTES = 4096;

// ---- Dates --------------------------------------------------------------------------------------

// The month number (1 = January) of a three-letter name, or -1.
static int32_t search_month(const char* p, size_t len) {
    // The helper counts from 0, while the day calculation wants 1 for January.
    int32_t m = tw_month_from_abbr(p, len);
    return m < 0 ? -1 : m + 1;
}

// "d-Mon-yyyy" of a search key into a day number. 0, or -1 when malformed.
static int32_t search_parse_date(const char* text, size_t len, int64_t* day) {
    const char* p = text;
    const char* end = text + len;
    int64_t d = twmail_imap_digits(&p, end, 2);
    if (d < 1 || d > 31 || p >= end || *p != '-') {
        return -1;
    }
    p++;
    int32_t m = search_month(p, static_cast<size_t>(end - p));
    if (m < 0 || end - p < 4 || p[3] != '-') {
        return -1;
    }
    p += 4;
    int64_t y = twmail_imap_digits(&p, end, 4);
    if (y < 1000 || p != end) {
        return -1;
    }
    *day = twmail_imap_days_from_civil(y, m, d);
    return 0;
}

// The day of a Date header ("Tue, 3 Dec 2024 10:15:00 +0100"), as written there (its time
// and zone do not count). 0, or -1 when it cannot be read.
static int32_t search_header_date(const char* text, size_t len, int64_t* day) {
    const char* p = text;
    const char* end = text + len;
    const char* comma = static_cast<const char*>(memchr(text, ',', len));
    if (comma != nullptr) {
        p = comma + 1;
    }
    while (p < end && (*p == ' ' || *p == '\t')) {
        p++;
    }
    int64_t d = twmail_imap_digits(&p, end, 2);
    while (p < end && (*p == ' ' || *p == '-')) {
        p++;
    }
    int32_t m = search_month(p, static_cast<size_t>(end - p));
    if (d < 1 || d > 31 || m < 0) {
        return -1;
    }
    p += 3;
    while (p < end && (*p == ' ' || *p == '-')) {
        p++;
    }
    int64_t y = twmail_imap_digits(&p, end, 4);
    if (y < 0) {
        return -1;
    }
    if (y < 100) {
        y += y < 50 ? 2000 : 1900; // two-digit years of old mail
    }
    *day = twmail_imap_days_from_civil(y, m, d);
    return 0;
}

// ---- Parsing ------------------------------------------------------------------------------------

// Reads the next token. 1 with a token, 0 at the end, -1 when malformed or out of room.
static int32_t search_next(search_parser* ps, search_token* t) {
    twmail_imap_search* out = ps->out;
    while (*ps->p == ' ') {
        ps->p++;
    }
    // Clearing the token leaves paren at 0 for strings and atoms, which is how the callers tell
    // them from parentheses.
    memset(t, 0, sizeof *t);
    char ch = *ps->p;
    if (ch == '\0') {
        return 0;
    }
    if (ch == '(' || ch == ')') {
        t->paren = ch;
        ps->p++;
        return 1;
    }
    // The token is collected at the end of the program's text, behind the earlier ones, so those
    // pointers stay valid.
    t->p = out->text + out->text_len;
    if (ch == '"') {
        t->is_string = 1;
        const char* q = ps->p + 1;
        while (*q != '\0' && *q != '"') {
            // The backslash is dropped and the next character is copied as it is, so an escaped
            // quote does not end the string.
            if (*q == '\\' && q[1] != '\0') {
                q++;
            }
            if (out->text_len + 1 >= sizeof out->text) {
                return -1;
            }
            out->text[out->text_len++] = *q++;
        }
        // The text ended before the closing quote.
        if (*q != '"') {
            return -1;
        }
        ps->p = q + 1;
    } else {
        const char* q = ps->p;
        // Parentheses and quotes end an atom without being consumed, so "(SEEN)" gives three
        // tokens.
        while (*q != '\0' && *q != ' ' && *q != '(' && *q != ')' && *q != '"') {
            if (out->text_len + 1 >= sizeof out->text) {
                return -1;
            }
            out->text[out->text_len++] = *q++;
        }
        ps->p = q;
    }
    // The length is taken before the terminator is added. The terminator lets later code use the
    // token with string functions.
    t->len = static_cast<size_t>(out->text + out->text_len - t->p);
    out->text[out->text_len++] = '\0';
    return 1;
}

// Appends a node and returns its index, or -1 when the array is full. Nodes are stored parent
// first, with the children right behind it.
static int32_t search_add(twmail_imap_search* out, twmail_imap_search_op op) {
    if (out->count >= TWMAIL_IMAP_SEARCH_MAX_NODES) {
        return -1;
    }
    twmail_imap_search_node* n = &out->nodes[out->count];
    memset(n, 0, sizeof *n);
    n->op = op;
    // Right for a key without children. AND, OR and NOT set their real size once their children
    // have been parsed.
    n->size = 1;
    return out->count++;
}

// A string argument (atom or quoted); string keys are matched on case-folded text.
static int32_t search_string_arg(search_parser* ps, twmail_imap_search_node* n, bool fold) {
    search_token t;
    if (search_next(ps, &t) != 1 || t.paren != 0) {
        return -1;
    }
    n->arg = t.p;
    n->arg_len = t.len;
    if (fold) {
        // Folding may lengthen the text ("ß" is "ss"), so the folded form goes after it.
        twmail_imap_search* out = ps->out;
        size_t flen = 0;
        char* folded = twmail_imap_casefold(t.p, t.len, &flen);
        if (folded == nullptr || out->text_len + flen + 1 > sizeof out->text) {
            free(folded);
            return -1;
        }
        memcpy(out->text + out->text_len, folded, flen + 1);
        n->arg = out->text + out->text_len;
        n->arg_len = flen;
        out->text_len += flen + 1;
        free(folded);
    }
    return 0;
}

static bool search_is_set(const search_token* t) {
    if (t->is_string || t->paren != 0 || t->len == 0) {
        return false;
    }
    for (size_t i = 0; i < t->len; i++) {
        char ch = t->p[i];
        if (!((ch >= '0' && ch <= '9') || ch == '*' || ch == ':' || ch == ',' || ch == '$')) {
            return false;
        }
    }
    return t->p[0] != ',' && t->p[0] != ':';
}

// Declared early because lists and keys call each other: a list is made of keys, and a key can be
// a list in parentheses.
static int32_t search_parse_key(search_parser* ps, int32_t depth);

// Reads keys up to the closing parenthesis (inner) or the end (top) as children of an AND.
static int32_t search_parse_list(search_parser* ps, int32_t idx, int32_t depth, bool inner) {
    twmail_imap_search* out = ps->out;
    while (true) {
        while (*ps->p == ' ') {
            ps->p++;
        }
        if (*ps->p == '\0') {
            // The text ran out while a parenthesis was still open.
            if (inner) {
                return -1;
            }
            break;
        }
        if (*ps->p == ')') {
            // A closing parenthesis at the top level has no partner.
            if (!inner) {
                return -1;
            }
            ps->p++;
            break;
        }
        if (search_parse_key(ps, depth + 1) != 0) {
            return -1;
        }
        out->nodes[idx].child_count++;
    }
    // Refuses "()" and empty arguments: a list needs at least one key.
    if (out->nodes[idx].child_count == 0) {
        return -1;
    }
    // Counts the node itself and everything below it. "SEEN (FROM a TO b)" gives root 0, SEEN 1,
    // inner AND 2, FROM 3 and TO 4, so the inner list has size 5 - 2 = 3 and the root has 5.
    out->nodes[idx].size = out->count - idx;
    return 0;
}

// Reads the argument a keyword takes into its node.
static int32_t search_key_arg(search_parser* ps, int32_t idx, const search_keyword* k,
                              int32_t depth) {
    twmail_imap_search* out = ps->out;
    twmail_imap_search_node* n = &out->nodes[idx];
    switch (k->op) {
        case twmail_imap_search_op::NOT:
        case twmail_imap_search_op::OR: {
            int32_t want = k->op == twmail_imap_search_op::OR ? 2 : 1;
            for (int32_t i = 0; i < want; i++) {
                if (search_parse_key(ps, depth + 1) != 0) {
                    return -1;
                }
            }
            out->nodes[idx].child_count = want;
            out->nodes[idx].size = out->count - idx;
            return 0;
        }
        case twmail_imap_search_op::KEYWORD:
        case twmail_imap_search_op::UNKEYWORD:
            return search_string_arg(ps, n, false);
        case twmail_imap_search_op::HEADER:
            out->needs_header = 1;
            if (k->field == nullptr) {
                if (search_string_arg(ps, n, false) != 0 || n->arg_len == 0) {
                    return -1;
                }
                n->field = n->arg;
            } else {
                n->field = k->field;
            }
            return search_string_arg(ps, n, true);
        case twmail_imap_search_op::BODY:
        case twmail_imap_search_op::TEXT:
            out->needs_body = 1;
            return search_string_arg(ps, n, true);
        case twmail_imap_search_op::BEFORE:
        case twmail_imap_search_op::ON:
        case twmail_imap_search_op::SINCE:
        case twmail_imap_search_op::SENTBEFORE:
        case twmail_imap_search_op::SENTON:
        case twmail_imap_search_op::SENTSINCE:
            if (k->op >= twmail_imap_search_op::SENTBEFORE) {
                out->needs_header = 1;
            }
            if (search_string_arg(ps, n, false) != 0 ||
                search_parse_date(n->arg, n->arg_len, &n->value) != 0) {
                return -1;
            }
            return 0;
        case twmail_imap_search_op::MODSEQ:
            out->has_modseq = 1;
            // An entry name ("/flags/\\seen") and its type may come first; every flag's
            // change is the message's change here, so they narrow nothing.
            if (search_string_arg(ps, n, false) != 0) {
                return -1;
            }
            if (n->arg_len > 0 && n->arg[0] == '/' &&
                (search_string_arg(ps, n, false) != 0 || search_string_arg(ps, n, false) != 0)) {
                return -1;
            }
            [[fallthrough]];
        case twmail_imap_search_op::LARGER:
        case twmail_imap_search_op::SMALLER: {
            if ((n->op != twmail_imap_search_op::MODSEQ && search_string_arg(ps, n, false) != 0) ||
                n->arg_len == 0 || n->arg_len > 18) {
                return -1;
            }
            const char* d = n->arg;
            int64_t v = twmail_imap_digits(&d, n->arg + n->arg_len, 18);
            if (v < 0 || d != n->arg + n->arg_len) {
                return -1;
            }
            n->value = v;
            return 0;
        }
        case twmail_imap_search_op::UID_SET: {
            search_token t;
            if (search_next(ps, &t) != 1 || !search_is_set(&t)) {
                return -1;
            }
            n->arg = t.p;
            n->arg_len = t.len;
            return 0;
        }
        default:
            return 0;
    }
}

// Reads one key with everything that belongs to it and adds its nodes. On failure the program is
// left half built and must not be evaluated.
static int32_t search_parse_key(search_parser* ps, int32_t depth) {
    twmail_imap_search* out = ps->out;
    // Each parenthesis, NOT and OR adds to the depth. The limit bounds the recursion here and,
    // since matching follows the same tree, in search_match as well.
    if (depth > TWMAIL_IMAP_SEARCH_MAX_DEPTH) {
        return -1;
    }
    search_token t;
    if (search_next(ps, &t) != 1 || t.paren == ')') {
        return -1;
    }
    if (t.paren == '(') {
        int32_t idx = search_add(out, twmail_imap_search_op::AND);
        return idx < 0 ? -1 : search_parse_list(ps, idx, depth, true);
    }
    // Tested before the key names, since a message set stands in the search without any keyword.
    if (search_is_set(&t)) {
        int32_t idx = search_add(out, twmail_imap_search_op::SET);
        if (idx < 0) {
            return -1;
        }
        out->nodes[idx].arg = t.p;
        out->nodes[idx].arg_len = t.len;
        return 0;
    }
    // A quoted string is an argument and cannot name a key.
    if (t.is_string) {
        return -1;
    }
    for (const search_keyword& k : s_search_keys) {
        if (tw_ascii_casecmp(t.p, k.name) != 0) {
            continue;
        }
        int32_t idx = search_add(out, k.op);
        if (idx < 0) {
            return -1;
        }
        // The flag bit for flag keys. Date and size keys overwrite it with their argument.
        out->nodes[idx].value = k.value;
        return search_key_arg(ps, idx, &k, depth);
    }
    return -1; // an unknown key
}

// Whether the cache's kept header lines serve every key of the program that reads the header:
// a named field the cache keeps (HEADER "" asks for any field), or the date for the SENT keys.
static bool search_header_cached(const twmail_imap_search* prog) {
    for (int32_t i = 0; i < prog->count; i++) {
        const twmail_imap_search_node* n = &prog->nodes[i];
        if (n->op == twmail_imap_search_op::HEADER &&
            (n->field == nullptr || strchr(n->field, ' ') != nullptr ||
             !twmail_imap_fields_cached(n->field))) {
            return false;
        }
    }
    return twmail_imap_fields_cached("Date");
}

int32_t twmail_imap_search_parse(const char* args, twmail_imap_search* out) {
    if (args == nullptr || out == nullptr) {
        return -1;
    }
    out->count = 0;
    out->text_len = 0;
    out->needs_header = 0;
    out->needs_body = 0;
    out->has_modseq = 0;
    out->header_cached = 0;
    search_parser ps = {args, out};
    // An optional CHARSET comes first.
    const char* save = ps.p;
    search_token t;
    if (search_next(&ps, &t) == 1 && !t.is_string && t.paren == 0 &&
        tw_ascii_casecmp(t.p, "CHARSET") == 0) {
        search_token cs;
        if (search_next(&ps, &cs) != 1 || cs.paren != 0) {
            return -1;
        }
        if (!twmail_mime_charset_is_utf8(cs.p, cs.len) || cs.len == 0) {
            return -2;
        }
    } else {
        ps.p = save;
        out->text_len = 0;
    }
    int32_t root = search_add(out, twmail_imap_search_op::AND);
    if (root < 0 || search_parse_list(&ps, root, 0, false) != 0) {
        return -1;
    }
    out->header_cached = search_header_cached(out) ? 1 : 0;
    return 0;
}

// ---- Matching -----------------------------------------------------------------------------------

// Substring search of a case-folded needle in case-folded text.
static bool search_contains(const char* text, size_t len, const char* needle, size_t nlen) {
    // An empty needle matches before the text is looked at, so a null text is allowed in that
    // case.
    return nlen == 0 || (text != nullptr && memmem(text, len, needle, nlen) != nullptr);
}

// Whether folded text holds the needle. Out of memory matches nothing.
static bool search_folded_has(const char* text, size_t len, const char* needle, size_t nlen) {
    size_t flen = 0;
    char* folded = twmail_imap_casefold(text, len, &flen);
    bool found = folded != nullptr && search_contains(folded, flen, needle, nlen);
    free(folded);
    return found;
}

// Whether a decoded field value holds the needle. An address field also matches on its
// addresses as "name local@domain" with comments and quoting taken out, so a search for
// an address finds "ann(home)@example.com" and "Ann <ann@example.com>" alike.
static bool search_field_matches(const char* field, const char* value, size_t len,
                                 const char* needle, size_t nlen) {
    if (search_folded_has(value, len, needle, nlen)) {
        return true;
    }
    static const char* const s_addr_fields[] = {"From", "To", "Cc", "Bcc"};
    bool is_addr = false;
    for (const char* f : s_addr_fields) {
        is_addr = is_addr || tw_ascii_casecmp(field, f) == 0;
    }
    twmail_mime_addr_list* list =
        is_addr ? static_cast<twmail_mime_addr_list*>(malloc(sizeof *list)) : nullptr;
    if (list == nullptr) {
        return false;
    }
    twmail_mime_addr_parse(value, len, list);
    bool found = false;
    for (int32_t i = 0; i < list->count && !found; i++) {
        const twmail_mime_addr* a = &list->addrs[i];
        char text[SEARCH_FIELD_WORK_BYTES];
        if (tw_str_format(text, sizeof text, "%.*s %.*s@%.*s", static_cast<int>(a->name.len),
                          a->name.p, static_cast<int>(a->mailbox.len), a->mailbox.p,
                          static_cast<int>(a->host.len), a->host.p) == 0) {
            found = search_folded_has(text, strlen(text), needle, nlen);
        }
    }
    free(list);
    return found;
}

// Whether some field of that name (unfolded, encoded words decoded) holds the text; an empty
// text matches every message that has the field.
static bool search_header_has(const search_msg* sm, const char* field, const char* needle,
                              size_t nlen, char* buf, size_t buf_size) {
    uint64_t pos = 0;
    twmail_mime_span name;
    twmail_mime_span value;
    size_t flen = strlen(field);
    while (twmail_mime_field_next(sm->data, sm->hlen, &pos, &name, &value) == 1) {
        if (field[0] != '\0' && (name.len != flen || tw_ascii_ncasecmp(name.p, field, flen) != 0)) {
            continue;
        }
        char raw[SEARCH_FIELD_WORK_BYTES];
        size_t rlen = twmail_mime_unfold(value, raw, sizeof raw);
        size_t dlen = twmail_mime_decode_words(raw, rlen, buf, buf_size);
        if (search_field_matches(field, buf, dlen, needle, nlen)) {
            return true;
        }
    }
    return false;
}

// The charset parameter of a part's Content-Type into out (empty when none).
static void search_part_charset(const char* hdr, uint64_t hlen, twmail_mime_value* v, char* out,
                                size_t out_size) {
    // Set first, so that each early return below leaves an empty charset.
    out[0] = '\0';
    char ctype[1024];
    int64_t n = twmail_mime_field_get(hdr, hlen, "Content-Type", ctype, sizeof ctype);
    if (n <= 0 || twmail_mime_value_parse(ctype, static_cast<size_t>(n), 1, v) != 0) {
        return;
    }
    for (int32_t k = 0; k < v->param_count; k++) {
        if (v->names[k].len == 7 && tw_ascii_ncasecmp(v->names[k].p, "charset", 7) == 0) {
            (void)tw_str_copy_n(out, out_size, v->values[k].p, v->values[k].len);
        }
    }
}

// Replaces a heap text of the message by its folded form; out of memory drops it.
static void search_fold_text(char** text, uint64_t* text_len) {
    if (*text == nullptr) {
        return;
    }
    size_t flen = 0;
    char* folded = twmail_imap_casefold(*text, static_cast<size_t>(*text_len), &flen);
    free(*text);
    *text = folded;
    *text_len = folded != nullptr ? flen : 0;
}

// Appends bytes and a line break to a text of the message; false when memory ran out.
static bool search_text_add(char** text, uint64_t* text_len, const char* add, size_t len) {
    // The result goes into a separate pointer, since the old block stays valid and owned when
    // realloc fails. The extra byte is for the line break, which keeps the end of one piece from
    // running into the next. The text has no terminator and must be used with its length.
    char* grown = static_cast<char*>(realloc(*text, static_cast<size_t>(*text_len) + len + 1));
    if (grown == nullptr) {
        return false;
    }
    *text = grown;
    memcpy(*text + *text_len, add, len);
    *text_len += len;
    (*text)[(*text_len)++] = '\n';
    return true;
}

// Appends the fields of one header block as "Name: value" lines, values unfolded and their
// encoded words decoded, so TEXT finds what the part headers say.
static void search_add_heads(search_msg* sm, const char* hdr, uint64_t hlen) {
    uint64_t pos = 0;
    twmail_mime_span name;
    twmail_mime_span value;
    while (twmail_mime_field_next(hdr, hlen, &pos, &name, &value) == 1) {
        char raw[SEARCH_FIELD_WORK_BYTES];
        char line[SEARCH_FIELD_WORK_BYTES];
        size_t rlen = twmail_mime_unfold(value, raw, sizeof raw);
        // A name gets at most half of the line, 2048 bytes, so there is always room for the
        // separator and some of the value.
        size_t n = name.len < sizeof line / 2 ? name.len : sizeof line / 2;
        memcpy(line, name.p, n);
        line[n++] = ':';
        line[n++] = ' ';
        n += twmail_mime_decode_words(raw, rlen, line + n, sizeof line - n);
        // Out of memory: the fields gathered so far stay and can still match.
        if (!search_text_add(&sm->heads, &sm->heads_len, line, n)) {
            return;
        }
    }
}

// Decodes the text parts of the message once: transfer encoding undone, charset converted to
// UTF-8, one after the other. Attachments of other types are not read.
static void search_body_text(search_msg* sm) {
    if (sm->body_done || sm->data == nullptr || !sm->is_whole) {
        return;
    }
    sm->body_done = 1;
    twmail_mime_tree tree;
    twmail_mime_value* v = static_cast<twmail_mime_value*>(malloc(sizeof(twmail_mime_value)));
    if (v == nullptr || twmail_mime_parse(sm->data, sm->len, &tree) != 0) {
        free(v);
        return;
    }
    for (int32_t i = 0; i < tree.count; i++) {
        const twmail_mime_part* p = &tree.parts[i];
        search_add_heads(sm, sm->data + p->header_off, p->header_len);
        if (p->kind != twmail_mime_kind::TEXT) {
            continue;
        }
        const char* hdr = sm->data + p->header_off;
        char enc[64];
        int64_t elen =
            twmail_mime_field_get(hdr, p->header_len, "Content-Transfer-Encoding", enc, sizeof enc);
        char charset[64];
        search_part_charset(hdr, p->header_len, v, charset, sizeof charset);
        char* decoded = static_cast<char*>(malloc(static_cast<size_t>(p->body_len) + 1));
        char* utf8 = nullptr;
        bool ok = decoded != nullptr;
        if (ok) {
            size_t dlen = twmail_mime_decode_transfer(enc, elen > 0 ? static_cast<size_t>(elen) : 0,
                                                      sm->data + p->body_off,
                                                      static_cast<size_t>(p->body_len), decoded);
            int64_t ulen = twmail_mime_to_utf8(charset, strlen(charset), decoded, dlen, &utf8);
            ok = ulen >= 0 &&
                 search_text_add(&sm->body, &sm->body_len, utf8, static_cast<size_t>(ulen));
        }
        free(utf8);
        free(decoded);
        if (!ok) {
            break;
        }
    }
    free(v);
    twmail_mime_free(&tree);
    search_fold_text(&sm->heads, &sm->heads_len);
    search_fold_text(&sm->body, &sm->body_len);
}

// Everything one evaluation needs besides the node.
struct search_eval {
    twmail_imap_server* s;
    twmail_imap_client* c;
    const twmail_imap_search* prog;
    uint8_t** sets; // per node: membership by sequence number for SET and UID_SET
    // Serves as the index, less one, into both the listing and the sets.
    int32_t seq;    // 1-based
    search_msg* sm;
    char* buf; // a decoding buffer of TWMAIL_MIME_FIELD_MAX_BYTES
};

// Gives the day the SENT keys compare with. A message without data gets day 0 too, so SENTBEFORE
// with a date after 1970 accepts it.
static int64_t search_sent_day(search_eval* e) {
    int64_t day = 0;
    char date[256];
    int64_t n = e->sm->data != nullptr
                    ? twmail_mime_field_get(e->sm->data, e->sm->hlen, "Date", date, sizeof date)
                    : -1;
    if (n < 0 || search_header_date(date, static_cast<size_t>(n), &day) != 0) {
        day = 0; // no readable Date: sent on 1 Jan 1970, as the common servers take it
    }
    return day;
}

static bool search_match(search_eval* e, int32_t idx) {
    const twmail_imap_search_node* n = &e->prog->nodes[idx];
    twmail_msg* m = &e->c->listing.msgs[e->seq - 1];
    switch (n->op) {
        case twmail_imap_search_op::ALL:
            return true;
        case twmail_imap_search_op::NONE:
            return false;
        case twmail_imap_search_op::KEYWORD:
        case twmail_imap_search_op::UNKEYWORD: {
            // A keyword the mailbox never named is set on no message.
            uint32_t bit = twmail_maildir_keyword_bit(&e->c->listing.keywords, n->arg, n->arg_len);
            bool set = bit != 0 && (m->flags & bit) != 0;
            return n->op == twmail_imap_search_op::KEYWORD ? set : !set;
        }
        case twmail_imap_search_op::AND: {
            int32_t child = idx + 1;
            for (int32_t i = 0; i < n->child_count; i++) {
                if (!search_match(e, child)) {
                    return false;
                }
                child += e->prog->nodes[child].size;
            }
            return true;
        }
        case twmail_imap_search_op::OR: {
            int32_t second = idx + 1 + e->prog->nodes[idx + 1].size;
            return search_match(e, idx + 1) || search_match(e, second);
        }
        case twmail_imap_search_op::NOT:
            return !search_match(e, idx + 1);
        case twmail_imap_search_op::SET:
        case twmail_imap_search_op::UID_SET:
            return e->sets[idx] != nullptr && e->sets[idx][e->seq - 1] != 0;
        case twmail_imap_search_op::MODSEQ:
            return m->modseq >= static_cast<uint64_t>(n->value);
        case twmail_imap_search_op::FLAG_SET:
            return (m->flags & static_cast<uint32_t>(n->value)) != 0;
        case twmail_imap_search_op::FLAG_CLEAR:
            return (m->flags & static_cast<uint32_t>(n->value)) == 0;
        case twmail_imap_search_op::NEW:
            return (m->flags & TWMAIL_FLAG_RECENT) != 0 && (m->flags & TWMAIL_FLAG_SEEN) == 0;
        case twmail_imap_search_op::OLD:
            return (m->flags & TWMAIL_FLAG_RECENT) == 0;
        case twmail_imap_search_op::RECENT:
            return (m->flags & TWMAIL_FLAG_RECENT) != 0;
        case twmail_imap_search_op::HEADER:
            return e->sm->data != nullptr && search_header_has(e->sm, n->field, n->arg, n->arg_len,
                                                               e->buf, TWMAIL_MIME_FIELD_MAX_BYTES);
        case twmail_imap_search_op::BODY:
        case twmail_imap_search_op::TEXT:
            search_body_text(e->sm);
            if (n->op == twmail_imap_search_op::TEXT && e->sm->heads != nullptr &&
                search_contains(e->sm->heads, static_cast<size_t>(e->sm->heads_len), n->arg,
                                n->arg_len)) {
                return true;
            }
            return e->sm->body != nullptr &&
                   search_contains(e->sm->body, static_cast<size_t>(e->sm->body_len), n->arg,
                                   n->arg_len);
        case twmail_imap_search_op::BEFORE:
        case twmail_imap_search_op::ON:
        case twmail_imap_search_op::SINCE: {
            int64_t ts = m->timestamp;
            int64_t day = ts >= 0 ? ts / 86400 : (ts - 86399) / 86400;
            return n->op == twmail_imap_search_op::BEFORE ? day < n->value
                   : n->op == twmail_imap_search_op::ON   ? day == n->value
                                                          : day >= n->value;
        }
        case twmail_imap_search_op::SENTBEFORE:
        case twmail_imap_search_op::SENTON:
        case twmail_imap_search_op::SENTSINCE: {
            int64_t day = search_sent_day(e);
            return n->op == twmail_imap_search_op::SENTBEFORE ? day < n->value
                   : n->op == twmail_imap_search_op::SENTON   ? day == n->value
                                                              : day >= n->value;
        }
        case twmail_imap_search_op::LARGER:
        case twmail_imap_search_op::SMALLER: {
            int64_t size = twmail_maildir_msg_size(e->s->maildir, e->c->user, e->c->mailbox, m);
            if (size < 0) {
                return false;
            }
            return n->op == twmail_imap_search_op::LARGER ? size > n->value : size < n->value;
        }
    }
    return false;
}

// Marks the members of each set key, token by token, so no set is cut by its size.
static int32_t search_fill_sets(twmail_imap_client* c, const twmail_imap_search* prog,
                                uint8_t** sets) {
    int32_t n = c->listing.count;
    for (int32_t i = 0; i < prog->count; i++) {
        const twmail_imap_search_node* node = &prog->nodes[i];
        bool is_uid = node->op == twmail_imap_search_op::UID_SET;
        if (node->op != twmail_imap_search_op::SET && !is_uid) {
            continue;
        }
        // At least one byte is requested, because calloc may return null for zero bytes and that
        // would look like failed memory.
        sets[i] = static_cast<uint8_t*>(calloc(static_cast<size_t>(n > 0 ? n : 1), 1));
        if (sets[i] == nullptr) {
            // Sets made so far stay in the array; the caller frees them all.
            return -1;
        }
        const char* p = node->arg;
        // One token at a time gives each its own room for every message. Marking is repeatable, so
        // overlaps such as "1:5,3:7" do no harm.
        while (*p != '\0') {
            const char* comma = strchr(p, ',');
            size_t len = comma != nullptr ? static_cast<size_t>(comma - p) : strlen(p);
            char token[64];
            if (tw_str_copy_n(token, sizeof token, p, len) == 0 && len > 0) {
                twmail_seqset set;
                // Either kind of set comes back as sequence numbers, so the marks have one meaning
                // for SET and UID_SET.
                twmail_imap_parse_set(c, token, is_uid, &set);
                for (int32_t k = 0; k < set.count; k++) {
                    if (set.items[k] >= 1 && set.items[k] <= n) {
                        sets[i][set.items[k] - 1] = 1;
                    }
                }
                twmail_imap_seqset_free(&set);
            }
            // Steps over the comma, or onto the terminator after the last token, which ends the
            // loop.
            p = comma != nullptr ? comma + 1 : p + len;
        }
    }
    return 0;
}

// Reads what the keys need of message seq into sm. A message gone since the listing has no
// data: its text keys do not match.
static void search_load(twmail_imap_server* s, twmail_imap_client* c,
                        const twmail_imap_search* prog, int32_t seq, search_msg* sm) {
    memset(sm, 0, sizeof *sm);
    const twmail_msg* m = &c->listing.msgs[seq - 1];
    int32_t rc = -1;
    const char* kept = nullptr;
    uint64_t kept_len = 0;
    if (prog->needs_body) {
        rc = twmail_maildir_read_listed(s->maildir, c->user, c->mailbox, m, &sm->data, &sm->len);
        sm->is_whole = 1;
    } else if (prog->needs_header && prog->header_cached &&
               twmail_imap_cached_header(c, m, &kept, &kept_len) == 1) {
        // The kept lines hold every field the keys read, as the file's header does.
        sm->data = const_cast<char*>(kept);
        sm->len = kept_len;
        sm->hlen = kept_len;
        sm->is_kept = 1;
        return;
    } else if (prog->needs_header) {
        rc = twmail_maildir_read_header_folder(s->maildir, c->user, c->mailbox, m->filename,
                                               m->is_new, &sm->data, &sm->len);
    }
    if (rc != 0) {
        sm->data = nullptr;
        sm->len = 0;
        return;
    }
    uint8_t has_blank = 0;
    sm->hlen = twmail_mime_header_len(sm->data, sm->len, &has_blank);
    twmail_imap_remember_header(c, m, sm->data, sm->hlen);
}

static void search_msg_free(search_msg* sm) {
    if (!sm->is_kept) {
        free(sm->data);
    }
    free(sm->body);
    free(sm->heads);
    memset(sm, 0, sizeof *sm);
}

// A SEARCH between slices: the parsed program (its nodes point into its own text), the
// set memberships, the response so far and the next message to look at. A command that
// answers from the matches in its own way (SORT, THREAD, SEARCH RETURN) gives its ops and
// state instead of the response.
struct twmail_imap_search_run {
    twmail_imap_search prog;
    uint8_t* sets[TWMAIL_IMAP_SEARCH_MAX_NODES]; // owned
    char buf[TWMAIL_MIME_FIELD_MAX_BYTES];
    twmail_imap_out out; // owned: "* SEARCH" and the matches so far
    int32_t next_seq;    // 1-based
    uint8_t is_uid;
    uint64_t highest;                  // the highest MODSEQ among the matches, for a MODSEQ search
    const twmail_imap_gather_ops* ops; // null: a plain SEARCH
    void* ctx;                         // owned through ops->free
    uint8_t failed;                    // a match call failed: done is told so
};

static void search_run_free(twmail_imap_search_run* run) {
    if (run == nullptr) {
        return;
    }
    for (uint8_t*& set : run->sets) {
        free(set);
    }
    twmail_imap_out_free(&run->out);
    if (run->ops != nullptr && run->ops->free != nullptr) {
        run->ops->free(run->ctx);
    }
    free(run);
}

void twmail_imap_search_reset(twmail_imap_client* c) {
    if (c == nullptr) {
        return;
    }
    search_run_free(c->search_run);
    c->search_run = nullptr;
    if (c->mode == twmail_imap_mode::SEARCHING) {
        twmail_imap_set_mode(c, twmail_imap_mode::COMMAND);
    }
}

// Looks at message seq; a match joins the response.
static void search_one(twmail_imap_server* s, twmail_imap_client* c, twmail_imap_search_run* run,
                       int32_t seq) {
    search_msg sm;
    search_load(s, c, &run->prog, seq, &sm);
    search_eval e = {s, c, &run->prog, run->sets, seq, &sm, run->buf};
    bool hit = search_match(&e, 0);
    if (hit && run->ops != nullptr) {
        if (!run->failed && run->ops->match(s, c, run->ctx, seq) != 0) {
            run->failed = 1;
        }
    } else if (hit) {
        const twmail_msg* m = &c->listing.msgs[seq - 1];
        twmail_imap_out_format(&run->out, " %u", run->is_uid ? m->uid : static_cast<uint32_t>(seq));
        run->highest = m->modseq > run->highest ? m->modseq : run->highest;
    }
    search_msg_free(&sm);
}

void twmail_imap_search_continue(twmail_imap_server* s, twmail_imap_client* c) {
    if (s == nullptr || c == nullptr || c->search_run == nullptr) {
        return;
    }
    twmail_imap_search_run* run = c->search_run;
    const int64_t until = tw_monotonic_ms() + TWMAIL_IMAP_SLICE_MS;
    // Keys that read no message are cheap: a slice checks the clock every so many of them.
    constexpr int32_t cheap_per_check = 256;
    const int32_t per_check =
        run->prog.needs_body || run->prog.needs_header || (run->ops != nullptr && run->ops->reads)
            ? 1
            : cheap_per_check;
    while (run->next_seq <= c->listing.count) {
        for (int32_t k = 0; k < per_check && run->next_seq <= c->listing.count; k++) {
            search_one(s, c, run, run->next_seq++);
        }
        if (run->next_seq <= c->listing.count && tw_monotonic_ms() >= until) {
            return;
        }
    }
    // The headers the slices read into the cache are kept for the next command.
    (void)twmail_maildir_cache_flush(c->cache, c->user, c->mailbox);
    if (run->ops != nullptr) {
        if (run->ops->done(s, c, run->ctx, run->failed, until) > 0) {
            return;
        }
        twmail_imap_search_reset(c);
        return;
    }
    if (run->prog.has_modseq && run->highest > 0) {
        twmail_imap_out_format(&run->out, " (MODSEQ %llu)",
                               static_cast<unsigned long long>(run->highest));
    }
    twmail_imap_out_text(&run->out, "\r\n");
    if (run->out.failed) {
        (void)twmail_imap_send(c, "%s NO Server out of memory", c->tag);
    } else {
        (void)twmail_imap_out_flush(c, &run->out);
        (void)twmail_imap_send(
            c, run->is_uid ? "%s OK UID SEARCH completed" : "%s OK SEARCH completed", c->tag);
    }
    twmail_imap_search_reset(c);
}

// Sets up a run over the search keys and works its first slice. 0; else nothing was
// answered or kept: the parse result (-1, -2) or -3 out of memory.
static int32_t search_start(twmail_imap_server* s, twmail_imap_client* c, const char* tag,
                            const char* keys, bool is_uid, const twmail_imap_gather_ops* ops,
                            void* ctx) {
    twmail_imap_search_run* run =
        static_cast<twmail_imap_search_run*>(calloc(1, sizeof(twmail_imap_search_run)));
    if (run == nullptr) {
        return -3;
    }
    int32_t rc = twmail_imap_search_parse(keys, &run->prog);
    if (rc == 0 && search_fill_sets(c, &run->prog, run->sets) != 0) {
        rc = -3;
    }
    if (rc != 0) {
        search_run_free(run);
        return rc;
    }
    if (run->prog.needs_header) {
        twmail_imap_cache_ready(s, c);
    }
    if (ops == nullptr) {
        twmail_imap_out_text(&run->out, "* SEARCH");
    }
    c->condstore = run->prog.has_modseq ? 1 : c->condstore;
    run->next_seq = 1;
    run->is_uid = is_uid ? 1 : 0;
    run->ops = ops;
    run->ctx = ctx;
    twmail_imap_search_reset(c);
    c->search_run = run;
    (void)tw_str_copy(c->tag, sizeof c->tag, tag);
    twmail_imap_set_mode(c, twmail_imap_mode::SEARCHING);
    twmail_imap_search_continue(s, c);
    return 0;
}

int32_t twmail_imap_search_gather(twmail_imap_server* s, twmail_imap_client* c, const char* tag,
                                  const char* keys, const twmail_imap_gather_ops* ops, void* ctx) {
    if (s == nullptr || c == nullptr || tag == nullptr || keys == nullptr || ops == nullptr) {
        return -3;
    }
    return search_start(s, c, tag, keys, false, ops, ctx);
}

void twmail_imap_cmd_search(twmail_imap_server* s, twmail_imap_client* c, const char* tag,
                            const char* args, bool is_uid) {
    if (tw_ascii_ncasecmp(args, "RETURN", 6) == 0 && (args[6] == ' ' || args[6] == '(')) {
        twmail_imap_cmd_esearch(s, c, tag, args + 6, is_uid);
        return;
    }
    int32_t rc = search_start(s, c, tag, args, is_uid, nullptr, nullptr);
    if (rc == -2) {
        (void)twmail_imap_send(c, "%s NO [BADCHARSET (US-ASCII UTF-8)] Unsupported charset", tag);
    } else if (rc == -3) {
        (void)twmail_imap_send(c, "%s NO Server out of memory", tag);
    } else if (rc != 0) {
        (void)twmail_imap_send(c, "%s BAD Invalid search arguments", tag);
    }
}

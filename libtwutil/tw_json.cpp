// The strict JSON reader: a recursive descent over the text with a depth limit, writing one
// value record per value into a growing array. Grammar, escapes and UTF-8 are checked while
// parsing, so decoding a string later cannot fail except for room or an embedded NUL.
#include "libtwutil/tw_json.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "libtwutil/tw_platform.h"

// Doubling from 16 lands exactly on TW_JSON_MAX_VALUES (16 * 4096 = 65536), so the capacity never
// passes the limit that json_add checks first.
constexpr uint32_t TW_JSON_FIRST_CAP = 16;

// The cursor shared by the parse functions. pos never passes len; on success each function leaves
// pos just behind what it consumed, and on failure nothing is rewound, because the whole parse is
// given up.
struct json_parser {
    const char* text;
    size_t len;
    size_t pos;
    tw_json_doc* doc;
    char* err;
    size_t err_size;
    // Once set, json_fail leaves err alone, so the first reason and its offset are the ones
    // reported.
    uint8_t failed;
};

// The result is -1 in every case, so a caller can fail and return in one statement. The offset is
// pos at the time of the call: the backslash for a bad escape, the first byte for a bad number.
static int32_t json_fail(json_parser* p, const char* what) {
    if (!p->failed && p->err != nullptr && p->err_size > 0) {
        (void)tw_str_format(p->err, p->err_size, "%s at byte %llu", what,
                            static_cast<unsigned long long>(p->pos));
    }
    p->failed = 1;
    return -1;
}

static void json_skip_blanks(json_parser* p) {
    while (p->pos < p->len) {
        char c = p->text[p->pos];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
            return;
        }
        p->pos++;
    }
}

// Appends a value record; gives its index, or -1 when the limit or memory is reached.
static int64_t json_add(json_parser* p, tw_json_type type) {
    tw_json_doc* d = p->doc;
    if (d->count >= TW_JSON_MAX_VALUES) {
        return json_fail(p, "too many values");
    }
    if (d->count == d->cap) {
        uint32_t cap = d->cap > 0 ? d->cap * 2 : TW_JSON_FIRST_CAP;
        // realloc may move the array, so a record pointer taken before this call is stale
        // afterwards; parse functions keep the index instead. On failure the old array still
        // belongs to the doc and tw_json_parse releases it.
        void* grown = realloc(d->values, static_cast<size_t>(cap) * sizeof(tw_json_value));
        if (grown == nullptr) {
            return json_fail(p, "out of memory");
        }
        d->values = static_cast<tw_json_value*>(grown);
        d->cap = cap;
    }
    tw_json_value* v = &d->values[d->count];
    memset(v, 0, sizeof *v);
    v->type = type;
    // The caller decides what start means by where pos stands: strings step over the quote before
    // adding, containers add before stepping over the bracket.
    v->start = static_cast<uint32_t>(p->pos);
    return d->count++;
}

// Reads four bytes without a bounds check, so the caller must know they exist. "00e9" runs 0, 0,
// 14, 14 * 16 + 9 = 233.
static int32_t json_hex4(const char* s, uint32_t* out) {
    uint32_t v = 0;
    for (int32_t i = 0; i < 4; i++) {
        char c = s[i];
        uint32_t d = 0;
        if (c >= '0' && c <= '9') {
            d = static_cast<uint32_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            d = static_cast<uint32_t>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            d = static_cast<uint32_t>(c - 'A' + 10);
        } else {
            return -1;
        }
        v = v * 16 + d;
    }
    *out = v;
    return 0;
}

// Reads the \u escape at s (4 hex digits behind "\u"), and its low half when it starts a
// surrogate pair. Gives the bytes consumed behind the backslash and the code point, or -1
// for a malformed escape or a lone surrogate.
static int32_t json_unicode_escape(const char* s, size_t avail, uint32_t* cp) {
    uint32_t hi = 0;
    // s points at the 'u' itself, so a complete escape needs 5 bytes: the 'u' and four digits.
    if (avail < 5 || json_hex4(s + 1, &hi) != 0) {
        return -1;
    }
    if (hi >= 0xDC00 && hi <= 0xDFFF) {
        return -1;
    }
    if (hi < 0xD800 || hi > 0xDBFF) {
        *cp = hi;
        return 5;
    }
    uint32_t lo = 0;
    // 11 bytes are 'u', four digits, a backslash, 'u' and four digits. The length test must come
    // first, since the later tests read that far.
    if (avail < 11 || s[5] != '\\' || s[6] != 'u' || json_hex4(s + 7, &lo) != 0 || lo < 0xDC00 ||
        lo > 0xDFFF) {
        return -1;
    }
    *cp = 0x10000 + ((hi - 0xD800) << 10) + (lo - 0xDC00);
    return 11;
}

// Length of the well-formed UTF-8 sequence at s (overlong forms, surrogates and code
// points above U+10FFFF are not), or 0.
static size_t json_utf8_len(const unsigned char* s, size_t avail) {
    unsigned char c = s[0];
    size_t n = 0;
    uint32_t cp = 0;
    // 0xC0 and 0xC1 could only begin overlong forms, so starting at 0xC2 spares two-byte sequences
    // the range check below.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    // Tested before the continuation bytes are read, so a sequence cut off by the end of the text
    // is not read past it.
    if (avail < n) {
        return 0;
    }
    // Each continuation byte adds six bits: E2 82 AC goes from 2 to 0x82 to 0x20AC.
    for (size_t i = 1; i < n; i++) {
        if ((s[i] & 0xC0) != 0x80) {
            return 0;
        }
        cp = (cp << 6) | (s[i] & 0x3F);
    }
    // The lead byte alone does not settle the range: E0 80 80 is an overlong zero, and F4 90 80 80
    // would be 0x110000.
    if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
        return 0;
    }
    return n;
}

// Serves both keys and string values. pos must stand on the opening quote, which the callers have
// checked, because the first byte is skipped unseen.
static int32_t json_parse_string(json_parser* p) {
    p->pos++; // the opening quote
    int64_t idx = json_add(p, tw_json_type::STRING);
    if (idx < 0) {
        return -1;
    }
    while (p->pos < p->len) {
        unsigned char c = static_cast<unsigned char>(p->text[p->pos]);
        if (c == '"') {
            tw_json_value* v = &p->doc->values[idx];
            // Raw length without the quotes: for "a\n" at offset 0, start is 1 and the closing
            // quote is at 4, so len is 3 although it decodes to two bytes.
            v->len = static_cast<uint32_t>(p->pos - v->start);
            v->next = p->doc->count;
            p->pos++;
            return 0;
        }
        if (c < 0x20) {
            return json_fail(p, "control character in string");
        }
        if (c == '\\') {
            // A backslash as the last byte has nothing behind it to read; leaving the loop reports
            // the string as unterminated.
            if (p->pos + 1 >= p->len) {
                break;
            }
            char e = p->text[p->pos + 1];
            if (e == 'u') {
                uint32_t cp = 0;
                int32_t used = json_unicode_escape(p->text + p->pos + 1, p->len - p->pos - 1, &cp);
                if (used < 0) {
                    return json_fail(p, "bad \\u escape");
                }
                p->pos += 1 + static_cast<size_t>(used);
                continue;
            }
            // strchr also finds the terminating NUL of its list, so a NUL byte behind the
            // backslash needs its own test to be refused.
            if (strchr("\"\\/bfnrt", e) == nullptr || e == '\0') {
                return json_fail(p, "bad escape");
            }
            // Stepping over both bytes keeps an escaped quote from ending the string.
            p->pos += 2;
            continue;
        }
        if (c < 0x80) {
            p->pos++;
            continue;
        }
        size_t n = json_utf8_len(reinterpret_cast<const unsigned char*>(p->text) + p->pos,
                                 p->len - p->pos);
        if (n == 0) {
            return json_fail(p, "invalid UTF-8");
        }
        p->pos += n;
    }
    return json_fail(p, "unterminated string");
}

static uint8_t json_is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Also receives any byte that starts no other value, which then fails as "bad number". The scan
// runs on the local i, and pos moves only on success.
static int32_t json_parse_number(json_parser* p) {
    int64_t idx = json_add(p, tw_json_type::NUMBER);
    if (idx < 0) {
        return -1;
    }
    const char* t = p->text;
    size_t i = p->pos;
    if (i < p->len && t[i] == '-') {
        i++;
    }
    // Nothing more is taken after a leading zero, so "01" reads as 0 and the caller then fails on
    // the '1' at byte 1.
    if (i < p->len && t[i] == '0') {
        i++;
    } else if (i < p->len && t[i] >= '1' && t[i] <= '9') {
        while (i < p->len && json_is_digit(t[i])) {
            i++;
        }
    } else {
        return json_fail(p, "bad number");
    }
    // This records the spelling, not the value: 1.0 and 1e3 are whole numbers but lose the flag,
    // and tw_json_int refuses them.
    uint8_t integer = 1;
    if (i < p->len && t[i] == '.') {
        integer = 0;
        i++;
        if (i >= p->len || !json_is_digit(t[i])) {
            return json_fail(p, "bad fraction");
        }
        while (i < p->len && json_is_digit(t[i])) {
            i++;
        }
    }
    if (i < p->len && (t[i] == 'e' || t[i] == 'E')) {
        integer = 0;
        i++;
        if (i < p->len && (t[i] == '+' || t[i] == '-')) {
            i++;
        }
        if (i >= p->len || !json_is_digit(t[i])) {
            return json_fail(p, "bad exponent");
        }
        while (i < p->len && json_is_digit(t[i])) {
            i++;
        }
    }
    tw_json_value* v = &p->doc->values[idx];
    v->len = static_cast<uint32_t>(i - p->pos);
    v->is_integer = integer;
    v->next = p->doc->count;
    p->pos = i;
    return 0;
}

// Compares only the word's own length; for "truex" the word matches and the caller then rejects
// the 'x'.
static int32_t json_parse_literal(json_parser* p, const char* word, tw_json_type type) {
    size_t n = strlen(word);
    if (p->len - p->pos < n || memcmp(p->text + p->pos, word, n) != 0) {
        return json_fail(p, "unexpected character");
    }
    int64_t idx = json_add(p, type);
    if (idx < 0) {
        return -1;
    }
    p->doc->values[idx].len = static_cast<uint32_t>(n);
    p->doc->values[idx].next = p->doc->count;
    p->pos += n;
    return 0;
}

static int32_t json_parse_value(json_parser* p, uint32_t depth);

// An object or an array: close is '}' or ']'; members of an object are key, colon, value.
static int32_t json_parse_container(json_parser* p, uint32_t depth, uint8_t is_object) {
    // The top value has depth 0, so 64 nested containers pass and the 65th is refused.
    if (depth >= TW_JSON_MAX_DEPTH) {
        return json_fail(p, "nesting too deep");
    }
    // The container's record is added before its children's, which puts the top value at index 0
    // and the contents directly behind their container.
    int64_t idx = json_add(p, is_object ? tw_json_type::OBJECT : tw_json_type::ARRAY);
    if (idx < 0) {
        return -1;
    }
    const char close = is_object ? '}' : ']';
    p->pos++;
    json_skip_blanks(p);
    uint32_t count = 0;
    // The closing bracket is accepted without a value only here. After a comma the loop demands
    // another member or element, so "[1,]" fails.
    if (p->pos < p->len && p->text[p->pos] == close) {
        p->pos++;
    } else {
        for (;;) {
            json_skip_blanks(p);
            if (is_object) {
                if (p->pos >= p->len || p->text[p->pos] != '"') {
                    return json_fail(p, "expected a key");
                }
                if (json_parse_string(p) != 0) {
                    return -1;
                }
                json_skip_blanks(p);
                if (p->pos >= p->len || p->text[p->pos] != ':') {
                    return json_fail(p, "expected ':'");
                }
                p->pos++;
            }
            // A key adds exactly one record, so the value's record lands right behind it, as the
            // pair layout requires.
            if (json_parse_value(p, depth + 1) != 0) {
                return -1;
            }
            // Counts pairs in an object, not records. Repeated keys are not detected; each one
            // counts.
            count++;
            json_skip_blanks(p);
            if (p->pos < p->len && p->text[p->pos] == ',') {
                p->pos++;
                continue;
            }
            if (p->pos < p->len && p->text[p->pos] == close) {
                p->pos++;
                break;
            }
            return json_fail(p, is_object ? "expected ',' or '}'" : "expected ',' or ']'");
        }
    }
    // Looked up again by index, because adding the children may have moved the array.
    tw_json_value* v = &p->doc->values[idx];
    v->count = count;
    v->len = static_cast<uint32_t>(p->pos - v->start);
    // Everything added since idx lies inside this container. {"a":[1,2]} gives object 0, key 1,
    // array 2 and numbers 3 and 4; the key's next is 2, while the array's and the object's are 5.
    v->next = p->doc->count;
    return 0;
}

static int32_t json_parse_value(json_parser* p, uint32_t depth) {
    json_skip_blanks(p);
    if (p->pos >= p->len) {
        return json_fail(p, "unexpected end of text");
    }
    switch (p->text[p->pos]) {
        case '{':
            return json_parse_container(p, depth, 1);
        case '[':
            return json_parse_container(p, depth, 0);
        case '"':
            return json_parse_string(p);
        case 't':
            return json_parse_literal(p, "true", tw_json_type::LITERAL_TRUE);
        case 'f':
            return json_parse_literal(p, "false", tw_json_type::LITERAL_FALSE);
        case 'n':
            return json_parse_literal(p, "null", tw_json_type::LITERAL_NULL);
        default:
            return json_parse_number(p);
    }
}

int32_t tw_json_parse(const char* text, size_t len, tw_json_doc* doc, char* err, size_t err_size) {
    if (err != nullptr && err_size > 0) {
        err[0] = '\0';
    }
    if (doc == nullptr) {
        return -1;
    }
    // Overwrites the doc without releasing it, so a doc still holding values must go through
    // tw_json_free first.
    memset(doc, 0, sizeof *doc);
    json_parser p;
    memset(&p, 0, sizeof p);
    p.text = text;
    p.len = len;
    p.doc = doc;
    p.err = err;
    p.err_size = err_size;
    if (text == nullptr) {
        return json_fail(&p, "no text");
    }
    // This limit also keeps every offset and length within the 32-bit fields of a record.
    if (len > TW_JSON_MAX_TEXT_BYTES) {
        return json_fail(&p, "text too long");
    }
    doc->text = text;
    // A parsed value is not enough: for "1 2" the number succeeds, blanks are skipped, and the
    // parse fails at byte 2.
    if (json_parse_value(&p, 0) == 0) {
        json_skip_blanks(&p);
        if (p.pos == p.len) {
            return 0;
        }
        (void)json_fail(&p, "text after the value");
    }
    // Releases the records added before the failure and leaves the doc empty; err keeps its
    // message.
    tw_json_free(doc);
    return -1;
}

void tw_json_free(tw_json_doc* doc) {
    if (doc == nullptr) {
        return;
    }
    free(doc->values);
    // Clearing the pointer makes a second call free null, which does nothing.
    memset(doc, 0, sizeof *doc);
}

// Writes a code point as UTF-8 into out at *n; -1 when it does not fit before the NUL.
static int32_t json_put_utf8(char* out, size_t out_size, size_t* n, uint32_t cp) {
    char buf[4];
    size_t k = 0;
    // The reverse of json_utf8_len: 0x20AC becomes E0|2, 80|02, 80|2C, that is E2 82 AC.
    // Surrogates do not arrive here, as json_unicode_escape has refused or joined them.
    if (cp < 0x80) {
        buf[k++] = static_cast<char>(cp);
    } else if (cp < 0x800) {
        buf[k++] = static_cast<char>(0xC0 | (cp >> 6));
        buf[k++] = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        buf[k++] = static_cast<char>(0xE0 | (cp >> 12));
        buf[k++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        buf[k++] = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        buf[k++] = static_cast<char>(0xF0 | (cp >> 18));
        buf[k++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        buf[k++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        buf[k++] = static_cast<char>(0x80 | (cp & 0x3F));
    }
    // Equality fails too, as one byte is kept for the NUL: with out_size 4, three bytes fit at *n
    // = 0 but not at 1. A sequence is written whole or not at all.
    if (*n + k >= out_size) {
        return -1;
    }
    memcpy(out + *n, buf, k);
    *n += k;
    return 0;
}

static char json_simple_escape(char e) {
    switch (e) {
        case 'b':
            return '\b';
        case 'f':
            return '\f';
        case 'n':
            return '\n';
        case 'r':
            return '\r';
        case 't':
            return '\t';
        default:
            return e; // '"', '\\' and '/' stand for themselves
    }
}

int64_t tw_json_string(const tw_json_doc* doc, uint32_t index, char* out, size_t out_size) {
    // The index is tested before the record is read, which also refuses an emptied doc, whose
    // count is 0. These failures leave out untouched; later ones leave an empty string.
    if (doc == nullptr || out == nullptr || out_size == 0 || index >= doc->count ||
        doc->values[index].type != tw_json_type::STRING) {
        return -1;
    }
    out[0] = '\0';
    const tw_json_value* v = &doc->values[index];
    const char* s = doc->text + v->start;
    size_t n = 0;
    // Each branch advances i by its own length. Reading s[i + 1] stays inside the string, since
    // parsing accepted no backslash without its escape.
    for (size_t i = 0; i < v->len;) {
        uint32_t cp = static_cast<unsigned char>(s[i]);
        // Unescaped bytes are copied one at a time, so multi-byte UTF-8 passes through unchanged.
        if (s[i] != '\\') {
            i++;
        } else if (s[i + 1] == 'u') {
            // Checked while parsing: the escape is well formed.
            int32_t used = json_unicode_escape(s + i + 1, v->len - i - 1, &cp);
            if (used < 0 || cp == 0) {
                out[0] = '\0';
                return -1;
            }
            i += 1 + static_cast<size_t>(used);
            if (json_put_utf8(out, out_size, &n, cp) != 0) {
                out[0] = '\0';
                return -1;
            }
            continue;
        } else {
            cp = static_cast<unsigned char>(json_simple_escape(s[i + 1]));
            i += 2;
        }
        if (n + 1 >= out_size) {
            out[0] = '\0';
            return -1;
        }
        out[n++] = static_cast<char>(cp);
    }
    out[n] = '\0';
    return static_cast<int64_t>(n);
}

int32_t tw_json_int(const tw_json_doc* doc, uint32_t index, int64_t* out) {
    if (doc == nullptr || out == nullptr || index >= doc->count ||
        doc->values[index].type != tw_json_type::NUMBER || !doc->values[index].is_integer) {
        return -1;
    }
    const tw_json_value* v = &doc->values[index];
    char digits[32];
    // int64 needs at most 20 characters with its sign, and leading zeros do not parse, so anything
    // too long for the buffer is out of range anyway.
    if (v->len >= sizeof digits) {
        return -1;
    }
    // Copied out because strtoll needs a terminated string, and the text comes with a length
    // instead.
    memcpy(digits, doc->text + v->start, v->len);
    digits[v->len] = '\0';
    // strtoll sets errno on overflow but does not clear it on success, so an old error would
    // reject a good number. 9223372036854775808 sets it and gives -1, with *out unchanged.
    errno = 0;
    char* end = nullptr;
    long long n = strtoll(digits, &end, 10);
    if (errno != 0 || end != digits + v->len) {
        return -1;
    }
    *out = static_cast<int64_t>(n);
    return 0;
}

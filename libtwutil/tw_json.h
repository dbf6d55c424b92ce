// A strict JSON reader: one text becomes a flat array of value records (objects, arrays,
// strings, numbers, literals) pointing back into the text. Strings are checked at parse
// time (escapes, UTF-8) and decoded on request. Nothing is kept between calls.
#ifndef TW_JSON_H
#define TW_JSON_H

#include <cstddef>
#include <cstdint>

// Nesting deeper than this is refused, so hostile text cannot exhaust the stack.
constexpr uint32_t TW_JSON_MAX_DEPTH = 64;
// Texts and value counts above these are refused: a host's options fit easily.
constexpr size_t TW_JSON_MAX_TEXT_BYTES = 1024UL * 1024;
constexpr uint32_t TW_JSON_MAX_VALUES = 65536;
constexpr size_t TW_JSON_ERROR_SIZE = 128;

enum class tw_json_type : uint8_t {
    OBJECT = 1,
    ARRAY = 2,
    STRING = 3,
    NUMBER = 4,
    LITERAL_TRUE = 5,
    LITERAL_FALSE = 6,
    LITERAL_NULL = 7,
};

struct tw_json_value {
    tw_json_type type;
    uint8_t is_integer; // NUMBER: no fraction and no exponent
    uint32_t start;     // offset of the first byte; STRING: behind the opening quote
    uint32_t len;       // bytes in the text; STRING: the raw inside, escapes not decoded
    uint32_t count;     // OBJECT: members; ARRAY: elements
    uint32_t next;      // index of the first value behind this one and all it contains
};

// An object's members follow it as pairs: the key (a STRING) at i, its value at i + 1;
// the next member's key is at values[i + 1].next.
struct tw_json_doc {
    const char* text;      // not owned; must outlive the document
    tw_json_value* values; // owned; values[0] is the top value
    uint32_t count;
    uint32_t cap;
};

// Parses len bytes as exactly one JSON value with only blanks around it. 0 and doc filled
// (release with tw_json_free), or -1 with doc empty and the reason and byte offset in err
// (err_size bytes; err may be null).
int32_t tw_json_parse(const char* text, size_t len, tw_json_doc* doc, char* err, size_t err_size);
// Releases the values; doc becomes empty. Accepts null.
void tw_json_free(tw_json_doc* doc);
// Decodes the string at index into out (out_size bytes, NUL-terminated). Gives the decoded
// length, or -1 when it is no string, holds a NUL (\u0000) or does not fit.
int64_t tw_json_string(const tw_json_doc* doc, uint32_t index, char* out, size_t out_size);
// The integer at index: 0 and *out, or -1 when it is no integer or lies outside int64.
int32_t tw_json_int(const tw_json_doc* doc, uint32_t index, int64_t* out);

#endif

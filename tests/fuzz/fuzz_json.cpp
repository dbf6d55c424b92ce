// The JSON reader takes the host's options text: any bytes must parse or be refused without
// reading out of bounds, and every string and integer of a parsed text must decode.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "libtwutil/tw_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tw_json_doc doc;
    char err[TW_JSON_ERROR_SIZE];
    const char* text = reinterpret_cast<const char*>(data);
    if (tw_json_parse(text, size, &doc, err, sizeof err) != 0) {
        return 0;
    }
    for (uint32_t i = 0; i < doc.count; i++) {
        const tw_json_value* v = &doc.values[i];
        if (v->next <= i || v->next > doc.count || static_cast<size_t>(v->start) + v->len > size) {
            __builtin_trap();
        }
        char out[256];
        int64_t n = tw_json_string(&doc, i, out, sizeof out);
        if (n >= 0 && strlen(out) != static_cast<size_t>(n)) {
            __builtin_trap();
        }
        int64_t number = 0;
        (void)tw_json_int(&doc, i, &number);
    }
    tw_json_free(&doc);
    return 0;
}

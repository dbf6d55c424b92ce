// Encoded words in header values are outside input: the decoder must stay inside its
// 8 KiB output whatever the words, charsets and encodings look like.
#include <cstdint>
#include <cstring>

#include "main.cpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static char raw[READER_HEADER_VALUE_SIZE];
    static char out[READER_DECODED_SIZE];
    if (size > sizeof raw - 1) {
        size = sizeof raw - 1;
    }
    memcpy(raw, data, size);
    raw[size] = '\0';
    static reader_converters cv;
    decode_header_value(&cv, raw, out);
    converters_release(&cv);
    if (strnlen(out, sizeof out) == sizeof out) {
        __builtin_trap();
    }
    return 0;
}

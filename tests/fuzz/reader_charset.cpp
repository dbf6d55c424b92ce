// Text in a declared charset is outside input, and so is the charset's name: conversion to
// UTF-8 must stay inside the size it is given, keep what it cannot convert, and never read
// past the text. The input is a charset label, a NUL and the text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "main.cpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static reader_converters cv;
    const char* in = reinterpret_cast<const char*>(data);
    const char* nul = static_cast<const char*>(memchr(in, '\0', size));
    if (nul == nullptr) {
        return 0;
    }
    char charset[READER_CHARSET_SIZE];
    (void)reader_str_copy_n(charset, sizeof charset, in, static_cast<size_t>(nul - in));
    size_t len = size - static_cast<size_t>(nul + 1 - in);
    // Exactly sized copies, so a read or write one byte too far is seen.
    char* text = static_cast<char*>(malloc(len + 1));
    memcpy(text, nul + 1, len);
    text[len] = '\0';
    for (size_t cap : {size_t{1}, size_t{7}, 3 * len + 1}) {
        char* out = static_cast<char*>(malloc(cap));
        size_t n = charset_to_utf8(&cv, charset, text, len, out, cap);
        if (n >= cap || out[n] != '\0') {
            __builtin_trap();
        }
        free(out);
    }
    char* copy = static_cast<char*>(malloc(len + 1));
    memcpy(copy, text, len + 1);
    char* converted = charset_to_utf8_heap(&cv, charset, copy, len);
    if (converted != nullptr) {
        char esc[256];
        json_escape(converted, esc, sizeof esc);
        free(converted);
    }
    converters_release(&cv);
    free(text);
    return 0;
}

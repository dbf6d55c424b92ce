// Whole message texts are outside input: the MIME walk (boundaries, parts nested to the
// depth bound, embedded messages, part headers, transfer encodings, charsets), the
// attachment list and the attachment export, and everything the read answer does with
// their results must take any bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "main.cpp"

// Traps unless [p, end) is a valid JSON string body: valid UTF-8, no raw control bytes,
// only the escapes JSON knows. This is what keeps an answer readable by strict parsers.
static void check_json_string(const char* p, const char* end) {
    while (p < end) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == '"') {
            __builtin_trap();
        }
        if (c == '\\') {
            if (end - p < 2 || strchr("\"\\bfnrtu", p[1]) == nullptr || p[1] == '\0') {
                __builtin_trap();
            }
            p += p[1] == 'u' ? 6 : 2;
            continue;
        }
        if (c >= 0x80) {
            size_t n = utf8_sequence_len(reinterpret_cast<const unsigned char*>(p));
            if (n == 0 || static_cast<size_t>(end - p) < n) {
                __builtin_trap();
            }
            p += n;
            continue;
        }
        p++;
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static reader_work* w = static_cast<reader_work*>(calloc(1, sizeof(reader_work)));
    static reader_links* links = static_cast<reader_links*>(malloc(sizeof(reader_links)));
    // An exactly sized copy, so a read past the end of the text is seen.
    char* text = static_cast<char*>(malloc(size + 1));
    memcpy(text, data, size);
    text[size] = '\0';
    reader_body body = {nullptr, nullptr};
    extract_body_text(w, text, size, (size % 2) == 0 ? nullptr : "ab", &body);
    links->count = 0;
    if (body.html != nullptr) {
        links_from_html(links, body.html);
    }
    if (body.text != nullptr) {
        links_from_text(links, body.text);
    }
    dll_reset();
    if (dll_append_escaped(body.text) == 0) {
        check_json_string(g_dll_buf, g_dll_buf + g_dll_len);
    }
    dll_reset();
    if (dll_append_escaped(body.html) == 0) {
        check_json_string(g_dll_buf, g_dll_buf + g_dll_len);
    }
    // The bounded form with a size that lands anywhere inside an escape or a character.
    char small[40];
    size_t cap = 7 + size % 33;
    json_escape(text, small, cap);
    check_json_string(small, small + strlen(small));
    // The attachment walks see the same bytes as stored.
    dll_reset();
    walk_message(w, reader_walk_mode::LIST, 0, text, size);
    int32_t listed = w->walk.attachments;
    for (int32_t want : {1, listed, listed + 1}) {
        walk_message(w, reader_walk_mode::FETCH, want, text, size);
        if (w->walk.attachments != listed || w->walk.have_hit != (want >= 1 && want <= listed)) {
            __builtin_trap();
        }
        if (w->walk.have_hit) {
            const reader_attachment* a = &w->walk.hit;
            if (a->body < text || a->body + a->len > text + size) {
                __builtin_trap();
            }
            size_t n = 0;
            char* data = decode_transfer(a->body, a->len, a->encoding, &n);
            dll_reset();
            if (data != nullptr) {
                (void)dll_append_base64(reinterpret_cast<const unsigned char*>(data), n);
            }
            free(data);
        }
    }
    release_body(&body);
    free(text);
    converters_release(&w->convs);
    return 0;
}

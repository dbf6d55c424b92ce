// Whole message texts are outside input: the MIME walk (boundaries, nested parts, part
// headers, transfer encodings) and everything the read answer does with its result must
// take any bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "main.cpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static reader_work* w = static_cast<reader_work*>(calloc(1, sizeof(reader_work)));
    static reader_links* links = static_cast<reader_links*>(malloc(sizeof(reader_links)));
    // An exactly sized copy, so a read past the end of the text is seen.
    char* text = static_cast<char*>(malloc(size + 1));
    memcpy(text, data, size);
    text[size] = '\0';
    reader_body body = {nullptr, nullptr};
    extract_body_text(w, text, size, &body);
    links->count = 0;
    if (body.html != nullptr) {
        links_from_html(links, body.html);
    }
    if (body.text != nullptr) {
        links_from_text(links, body.text);
    }
    dll_reset();
    (void)dll_append_escaped(body.text);
    (void)dll_append_escaped(body.html);
    release_body(&body);
    free(text);
    return 0;
}

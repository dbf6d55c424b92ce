// HTML bodies are outside input: the text rendering (tags, scripts, entities, numeric
// references), the link scans (attributes in every quoting) and the case-insensitive search
// they rest on must stay inside their buffers on any bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "main.cpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static reader_links* links = static_cast<reader_links*>(malloc(sizeof(reader_links)));
    char* html = static_cast<char*>(malloc(size + 1));
    memcpy(html, data, size);
    html[size] = '\0';
    size_t n = strlen(html);
    char* text = static_cast<char*>(malloc(n + 1));
    strip_html(html, text, n + 1);
    // A small destination as well: the size bound is what keeps a caller's buffer safe.
    char small[16];
    strip_html(html, small, sizeof small);
    links->count = 0;
    links_from_html(links, html);
    links_from_text(links, text);
    // Every link is a web address on one line, whichever scan found it.
    for (int32_t i = 0; i < links->count; i++) {
        const char* l = links->link[i];
        size_t len = strnlen(l, READER_LINK_SIZE);
        if (len >= READER_LINK_SIZE || strpbrk(l, "\t\r\n") != nullptr ||
            (!starts_ci(l, l + len, "http://") && !starts_ci(l, l + len, "https://"))) {
            abort();
        }
    }
    // The case-insensitive search every query uses agrees with a plain scan; the pattern is
    // the first bytes of the input.
    size_t plen = n < 3 ? n : 3;
    char pattern[4];
    memcpy(pattern, html, plen);
    pattern[plen] = '\0';
    const char* rest = html + (n > 0 ? 1 : 0);
    const char* got = find_ci(rest, html + n, pattern);
    const char* want = nullptr;
    for (const char* q = rest; q + plen <= html + n; q++) {
        if (mem_ieq(q, pattern, plen)) {
            want = q;
            break;
        }
    }
    if (got != want) {
        __builtin_trap();
    }
    free(text);
    free(html);
    return 0;
}

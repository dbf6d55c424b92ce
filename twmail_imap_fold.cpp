// Case folding for IMAP string matching: SEARCH and SORT compare text the way the
// i;unicode-casemap collation does, full Unicode case folding followed by compatibility
// decomposition, so "Straße" matches "STRASSE". libunistring does the Unicode work; it keeps
// no state between calls. Text that is not UTF-8 (raw 8-bit headers) is folded in ASCII.
#include "twmail_imap_internal.h"

#include <cstdlib>
#include <cstring>

#include <unicase.h>
#include <uninorm.h>

#include "twmail_mime.h"

char* twmail_imap_casefold(const char* text, size_t len, size_t* out_len) {
    if (out_len == nullptr) {
        return nullptr;
    }
    *out_len = 0;
    if (text == nullptr) {
        text = "";
        len = 0;
    }
    bool is_ascii = true;
    for (size_t i = 0; i < len && is_ascii; i++) {
        is_ascii = static_cast<unsigned char>(text[i]) < 0x80;
    }
    if (!is_ascii) {
        size_t n = 0;
        uint8_t* folded = u8_casefold(reinterpret_cast<const uint8_t*>(text), len, nullptr,
                                      UNINORM_NFKD, nullptr, &n);
        if (folded != nullptr) {
            char* out = static_cast<char*>(realloc(folded, n + 1));
            if (out == nullptr) {
                free(folded);
                return nullptr;
            }
            out[n] = '\0';
            *out_len = n;
            return out;
        }
    }
    // ASCII, or bytes that are not UTF-8: only A-Z fold.
    char* out = static_cast<char*>(malloc(len + 1));
    if (out == nullptr) {
        return nullptr;
    }
    memcpy(out, text, len);
    out[len] = '\0';
    twmail_mime_fold_case(out, len);
    *out_len = len;
    return out;
}

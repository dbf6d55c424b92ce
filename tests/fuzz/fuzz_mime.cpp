// The MIME structure and the content readers on hostile messages: every part lies inside the
// message and inside its parent, nesting stays below the limit, BODYSTRUCTURE and ENVELOPE
// are written without reading outside the input, the decoders stay within their buffers, and
// SEARCH arguments either parse into a well-formed key tree or are refused.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_util.h"
#include "twmail_imap_internal.h"
#include "twmail_mime.h"

namespace {

// Larger messages only repeat the same loops.
constexpr size_t FUZZ_MAX_INPUT_BYTES = 256UL * 1024;

void fuzz_check_tree(const twmail_mime_tree* t, uint64_t len) {
    for (int32_t i = 0; i < t->count; i++) {
        const twmail_mime_part* p = &t->parts[i];
        if (p->header_off + p->header_len != p->body_off || p->body_off + p->body_len > len ||
            p->depth >= TWMAIL_MIME_MAX_DEPTH) {
            abort();
        }
        if (p->parent >= 0) {
            const twmail_mime_part* q = &t->parts[p->parent];
            if (p->parent >= i || p->header_off < q->body_off ||
                p->body_off + p->body_len > q->body_off + q->body_len) {
                abort(); // a child reaches outside its parent's body
            }
        }
    }
}

void fuzz_search(const char* text) {
    twmail_imap_search* s = static_cast<twmail_imap_search*>(malloc(sizeof(twmail_imap_search)));
    if (s == nullptr) {
        abort();
    }
    if (twmail_imap_search_parse(text, s) == 0) {
        if (s->count < 1 || s->count > TWMAIL_IMAP_SEARCH_MAX_NODES ||
            s->nodes[0].size != s->count) {
            abort();
        }
        for (int32_t i = 0; i < s->count; i++) {
            if (s->nodes[i].size < 1 || i + s->nodes[i].size > s->count) {
                abort();
            }
        }
    }
    free(s);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_quiet_log();
    if (size > FUZZ_MAX_INPUT_BYTES) {
        return 0;
    }
    const char* msg = reinterpret_cast<const char*>(data);
    twmail_mime_tree tree;
    if (twmail_mime_parse(msg, size, &tree) == 0) {
        fuzz_check_tree(&tree, size);
        twmail_imap_out o;
        memset(&o, 0, sizeof o);
        twmail_imap_out_structure(&o, msg, &tree, 0, 1);
        uint8_t has_blank = 0;
        twmail_imap_out_envelope(&o, msg, twmail_mime_header_len(msg, size, &has_blank));
        twmail_imap_out_free(&o);
        twmail_mime_free(&tree);
    }
    std::string text(msg, size > 8192 ? 8192 : size);
    char out[512];
    if (twmail_mime_decode_words(text.data(), text.size(), out, sizeof out) >= sizeof out) {
        abort();
    }
    std::string decoded(text.size() + 1, '\0');
    static const char* const s_encodings[] = {"base64", "quoted-printable"};
    for (const char* enc : s_encodings) {
        if (twmail_mime_decode_transfer(enc, strlen(enc), text.data(), text.size(), &decoded[0]) >
            text.size()) {
            abort();
        }
    }
    std::string folded = text;
    twmail_mime_fold_case(&folded[0], folded.size());
    std::string twice = folded;
    twmail_mime_fold_case(&twice[0], twice.size());
    if (twice != folded) {
        abort(); // folding is stable: folded text folds to itself
    }
    fuzz_search(text.c_str());
    return 0;
}

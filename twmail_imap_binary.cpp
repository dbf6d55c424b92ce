// BINARY fetches: the content of a part with its content transfer encoding undone, so a
// client gets the attachment's bytes without decoding base64 or quoted-printable itself.
// Multiparts and attached messages have no encoding of their own and are given as they are.
#include "twmail_imap_internal.h"

#include <cstdlib>
#include <cstring>

#include "libtwutil/tw_platform.h"
#include "twmail_mime.h"

// Encodings that leave the bytes as they are, and those this server can undo.
static const char* const s_identity_encodings[] = {"7bit", "8bit", "binary"};
static const char* const s_decoded_encodings[] = {"base64", "quoted-printable"};

static bool binary_is(const char* text, size_t len, const char* const* names, size_t count) {
    for (size_t i = 0; i < count; i++) {
        if (strlen(names[i]) == len && tw_ascii_ncasecmp(text, names[i], len) == 0) {
            return true;
        }
    }
    return false;
}

int32_t twmail_imap_binary_bytes(const twmail_imap_section* sec, const char* msg, uint64_t len,
                                 const char** out_data, uint64_t* out_len, char** scratch,
                                 uint8_t* is_8bit) {
    if (sec == nullptr || msg == nullptr || out_data == nullptr || out_len == nullptr ||
        scratch == nullptr || is_8bit == nullptr) {
        return -1;
    }
    *scratch = nullptr;
    twmail_mime_tree tree;
    if (twmail_mime_parse(msg, len, &tree) != 0) {
        return -1;
    }
    int32_t idx = twmail_imap_section_part(&tree, sec);
    const char* data = msg;
    uint64_t dlen = sec->part_count > 0 ? 0 : len; // no such part: empty, as BODY[n] is
    int32_t rc = 0;
    // BINARY[] is the message as it is; a part path names content to decode.
    if (idx >= 0 && sec->part_count > 0) {
        const twmail_mime_part* p = &tree.parts[idx];
        bool is_leaf =
            p->kind != twmail_mime_kind::MULTIPART && p->kind != twmail_mime_kind::MESSAGE;
        data = msg + p->body_off;
        dlen = p->body_len;
        char enc[64];
        int64_t elen = twmail_mime_field_get(msg + p->header_off, p->header_len,
                                             "Content-Transfer-Encoding", enc, sizeof enc);
        size_t el = elen > 0 ? static_cast<size_t>(elen) : 0;
        if (!is_leaf || el == 0 ||
            binary_is(enc, el, s_identity_encodings, sizeof s_identity_encodings / sizeof(char*))) {
            // The bytes as they are.
        } else if (binary_is(enc, el, s_decoded_encodings,
                             sizeof s_decoded_encodings / sizeof(char*))) {
            *scratch = static_cast<char*>(malloc(static_cast<size_t>(dlen) + 1));
            if (*scratch == nullptr) {
                rc = -1;
            } else {
                dlen =
                    twmail_mime_decode_transfer(enc, el, data, static_cast<size_t>(dlen), *scratch);
                data = *scratch;
            }
        } else {
            rc = -2;
        }
    }
    twmail_mime_free(&tree);
    if (rc != 0) {
        free(*scratch);
        *scratch = nullptr;
        return rc;
    }
    // The whole content decides the literal's kind, whatever part of it is asked for.
    *is_8bit = 0;
    for (uint64_t i = 0; i < dlen && !*is_8bit; i++) {
        unsigned char ch = static_cast<unsigned char>(data[i]);
        *is_8bit = ch == 0 || ch > 127 ? 1 : 0;
    }
    if (sec->has_partial) {
        uint64_t off = sec->offset < dlen ? sec->offset : dlen;
        data += off;
        dlen = dlen - off < sec->count ? dlen - off : sec->count;
    }
    *out_data = data;
    *out_len = dlen;
    return 0;
}

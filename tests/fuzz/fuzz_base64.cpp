// AUTH LOGIN lines and AUTH PLAIN responses are base64 from an unauthenticated peer. The
// decoder runs at several output sizes and must stay inside them; the SASL PLAIN parser must
// give terminated fields within their sizes; and what the encoder writes decodes back to the
// same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_util.h"
#include "twmail_auth_internal.h"

namespace {

// Larger inputs only repeat the same loop; the decoder's own limits are far below this.
constexpr size_t FUZZ_MAX_INPUT_BYTES = 8192;

void fuzz_decode(const char* text, size_t len, size_t out_size) {
    uint8_t* out = static_cast<uint8_t*>(malloc(out_size));
    if (out == nullptr) {
        abort();
    }
    int32_t n = twmail_auth_b64_decode(text, len, out, out_size);
    // The bytes and their NUL fit the buffer.
    if (n >= 0 && (static_cast<size_t>(n) >= out_size || out[n] != '\0')) {
        abort();
    }
    free(out);
}

void fuzz_plain(const char* b64, size_t user_size, size_t pass_size) {
    char* user = static_cast<char*>(malloc(user_size));
    char* pass = static_cast<char*>(malloc(pass_size));
    if (user == nullptr || pass == nullptr) {
        abort();
    }
    if (twmail_auth_decode_plain(b64, user, user_size, pass, pass_size) == 0 &&
        (strnlen(user, user_size) >= user_size || strnlen(pass, pass_size) >= pass_size)) {
        abort();
    }
    free(user);
    free(pass);
}

void fuzz_round_trip(const uint8_t* data, size_t size) {
    size_t enc_size = 4 * ((size + 2) / 3) + 1;
    char* enc = static_cast<char*>(malloc(enc_size));
    uint8_t* dec = static_cast<uint8_t*>(malloc(size + 2));
    if (enc == nullptr || dec == nullptr) {
        abort();
    }
    if (twmail_auth_b64_encode(data, size, enc, enc_size) != 0) {
        abort();
    }
    int32_t n = twmail_auth_b64_decode(enc, strlen(enc), dec, size + 2);
    if (n != static_cast<int32_t>(size) || memcmp(dec, data, size) != 0) {
        abort();
    }
    free(enc);
    free(dec);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_quiet_log();
    if (size > FUZZ_MAX_INPUT_BYTES) {
        return 0;
    }
    // The exact bytes, without a terminator, for the length-taking decoder.
    char* text = static_cast<char*>(malloc(size + 1));
    if (text == nullptr) {
        return 0;
    }
    memcpy(text, data, size);
    static const size_t out_sizes[] = {1, 2, 3, 4, 128, 256, 1024};
    for (size_t out_size : out_sizes) {
        fuzz_decode(text, size, out_size);
    }
    text[size] = '\0';
    fuzz_plain(text, 128, 256);
    fuzz_plain(text, 1, 1);
    fuzz_plain(text, 2, 3);
    free(text);
    fuzz_round_trip(data, size);
    return 0;
}

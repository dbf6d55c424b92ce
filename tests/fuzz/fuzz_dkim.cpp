// Every message that leaves or is stored signed runs through the DKIM canonicaliser: its
// header block, folded fields and body are peer input. The input is the message; it is
// signed with a small key made once per process, and the output must be the signature
// header followed by the message unchanged, within the caller's buffer. With TW_FUZZ_DKIM_OUT
// naming a directory, every signed message and the public key (key.b64) are written there,
// so a corpus can be checked against an independent verifier:
//   TW_FUZZ_DKIM_OUT=/tmp/d build-fuzz/tests/fuzz/fuzz_dkim -runs=0 build-fuzz/corpus/fuzz_dkim
//   python3 tests/unit/dkim_verify.py /tmp/d/key.b64 /tmp/d/*.eml
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_util.h"
#include "twmail_dkim.h"

namespace {

// The signer's cost is in the key operation; longer inputs find nothing new.
constexpr size_t FUZZ_MAX_INPUT_BYTES = 256UL * 1024;

const char* s_out_dir = getenv("TW_FUZZ_DKIM_OUT");

twmail_dkim* fuzz_setup(void) {
    fuzz_quiet_log();
    std::string dir = fuzz_temp_dir("dkim");
    std::string key = dir + "/key.pem";
    // 1024 bits keeps one signature fast enough for many runs a second.
    std::string cmd = "openssl genrsa -out '" + key + "' 1024 2>/dev/null";
    twmail_dkim* d = nullptr;
    if (system(cmd.c_str()) != 0 || twmail_dkim_init(&d, key.c_str(), "fz", "example.test") != 0) {
        abort();
    }
    if (s_out_dir != nullptr) {
        cmd = "openssl rsa -in '" + key + "' -pubout -outform DER 2>/dev/null | base64 -w0 >'" +
              s_out_dir + "/key.b64'";
        if (system(cmd.c_str()) != 0) {
            abort();
        }
    }
    return d;
}

void fuzz_keep_signed(const char* out, size_t len) {
    static uint32_t count = 0;
    if (s_out_dir == nullptr) {
        return;
    }
    char path[512];
    (void)snprintf(path, sizeof path, "%s/%06u.eml", s_out_dir, count++);
    (void)fuzz_write_file(path, out, len);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static twmail_dkim* d = fuzz_setup();
    if (size > FUZZ_MAX_INPUT_BYTES) {
        return 0;
    }
    const char* msg = reinterpret_cast<const char*>(data);
    size_t cap = size + TWMAIL_DKIM_SIGNATURE_ROOM_BYTES;
    char* out = static_cast<char*>(malloc(cap));
    if (out == nullptr) {
        return 0;
    }
    size_t out_len = 0;
    if (twmail_dkim_sign(d, msg, size, out, cap, &out_len) == 0) {
        static const char head[] = "DKIM-Signature: ";
        if (out_len < size + sizeof head - 1 || out_len >= cap || out[out_len] != '\0' ||
            memcmp(out, head, sizeof head - 1) != 0 ||
            (size > 0 && memcmp(out + out_len - size, msg, size) != 0)) {
            abort();
        }
        fuzz_keep_signed(out, out_len);
    }
    // Too small a buffer is refused, never overrun.
    size_t small_cap = size + 16;
    char* small = static_cast<char*>(malloc(small_cap));
    if (small != nullptr && twmail_dkim_sign(d, msg, size, small, small_cap, &out_len) == 0) {
        abort();
    }
    free(small);
    free(out);
    return 0;
}

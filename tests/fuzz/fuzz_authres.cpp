// The checks on arrival read the header of every message from outside: Authentication-
// Results fields that claim our name are cut out in place, and every DKIM-Signature field
// is parsed and its body hash computed before any key is fetched. The input is the message.
// A signature good enough to reach the key lookup asks a loopback port where nothing
// answers, so the run stays local.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_util.h"
#include "twmail_authres.h"
#include "twmail_dkim.h"

namespace {

// Longer inputs only cost hashing time.
constexpr size_t FUZZ_MAX_INPUT_BYTES = 256UL * 1024;
const char s_servers[] = "127.0.0.1:9";

twmail_authres* fuzz_setup(void) {
    fuzz_quiet_log();
    twmail_authres* h = nullptr;
    if (twmail_authres_init(&h, s_servers, "mx.example.test", twmail_authres_policy::ENFORCE,
                            nullptr) != 0) {
        abort();
    }
    return h;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static twmail_authres* h = fuzz_setup();
    if (size > FUZZ_MAX_INPUT_BYTES) {
        return 0;
    }
    char* copy = static_cast<char*>(malloc(size + 1));
    if (copy == nullptr) {
        return 0;
    }
    if (size > 0) {
        memcpy(copy, data, size);
    }
    size_t n = twmail_authres_strip(h, copy, size);
    // Only whole fields go: what is left is never longer, and a second pass finds nothing.
    if (n > size || twmail_authres_strip(h, copy, n) != n) {
        abort();
    }
    twmail_dkim_check out[TWMAIL_DKIM_MAX_VERIFY];
    int32_t count = twmail_dkim_verify(s_servers, copy, n, out, TWMAIL_DKIM_MAX_VERIFY);
    for (int32_t i = 0; i < count; i++) {
        if (out[i].result == twmail_dkim_verdict::PASS ||
            out[i].result == twmail_dkim_verdict::NONE) {
            abort();
        }
    }
    free(copy);
    return 0;
}

// Base64 and quoted-printable bodies are outside input: both decoders must write no more
// than the size they are given, for any size. The first byte picks the output size.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "main.cpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    size_t out_size = data[0] % 64;
    const char* src = reinterpret_cast<const char*>(data + 1);
    size_t len = size - 1;
    // Exactly sized heap buffers, so ASan sees a write one byte too far.
    for (size_t cap : {out_size, len + 1}) {
        char* out = static_cast<char*>(malloc(cap == 0 ? 1 : cap));
        if (cap > 0) {
            int32_t a = base64_decode(src, len, out, cap);
            int32_t b = qp_decode(src, len, out, cap);
            int32_t c = qp_decode_ex(src, len, out, cap, true);
            if (a < 0 || static_cast<size_t>(a) > cap || b < 0 || static_cast<size_t>(b) > cap ||
                c < 0 || static_cast<size_t>(c) > cap) {
                abort();
            }
        }
        free(out);
    }
    return 0;
}

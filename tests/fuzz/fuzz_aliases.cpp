// The aliases file is outside input read at start, and every RCPT TO address goes through
// resolve. The input is the file; each of its lines (up to a limit) is also resolved as an
// address, and the result must always be a terminated text within the caller's buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_util.h"
#include "twmail_alias.h"
#include "twmail_auth.h"

namespace {

constexpr int32_t FUZZ_MAX_ADDRESSES = 16;

void fuzz_resolve(const twmail_alias* alias, const char* address) {
    static const size_t sizes[] = {1, 5, TWMAIL_ALIAS_ADDR_SIZE};
    for (size_t size : sizes) {
        char* out = static_cast<char*>(malloc(size));
        if (out == nullptr) {
            abort();
        }
        twmail_alias_resolve(alias, address, out, size);
        if (strnlen(out, size) >= size) {
            abort();
        }
        free(out);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::string dir;
    static twmail_auth* auth = nullptr;
    if (dir.empty()) {
        fuzz_quiet_log();
        dir = fuzz_temp_dir("aliases");
        (void)fuzz_write_file(dir + "/accounts", "alice:00\nbob:00\n");
        if (twmail_auth_init(&auth, (dir + "/accounts").c_str()) != 0) {
            abort();
        }
    }
    std::string path = dir + "/aliases";
    if (!fuzz_write_file(path, data, size)) {
        return 0;
    }
    twmail_alias* alias = nullptr;
    if (twmail_alias_init(&alias, path.c_str()) != 0) {
        return 0;
    }
    int32_t count = twmail_alias_count(alias);
    if (count < 0 || count > TWMAIL_ALIAS_MAX_ENTRIES) {
        abort();
    }
    twmail_alias_set_auth(alias, auth);
    std::string text(reinterpret_cast<const char*>(data), size);
    size_t pos = 0;
    for (int32_t i = 0; i < FUZZ_MAX_ADDRESSES && pos < text.size(); i++) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        fuzz_resolve(alias, line.c_str());
        fuzz_resolve(alias, line.substr(0, line.find(':')).c_str());
        if (nl == std::string::npos) {
            break;
        }
        pos = nl + 1;
    }
    fuzz_resolve(alias, "alice@example.test");
    fuzz_resolve(alias, "nobody@example.test");
    if (twmail_alias_reload(alias) != 0 || twmail_alias_count(alias) != count) {
        abort();
    }
    twmail_alias_free(&alias);
    return 0;
}

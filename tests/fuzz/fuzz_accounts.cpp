// The accounts file is read at start; a damaged or hostile one must load without reading or
// writing out of bounds, and lookups must keep their contract on whatever was loaded.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_util.h"
#include "twmail_auth_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::string path;
    if (path.empty()) {
        fuzz_quiet_log();
        path = fuzz_temp_dir("accounts") + "/email-accounts";
    }
    if (!fuzz_write_file(path, data, size)) {
        return 0;
    }
    twmail_auth* auth = nullptr;
    if (twmail_auth_init(&auth, path.c_str()) != 0) {
        return 0;
    }
    int32_t users = twmail_auth_user_count(auth);
    // Every entry needs a colon of its own.
    if (users < 0 || static_cast<size_t>(users) > size) {
        abort();
    }
    // The first name of the file, as a lookup key and as a login with a wrong password.
    std::string text(reinterpret_cast<const char*>(data), size);
    std::string name = text.substr(0, text.find_first_of(":\n"));
    name.resize(strnlen(name.c_str(), name.size()));
    (void)twmail_auth_user_exists(auth, name.c_str());
    (void)twmail_auth_check(auth, name.c_str(), "not the password");
    (void)twmail_auth_check(auth, "alice", "");
    if (twmail_auth_reload(auth) != 0 || twmail_auth_user_count(auth) != users) {
        abort(); // the same file loads the same way twice
    }
    twmail_auth_free(&auth);
    if (auth != nullptr) {
        abort();
    }
    return 0;
}

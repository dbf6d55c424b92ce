// Settings files and the start options text are outside input: the loader and the option
// readers must take any bytes without reading out of bounds.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "libtwutil/tw_config.h"
#include "libtwutil/tw_log.h"
#include "fuzz_util.h"
#include "tarnwick-server-email.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::string dir;
    if (dir.empty()) {
        dir = fuzz_temp_dir("config");
        tw_log_set_level(TW_LOG_ERROR);
    }
    std::string path = dir + "/tarnwick-env.txt";
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) {
        return 0;
    }
    fwrite(data, 1, size, f);
    fclose(f);
    (void)tw_config_init(dir.c_str());
    (void)tw_config_get("LOG_LEVEL");
    (void)tw_config_get_int("EMAIL_SMTP_PORT", 25);
    char value[512];
    (void)tw_config_read(path.c_str(), "EMAIL_DOMAIN", value, sizeof value);

    std::string text(reinterpret_cast<const char*>(data), size);
    char out[64];
    json_get_str(text.c_str(), "domain", out, sizeof out);
    (void)json_get_int(text.c_str(), "smtp_port");
    return 0;
}

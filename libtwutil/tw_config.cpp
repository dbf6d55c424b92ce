// Configuration store (being completed): built-in defaults plus environment lookups.
#include "libtwutil/tw_config.h"

#include <cstdlib>
#include <cstring>

#include "libtwutil/tw_log.h"
#include "libtwutil/tw_platform.h"

static tw_config_store g_cfg;

int32_t tw_config_init(const char* dir) {
    free(g_cfg.entries);
    memset(&g_cfg, 0, sizeof g_cfg);
    (void)tw_str_copy(g_cfg.exe_dir, sizeof g_cfg.exe_dir, dir ? dir : ".");
    g_cfg.initialized = 1;
    return 0;
}

const char* tw_config_get(const char* key) {
    if (key == nullptr) {
        return nullptr;
    }
    const char* env = getenv(key);
    if (env != nullptr && env[0] != '\0') {
        return env;
    }
    if (strcmp(key, "LOG_LEVEL") == 0) {
        return "INFO";
    }
    return nullptr;
}

int32_t tw_config_get_int(const char* key, int32_t def) {
    const char* v = tw_config_get(key);
    if (v == nullptr || v[0] == '\0') {
        return def;
    }
    int32_t digits = 0;
    int32_t n = tw_parse_int32_clamp(v, &digits);
    return digits > 0 ? n : def;
}

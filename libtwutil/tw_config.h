// Configuration store: a process-wide KEY=VALUE table merged from built-in defaults, up to
// three settings files (beside the executable, in the home directory, in the working
// directory) and an optional profile. An environment variable of the same name, set and not
// empty, wins over every stored value. Not thread-safe: used at server start only.
#ifndef TW_CONFIG_H
#define TW_CONFIG_H

#include <cstddef>
#include <cstdint>

constexpr int32_t TW_CONFIG_TIERS = 5;
constexpr int32_t TW_CONFIG_FIRST_CAPACITY = 128;

struct tw_config_entry {
    char key[64];
    char value[512];
    uint32_t tier;
};

struct tw_config_store {
    uint8_t initialized;
    char exe_dir[512];
    char tier_path[TW_CONFIG_TIERS][1024];
    uint8_t tier_exists[TW_CONFIG_TIERS];
    tw_config_entry* entries; // owned
    int32_t count;
    int32_t capacity;
    char active_profile[64];
};

struct tw_config_profile {
    char name[64];
    int32_t tier;
};

// (Re)loads the store from every source; dir null means TW_EXE_DIR or the executable's
// directory. 0, or -1 when memory for the built-in rows cannot be had.
int32_t tw_config_init(const char* dir);
// 1 (the default): settings files, profiles and environment variables count; 0: only the
// built-in rows do, from the next tw_config_init on. Kept across re-initialisation.
void tw_config_set_outside_sources(uint8_t on);
// The value (environment first), or null. Valid until the store next changes.
const char* tw_config_get(const char* key);
// The value as a decimal number (clamped to int32), or def when absent, empty or no digits.
int32_t tw_config_get_int(const char* key, int32_t def);
int32_t tw_config_get_bool(const char* key, int32_t def);
// Sets a value in memory (tier 0 when new). 0, or -1 for no key or no memory.
int32_t tw_config_set(const char* key, const char* value);
// 1 when the key names a secret (KEY, PASS, SECRET, TOKEN, CREDENTIAL in any case).
int32_t tw_config_is_sensitive(const char* key);
int32_t tw_config_reload(void);
int32_t tw_config_free(void);
// The tier (1 to 3) whose profile directory holds name.txt, its path in buf; or -1.
int32_t tw_config_profile_resolve(const char* name, char* buf, size_t size);

int32_t tw_config_count(void);
typedef void (*tw_config_visit_fn)(const char* key, const char* value, void* user);
typedef void (*tw_config_visit_tier_fn)(const char* key, const char* value, uint32_t tier,
                                        void* user);
int32_t tw_config_foreach(tw_config_visit_fn fn, void* user);
int32_t tw_config_foreach_tier(int32_t tier, tw_config_visit_tier_fn fn, void* user);
int32_t tw_config_get_tier(const char* key);
const char* tw_config_get_tier_path(uint32_t tier);
int32_t tw_config_tier_exists(uint32_t tier);
const char* tw_config_get_exe_dir(void);
void tw_config_override_exe_dir(const char* dir);
int32_t tw_config_path(const char* dir, const char* name, char* buf, size_t size);
// Reads one key straight from a file: 0 found, -2 absent, -1 not openable or bad arguments.
int32_t tw_config_read(const char* path, const char* key, char* buf, size_t size);
const char* tw_config_profile_active(void);
void tw_config_profile_suppress(uint8_t flag);
int32_t tw_config_profile_list(tw_config_profile* out, int32_t cap);
int32_t tw_config_apply_startup_dir(void);
// Sets key in memory and rewrites the global file (tw_config_write_key) or file 0 global,
// 1 user, 2 working directory. 0 or -1.
int32_t tw_config_write_key(const char* key, const char* value);
int32_t tw_config_write_key_to(int32_t which, const char* key, const char* value);

#endif

// Configuration store: a growable table of KEY=VALUE entries merged from the built-in
// defaults, the settings files by tier and an optional profile. Lookups consult the
// process environment first. The store owns its entry array; it takes no lock and is used
// at start-up only.
#include "libtwutil/tw_config.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libtwutil/tw_log.h"
#include "libtwutil/tw_platform.h"

// Builds one table of settings by loading sources in rising tier order: 0 built-in, 1 program
// directory, 2 home directory, 3 current directory, 4 profile. A later source overwrites the value
// and the tier of a key it repeats, so each key has one entry. The value getters load the table on
// first use, while the functions that report on tiers and entries give an empty answer until it is
// loaded. Texts handed out point into the table or the environment and must not be kept across a
// reload, a free or the adding of a key. Writing a key changes the table first and then the file
// of its tier.
struct tw_config_default {
    const char* key;
    const char* value;
};

// Only the rows this system reads; other programs sharing the library bring their own.
static const tw_config_default s_defaults[] = {
    {"LOG_LEVEL", "INFO"},
    {"ACTIVE_PROFILE", ""},
    {"STARTUP_DIR", ""},
    {nullptr, nullptr},
};

static const char* const s_sensitive_markers[] = {"KEY", "PASS", "SECRET", "TOKEN", "CREDENTIAL"};

constexpr char TW_CONFIG_FILE_NAME[] = "tarnwick-env.txt";
constexpr char TW_CONFIG_PROFILE_DIR[] = "tarnwick-env";
constexpr char TW_CONFIG_USER_DIR[] = ".durezu";
// Relative, so it is resolved at each use: after a change of directory, a reload or a write for
// tier 3 goes to the new place.
constexpr char TW_CONFIG_CWD_DIR[] = ".tarnwick";
constexpr size_t TW_CONFIG_LINE_SIZE = 1024;
// The length limits in tw_config_profile_list follow from this: 63 plus 4 for ".txt" is 67.
constexpr size_t TW_CONFIG_PROFILE_NAME_MAX = 63;

static tw_config_store g_cfg;
// Survives re-initialisation on purpose: a program that suppressed profiles keeps them off.
static uint8_t g_profile_suppressed = 0;
// 0: only the built-in rows count; no settings file, profile or environment variable is
// read. Set by the caller before tw_config_init; survives re-initialisation like the above.
static uint8_t g_config_outside_sources = 1;

// The row count is the baseline by which config_global_fallback sees whether a file has added
// keys.
static int32_t config_default_rows(void) {
    int32_t n = 0;
    while (s_defaults[n].key != nullptr) {
        n++;
    }
    return n;
}

// Exact, case-sensitive match. The pointer is good only until the next insertion, which may move
// the array.
static tw_config_entry* config_find(const char* key) {
    for (int32_t i = 0; i < g_cfg.count; i++) {
        if (strcmp(g_cfg.entries[i].key, key) == 0) {
            return &g_cfg.entries[i];
        }
    }
    return nullptr;
}

static int32_t config_set_entry_tier(const char* key, const char* value, uint32_t tier) {
    if (key == nullptr) {
        return -1;
    }
    tw_config_entry* e = config_find(key);
    // An existing key is overwritten in place and takes the new tier. This is what lets later
    // tiers win: LOG_LEVEL is INFO at tier 0, and a tier 3 file with LOG_LEVEL=WARN leaves WARN at
    // tier 3.
    if (e != nullptr) {
        (void)tw_str_copy(e->value, sizeof e->value, value);
        e->tier = tier;
        return 0;
    }
    if (g_cfg.count >= g_cfg.capacity) {
        int32_t cap = g_cfg.capacity == 0 ? TW_CONFIG_FIRST_CAPACITY : g_cfg.capacity * 2;
        void* grown = realloc(g_cfg.entries, sizeof(tw_config_entry) * static_cast<size_t>(cap));
        // The old array is still intact and still owned by the store here, because realloc frees
        // nothing when it fails.
        if (grown == nullptr) {
            return -1;
        }
        g_cfg.entries = static_cast<tw_config_entry*>(grown);
        // realloc leaves the added part undefined, so only the entries from the old capacity on
        // are cleared.
        memset(g_cfg.entries + g_cfg.capacity, 0,
               sizeof(tw_config_entry) * static_cast<size_t>(cap - g_cfg.capacity));
        g_cfg.capacity = cap;
    }
    e = &g_cfg.entries[g_cfg.count++];
    (void)tw_str_copy(e->key, sizeof e->key, key);
    (void)tw_str_copy(e->value, sizeof e->value, value);
    e->tier = tier;
    return 0;
}

int32_t tw_config_path(const char* dir, const char* name, char* buf, size_t size) {
    if (buf == nullptr || size == 0 || dir == nullptr || name == nullptr) {
        return -1;
    }
    if (tw_str_format(buf, size, "%s/%s", dir, name) != 0) {
        tw_log(TW_LOG_WARN, "config: path too long for %s/%s", dir, name);
        return -1;
    }
    return 0;
}

static int32_t config_can_open(const char* path) {
    FILE* f = tw_fopen(path, "r");
    if (f == nullptr) {
        return 0;
    }
    fclose(f);
    return 1;
}

// Reads one line as text mode would: CR LF reads as LF. A line longer than the buffer is
// given in pieces, each read as a line of its own. Gives 0 at end of file.
static int32_t config_read_line(FILE* f, char* buf, size_t size) {
    if (fgets(buf, static_cast<int>(size), f) == nullptr) {
        return 0;
    }
    size_t n = strlen(buf);
    // For "ab\r\n" the length is 4: index 2 becomes the line feed and index 3 the terminator,
    // giving "ab\n".
    if (n >= 2 && buf[n - 2] == '\r' && buf[n - 1] == '\n') {
        buf[n - 2] = '\n';
        buf[n - 1] = '\0';
    }
    return 1;
}

// A directory tree written into the log at DEBUG, so a start-up that finds no settings file
// shows where it looked.
constexpr int32_t TW_CONFIG_TREE_MAX_ENTRIES = 512;

struct config_tree_entry {
    char name[256];
    uint8_t is_dir;
};

// Directories before files, then names in byte order (a qsort comparator).
static int config_tree_cmp(const void* a, const void* b) {
    const config_tree_entry* x = static_cast<const config_tree_entry*>(a);
    const config_tree_entry* y = static_cast<const config_tree_entry*>(b);
    if (x->is_dir != y->is_dir) {
        return x->is_dir ? -1 : 1;
    }
    return strcmp(x->name, y->name);
}

static int32_t config_tree_skipped(const char* name, const char* skip) {
    if (skip == nullptr) {
        return 0;
    }
    size_t name_len = strlen(name);
    const char* p = skip;
    while (*p != '\0') {
        const char* comma = strchr(p, ',');
        size_t len = comma ? static_cast<size_t>(comma - p) : strlen(p);
        if (len > 0 && len == name_len && memcmp(p, name, len) == 0) {
            return 1;
        }
        if (comma == nullptr) {
            break;
        }
        p = comma + 1;
    }
    return 0;
}

static void config_tree_walk(const char* path, const char* prefix, int32_t depth, int32_t max_depth,
                             const char* skip) {
    if (max_depth > 0 && depth > max_depth) {
        return;
    }
    tw_dir* d = tw_dir_open(path);
    if (d == nullptr) {
        return;
    }
    config_tree_entry* entries = static_cast<config_tree_entry*>(
        malloc(sizeof(config_tree_entry) * TW_CONFIG_TREE_MAX_ENTRIES));
    if (entries == nullptr) {
        tw_dir_close(&d);
        return;
    }
    int32_t count = 0;
    tw_dir_entry e;
    while (count < TW_CONFIG_TREE_MAX_ENTRIES && tw_dir_next(d, 0, &e) == 1) {
        if (config_tree_skipped(e.name, skip)) {
            continue;
        }
        (void)tw_str_copy(entries[count].name, sizeof entries[count].name, e.name);
        entries[count].is_dir = e.is_dir;
        count++;
    }
    tw_dir_close(&d);
    qsort(entries, static_cast<size_t>(count), sizeof(config_tree_entry), config_tree_cmp);
    for (int32_t i = 0; i < count; i++) {
        int is_last = (i == count - 1);
        tw_log_ex(TW_LOG_DEBUG, __FILE__, __LINE__, "%s%s%s%s", prefix,
                  is_last ? "\xE2\x94\x94\xE2\x94\x80\xE2\x94\x80 "
                          : "\xE2\x94\x9C\xE2\x94\x80\xE2\x94\x80 ",
                  entries[i].name, entries[i].is_dir ? "/" : "");
        if (!entries[i].is_dir) {
            continue;
        }
        char sub[512];
        char sub_prefix[256];
        if (tw_str_format(sub, sizeof sub, "%s/%s", path, entries[i].name) != 0) {
            continue;
        }
        (void)tw_str_format(sub_prefix, sizeof sub_prefix, "%s%s", prefix,
                            is_last ? "    " : "\xE2\x94\x82   ");
        config_tree_walk(sub, sub_prefix, depth + 1, max_depth, skip);
    }
    free(entries);
}

// Writes the tree at path into the log at DEBUG (only when the level is DEBUG or TRACE).
// path null means the working directory; max_depth <= 0 means no limit; skip is a
// comma-separated list of names to leave out, or null.
static void config_debug_tree(const char* path, int32_t max_depth, const char* skip) {
    if (tw_log_get_level() <= TW_LOG_INFO) {
        return;
    }
    char cwd[512];
    if (path == nullptr) {
        if (tw_path_absolute(".", cwd, sizeof cwd) != 0) {
            return;
        }
        path = cwd;
    }
    const char* last = strrchr(path, '/');
    tw_log_ex(TW_LOG_DEBUG, __FILE__, __LINE__, "%s/", (last && last[1]) ? last + 1 : path);
    config_tree_walk(path, "", 1, max_depth, skip);
}

static void config_dump_parent(const char* path) {
    if (path[0] == '/') {
        return;
    }
    // The folder above the one the file would be in.
    char dir[1024];
    char parent[1024];
    (void)tw_path_parent(path, dir, sizeof dir);
    (void)tw_path_parent(dir, parent, sizeof parent);
    char abs_path[4096];
    if (tw_path_absolute(parent, abs_path, sizeof abs_path) == 0) {
        TW_LOG_DEBUG_LINE("config: parent folder: %s", abs_path);
        config_debug_tree(abs_path, 2, nullptr);
    } else {
        config_debug_tree(parent, 2, nullptr);
    }
}

static void config_load_file(const char* path, uint32_t tier) {
    TW_LOG_DEBUG_LINE("config: trying to load: %s", path);
    FILE* f = tw_fopen(path, "r");
    if (f == nullptr) {
        TW_LOG_DEBUG_LINE("config: fopen FAILED: %s", path);
        config_dump_parent(path);
        return;
    }
    TW_LOG_DEBUG_LINE("config: loading %s", path);
    char line[TW_CONFIG_LINE_SIZE];
    while (config_read_line(f, line, sizeof line)) {
        if (line[0] == '\n' || line[0] == '\r' || line[0] == '#') {
            continue;
        }
        line[strcspn(line, "\r\n")] = '\0';
        char* eq = strchr(line, '=');
        if (eq == nullptr) {
            continue;
        }
        *eq = '\0';
        char* key = line;
        while (*key == ' ' || *key == '\t') {
            key++;
        }
        if (*key == '\0') {
            continue;
        }
        (void)config_set_entry_tier(key, eq + 1, tier);
    }
    fclose(f);
}

static void config_load_tier(int32_t tier, const char* path) {
    (void)tw_str_copy(g_cfg.tier_path[tier], sizeof g_cfg.tier_path[tier], path);
    // Path and existence are recorded even when the file is missing, so that
    // tw_config_write_key_to can create it later.
    g_cfg.tier_exists[tier] = static_cast<uint8_t>(config_can_open(path));
    config_load_file(path, static_cast<uint32_t>(tier));
}

// The home directory for the user tier: USERPROFILE, or HOME when USERPROFILE is unset.
static const char* config_home(void) {
    const char* home = getenv("USERPROFILE");
    if (home == nullptr) {
        home = getenv("HOME");
    }
    // An empty USERPROFILE gives null without a look at HOME, and the user tier is then left out.
    return (home != nullptr && home[0] != '\0') ? home : nullptr;
}

static void config_global_fallback(void) {
    static const char* const s_dirs[] = {"/usr/local/bin", "/usr/bin"};
    // Runs right after tier 1 and before the other files, so a count above the built-in rows can
    // only come from the tier 1 file. With three built-in rows, a fourth entry ends the search.
    if (strcmp(g_cfg.exe_dir, ".") != 0 || g_cfg.count > config_default_rows()) {
        return;
    }
    for (const char* dir : s_dirs) {
        char path[1024];
        if (tw_config_path(dir, TW_CONFIG_FILE_NAME, path, sizeof path) != 0 ||
            !config_can_open(path)) {
            continue;
        }
        tw_log(TW_LOG_WARN, "config: exe_dir=\".\", using fallback: %s", dir);
        (void)tw_str_copy(g_cfg.exe_dir, sizeof g_cfg.exe_dir, dir);
        config_load_tier(1, path);
        return;
    }
}

static void config_load_profile(void) {
    if (g_profile_suppressed) {
        return;
    }
    // The environment comes first, then the table. The files of tiers 1 to 3 must be loaded by
    // now, since any of them may name the profile.
    const char* name = getenv("ACTIVE_PROFILE");
    if (name == nullptr || name[0] == '\0') {
        tw_config_entry* e = config_find("ACTIVE_PROFILE");
        name = e ? e->value : nullptr;
    }
    if (name == nullptr || name[0] == '\0') {
        return;
    }
    char path[1024];
    // The name may point into the entry array, which loading the profile can move or overwrite, so
    // a copy is used from here on.
    char name_copy[512];
    (void)tw_str_copy(name_copy, sizeof name_copy, name);
    if (tw_config_profile_resolve(name_copy, path, sizeof path) < 0) {
        tw_log(TW_LOG_WARN, "config: ACTIVE_PROFILE='%s' not found in any tarnwick-env/ dir",
               name_copy);
        return;
    }
    (void)tw_str_copy(g_cfg.active_profile, sizeof g_cfg.active_profile, name_copy);
    config_load_tier(4, path);
    tw_log(TW_LOG_INFO, "config: profile '%s' active (%s)", g_cfg.active_profile, path);
}

int32_t tw_config_init(const char* dir) {
    char chosen[512];
    if (dir == nullptr && !g_config_outside_sources) {
        (void)tw_str_copy(chosen, sizeof chosen, ".");
    } else if (dir == nullptr) {
        const char* override_dir = getenv("TW_EXE_DIR");
        if (override_dir != nullptr && override_dir[0] != '\0') {
            (void)tw_str_copy(chosen, sizeof chosen, override_dir);
            tw_log(TW_LOG_INFO, "config: using TW_EXE_DIR override: %s", chosen);
        } else if (tw_get_exe_dir(chosen, sizeof chosen) != 0) {
            (void)tw_str_copy(chosen, sizeof chosen, ".");
        }
    } else {
        (void)tw_str_copy(chosen, sizeof chosen, dir);
    }
    free(g_cfg.entries);
    memset(&g_cfg, 0, sizeof g_cfg);
    (void)tw_str_copy(g_cfg.exe_dir, sizeof g_cfg.exe_dir, chosen);
    (void)tw_str_copy(g_cfg.tier_path[0], sizeof g_cfg.tier_path[0], "(built-in)");
    g_cfg.tier_exists[0] = 1;
    for (int32_t i = 0; s_defaults[i].key != nullptr; i++) {
        if (config_set_entry_tier(s_defaults[i].key, s_defaults[i].value, 0) != 0) {
            return -1;
        }
    }
    TW_LOG_DEBUG_LINE("config: defaults loaded, count=%d cap=%d", g_cfg.count, g_cfg.capacity);
    if (!g_config_outside_sources) {
        g_cfg.initialized = 1;
        tw_log(TW_LOG_INFO, "config: settings files and environment not read (built-in only)");
        return 0;
    }
    char path[1024];
    if (tw_config_path(g_cfg.exe_dir, TW_CONFIG_FILE_NAME, path, sizeof path) == 0) {
        config_load_tier(1, path);
    }
    config_global_fallback();
    const char* home = config_home();
    if (home != nullptr && tw_str_format(path, sizeof path, "%s/%s/%s", home, TW_CONFIG_USER_DIR,
                                         TW_CONFIG_FILE_NAME) == 0) {
        config_load_tier(2, path);
    }
    if (tw_str_format(path, sizeof path, "%s/%s", TW_CONFIG_CWD_DIR, TW_CONFIG_FILE_NAME) == 0) {
        config_load_tier(3, path);
    }
    (void)tw_str_copy(g_cfg.tier_path[4], sizeof g_cfg.tier_path[4], "(no profile)");
    config_load_profile();
    g_cfg.initialized = 1;
    tw_log(TW_LOG_INFO, "config: initialized with %d entries from %s", g_cfg.count, g_cfg.exe_dir);
    return 0;
}

static void config_ensure_init(void) {
    if (!g_cfg.initialized) {
        (void)tw_config_init(nullptr);
    }
}

const char* tw_config_get(const char* key) {
    if (key == nullptr) {
        return nullptr;
    }
    config_ensure_init();
    const char* env = g_config_outside_sources ? getenv(key) : nullptr;
    if (env != nullptr && env[0] != '\0') {
        return env;
    }
    tw_config_entry* e = config_find(key);
    return e ? e->value : nullptr;
}

int32_t tw_config_get_int(const char* key, int32_t def) {
    const char* v = tw_config_get(key);
    if (v == nullptr || v[0] == '\0') {
        return def;
    }
    int32_t digits = 0;
    int32_t n = tw_parse_int32_clamp(v, &digits);
    // The digit count tells a real 0 from text without a number, which gives the default.
    return digits > 0 ? n : def;
}

int32_t tw_config_get_bool(const char* key, int32_t def) {
    const char* v = tw_config_get(key);
    if (v == nullptr) {
        return def;
    }
    // The first character decides for Y, N, 1 and 0, so "yes" and "10" are true. The words true,
    // false, on and off must match one of the listed spellings: "True" gives the default.
    if (v[0] == 'Y' || v[0] == 'y' || v[0] == '1') {
        return 1;
    }
    if (strcmp(v, "true") == 0 || strcmp(v, "on") == 0 || strcmp(v, "TRUE") == 0) {
        return 1;
    }
    if (v[0] == '0' || v[0] == 'N' || v[0] == 'n') {
        return 0;
    }
    if (strcmp(v, "false") == 0 || strcmp(v, "off") == 0 || strcmp(v, "FALSE") == 0) {
        return 0;
    }
    return def;
}

int32_t tw_config_set(const char* key, const char* value) {
    if (key == nullptr) {
        return -1;
    }
    config_ensure_init();
    // An existing entry keeps its tier, so a value from the tier 2 file still reports tier 2 after
    // a change; a new key is filed under tier 0. A non-empty environment variable of the same name
    // still wins in tw_config_get.
    tw_config_entry* e = config_find(key);
    if (e != nullptr) {
        (void)tw_str_copy(e->value, sizeof e->value, value);
        return 0;
    }
    return config_set_entry_tier(key, value, 0);
}

int32_t tw_config_is_sensitive(const char* key) {
    if (key == nullptr || key[0] == '\0') {
        return 0;
    }
    size_t key_len = strlen(key);
    for (const char* marker : s_sensitive_markers) {
        size_t m = strlen(marker);
        // A marker counts anywhere in the key, so MONKEY_ID matches KEY at index 3. Adding on the
        // left avoids an unsigned wrap for keys shorter than the marker: for "ID", 0 + 3 <= 2 is
        // false and nothing is compared.
        for (size_t i = 0; i + m <= key_len; i++) {
            if (tw_ascii_ncasecmp(key + i, marker, m) == 0) {
                return 1;
            }
        }
    }
    return 0;
}

int32_t tw_config_reload(void) {
    if (!g_cfg.initialized) {
        return tw_config_init(nullptr);
    }
    // Passing the current directory on keeps a fallback or an override in force; TW_EXE_DIR is not
    // consulted again.
    char dir[512];
    (void)tw_str_copy(dir, sizeof dir, g_cfg.exe_dir);
    return tw_config_init(dir);
}

int32_t tw_config_free(void) {
    free(g_cfg.entries);
    // This also clears the initialized mark, so the next getter loads everything afresh. The
    // profile suppression lives outside the store and stays.
    memset(&g_cfg, 0, sizeof g_cfg);
    return 0;
}

static int32_t config_profile_name_valid(const char* name, size_t len) {
    if (len < 1 || len > TW_CONFIG_PROFILE_NAME_MAX) {
        return 0;
    }
    for (size_t i = 0; i < len; i++) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        // Without separators the name stays a single path component below the profile directory.
        // Single dots are allowed: "prod.eu" passes and "a..b" does not.
        if (c <= ' ' || c >= 127 || c == '/' || c == ':' || c == '\\') {
            return 0;
        }
        // Bounded by len and not by the terminator, because tw_config_profile_list passes file
        // names with ".txt" still attached.
        if (c == '.' && i + 1 < len && name[i + 1] == '.') {
            return 0;
        }
    }
    return 1;
}

// The profile directory of tier 1 to 3 into buf; -1 when that tier has none.
static int32_t config_profile_dir(int32_t tier, char* buf, size_t size) {
    if (tier == 1) {
        // Empty as long as neither tw_config_init nor an override has set it.
        if (g_cfg.exe_dir[0] == '\0') {
            return -1;
        }
        return tw_str_format(buf, size, "%s/%s", g_cfg.exe_dir, TW_CONFIG_PROFILE_DIR);
    }
    if (tier == 2) {
        const char* home = config_home();
        if (home == nullptr) {
            return -1;
        }
        return tw_str_format(buf, size, "%s/%s/%s", home, TW_CONFIG_USER_DIR,
                             TW_CONFIG_PROFILE_DIR);
    }
    return tw_str_format(buf, size, "%s/%s", TW_CONFIG_CWD_DIR, TW_CONFIG_PROFILE_DIR);
}

int32_t tw_config_profile_resolve(const char* name, char* buf, size_t size) {
    if (name == nullptr || buf == nullptr || size == 0 ||
        !config_profile_name_valid(name, strlen(name))) {
        return -1;
    }
    // The highest tier wins and the search stops there, so profiles of the same name are not
    // merged. With prod.txt in both the current and the program tier the result is 3; its contents
    // are still loaded as tier 4.
    for (int32_t tier = 3; tier >= 1; tier--) {
        char dir[1024];
        char path[1024];
        if (config_profile_dir(tier, dir, sizeof dir) != 0 ||
            tw_str_format(path, sizeof path, "%s/%s.txt", dir, name) != 0) {
            continue;
        }
        if (config_can_open(path)) {
            (void)tw_str_copy(buf, size, path);
            return tier;
        }
    }
    return -1;
}

int32_t tw_config_count(void) {
    return g_cfg.initialized ? g_cfg.count : 0;
}

int32_t tw_config_foreach(tw_config_visit_fn fn, void* user) {
    if (!g_cfg.initialized || fn == nullptr) {
        return 0;
    }
    for (int32_t i = 0; i < g_cfg.count; i++) {
        // Entries come in order of insertion, and values are passed unmasked; a caller that prints
        // them can ask tw_config_is_sensitive.
        fn(g_cfg.entries[i].key, g_cfg.entries[i].value, user);
    }
    return g_cfg.count;
}

int32_t tw_config_foreach_tier(int32_t tier, tw_config_visit_tier_fn fn, void* user) {
    if (!g_cfg.initialized || fn == nullptr) {
        return 0;
    }
    int32_t calls = 0;
    for (int32_t i = 0; i < g_cfg.count; i++) {
        const tw_config_entry* e = &g_cfg.entries[i];
        // A negative tier selects all entries.
        if (tier < 0 || e->tier == static_cast<uint32_t>(tier)) {
            fn(e->key, e->value, e->tier, user);
            calls++;
        }
    }
    return calls;
}

int32_t tw_config_get_tier(const char* key) {
    if (!g_cfg.initialized || key == nullptr) {
        return -1;
    }
    // Tells the tier of the stored entry, even when an environment variable currently hides its
    // value.
    tw_config_entry* e = config_find(key);
    return e ? static_cast<int32_t>(e->tier) : -1;
}

const char* tw_config_get_tier_path(uint32_t tier) {
    // Tiers 0 and 4 may give the labels "(built-in)" and "(no profile)" instead of a file path.
    if (!g_cfg.initialized || tier >= TW_CONFIG_TIERS || g_cfg.tier_path[tier][0] == '\0') {
        return nullptr;
    }
    return g_cfg.tier_path[tier];
}

int32_t tw_config_tier_exists(uint32_t tier) {
    if (!g_cfg.initialized || tier >= TW_CONFIG_TIERS) {
        return 0;
    }
    // The state seen when the tier was loaded; a file created since does not change it.
    return g_cfg.tier_exists[tier];
}

const char* tw_config_get_exe_dir(void) {
    return g_cfg.initialized ? g_cfg.exe_dir : nullptr;
}

void tw_config_override_exe_dir(const char* dir) {
    if (dir != nullptr && dir[0] != '\0') {
        (void)tw_str_copy(g_cfg.exe_dir, sizeof g_cfg.exe_dir, dir);
    }
}

int32_t tw_config_read(const char* path, const char* key, char* buf, size_t size) {
    if (path == nullptr || key == nullptr || buf == nullptr || size == 0) {
        return -1;
    }
    FILE* f = tw_fopen(path, "r");
    if (f == nullptr) {
        TW_LOG_DEBUG_LINE("config: cannot open %s", path);
        return -1;
    }
    size_t key_len = strlen(key);
    char line[TW_CONFIG_LINE_SIZE];
    int32_t rc = -2;
    while (config_read_line(f, line, sizeof line)) {
        if (line[0] == '\n' || line[0] == '\r' || line[0] == '#') {
            continue;
        }
        line[strcspn(line, "\r\n")] = '\0';
        if (strncmp(line, key, key_len) == 0 && line[key_len] == '=') {
            (void)tw_str_copy(buf, size, line + key_len + 1);
            TW_LOG_TRACE_LINE("config: %s=%s (from %s)", key,
                              tw_config_is_sensitive(key) ? "****" : buf, path);
            rc = 0;
            break;
        }
    }
    fclose(f);
    if (rc == -2) {
        TW_LOG_TRACE_LINE("config: key '%s' not found in %s", key, path);
    }
    return rc;
}

const char* tw_config_profile_active(void) {
    return (g_cfg.initialized && g_cfg.active_profile[0] != '\0') ? g_cfg.active_profile : nullptr;
}

void tw_config_profile_suppress(uint8_t flag) {
    // Takes effect at the next load; a profile already merged stays in the table.
    g_profile_suppressed = flag ? 1 : 0;
}

static void config_profile_add(tw_config_profile* out, int32_t cap, int32_t* count,
                               const char* name, int32_t tier) {
    for (int32_t i = 0; i < *count; i++) {
        if (strcmp(out[i].name, name) == 0) {
            // Keeps the highest tier for a name, the same one tw_config_profile_resolve would
            // pick. This works even when the list is full, where only new names are dropped.
            if (tier > out[i].tier) {
                out[i].tier = tier;
            }
            return;
        }
    }
    if (*count < cap) {
        (void)tw_str_copy(out[*count].name, sizeof out[*count].name, name);
        out[*count].tier = tier;
        (*count)++;
    }
}

static int config_profile_cmp(const void* a, const void* b) {
    return strcmp(static_cast<const tw_config_profile*>(a)->name,
                  static_cast<const tw_config_profile*>(b)->name);
}

int32_t tw_config_profile_list(tw_config_profile* out, int32_t cap) {
    if (out == nullptr || cap < 1) {
        return 0;
    }
    config_ensure_init();
    int32_t count = 0;
    for (int32_t tier = 1; tier <= 3; tier++) {
        char dir[1024];
        if (config_profile_dir(tier, dir, sizeof dir) != 0) {
            continue;
        }
        tw_dir* d = tw_dir_open(dir);
        tw_dir_entry e;
        while (d != nullptr && tw_dir_next(d, 0, &e) == 1) {
            size_t len = strlen(e.name);
            // The shortest name is one character plus ".txt", hence 5. "prod.txt" has length 8 and
            // is cut to "prod" below.
            if (e.is_dir || len < 5 || len > 67 || strcmp(e.name + len - 4, ".txt") != 0 ||
                !config_profile_name_valid(e.name, len - 4)) {
                continue;
            }
            e.name[len - 4] = '\0';
            config_profile_add(out, cap, &count, e.name, tier);
        }
        tw_dir_close(&d);
    }
    qsort(out, static_cast<size_t>(count), sizeof *out, config_profile_cmp);
    return count;
}

int32_t tw_config_apply_startup_dir(void) {
    const char* v = tw_config_get("STARTUP_DIR");
    if (v == nullptr || v[0] == '\0') {
        return -1;
    }
    char dir[1024];
    if (v[0] == '~' && (v[1] == '\0' || v[1] == '/' || v[1] == '\\')) {
        const char* home = getenv("HOME");
        if (home == nullptr) {
            home = getenv("USERPROFILE");
        }
        if (home != nullptr) {
            (void)tw_str_format(dir, sizeof dir, "%s%s", home, v + 1);
        } else {
            (void)tw_str_copy(dir, sizeof dir, v);
        }
    } else {
        (void)tw_str_copy(dir, sizeof dir, v);
    }
    size_t n = strlen(dir);
    while (n > 0 && (dir[n - 1] == ' ' || dir[n - 1] == '\t')) {
        dir[--n] = '\0';
    }
    if (n == 0) {
        return -1;
    }
    if (!tw_is_dir(dir)) {
        tw_log(TW_LOG_INFO, "config: STARTUP_DIR '%s' not a directory - skipped", dir);
        return -1;
    }
    char want[4096];
    char have[4096];
    if (tw_path_absolute(dir, want, sizeof want) == 0 &&
        tw_path_absolute(".", have, sizeof have) == 0 && strcmp(want, have) == 0) {
        TW_LOG_DEBUG_LINE("config: STARTUP_DIR already current (%s)", want);
        return -1;
    }
    if (tw_chdir(dir) != 0) {
        char err[128];
        tw_log(TW_LOG_INFO, "config: STARTUP_DIR chdir to '%s' failed: %s - skipped", dir,
               tw_last_error_text(err, sizeof err));
        return -1;
    }
    tw_log(TW_LOG_INFO, "config: STARTUP_DIR applied: %s", dir);
    return 0;
}

// Rewrites one settings file, replacing the first uncommented line for key or appending.
static int32_t config_rewrite_file(const char* path, const char* key, const char* value) {
    char tmp[1100];
    if (tw_str_format(tmp, sizeof tmp, "%s.tmp", path) != 0) {
        return -1;
    }
    FILE* in = tw_fopen(path, "r");
    FILE* out = tw_fopen(tmp, "w");
    if (out == nullptr) {
        if (in != nullptr) {
            fclose(in);
        }
        return -1;
    }
    size_t key_len = strlen(key);
    int replaced = 0;
    char line[TW_CONFIG_LINE_SIZE];
    while (in != nullptr && fgets(line, sizeof line, in) != nullptr) {
        if (!replaced && line[0] != '#' && strncmp(line, key, key_len) == 0 &&
            line[key_len] == '=') {
            fprintf(out, "%s=%s\n", key, value ? value : "");
            replaced = 1;
            continue;
        }
        fputs(line, out);
    }
    if (!replaced) {
        fprintf(out, "%s=%s\n", key, value ? value : "");
    }
    if (in != nullptr) {
        fclose(in);
    }
    int failed = (fflush(out) != 0);
    failed |= (fclose(out) != 0);
    if (failed || tw_rename_replace(tmp, path) != 0) {
        (void)tw_unlink(tmp);
        return -1;
    }
    TW_LOG_DEBUG_LINE("config: wrote %s=%s to %s", key,
                      tw_config_is_sensitive(key) ? "****" : (value ? value : ""), path);
    return 0;
}

int32_t tw_config_write_key_to(int32_t which, const char* key, const char* value) {
    if (key == nullptr || which < 0 || which > 2) {
        return -1;
    }
    // The table is changed first, which also makes sure the tier paths are loaded. If the file
    // write fails afterwards, the result is -1 but the new value stays in memory.
    if (tw_config_set(key, value) != 0) {
        return -1;
    }
    // which 0, 1 and 2 stand for tiers 1, 2 and 3; the built-in rows and the profile cannot be
    // written through here.
    int32_t tier = which + 1;
    const char* path = g_cfg.tier_path[tier];
    if (path[0] == '\0') {
        return -1;
    }
    return config_rewrite_file(path, key, value);
}

int32_t tw_config_write_key(const char* key, const char* value) {
    return tw_config_write_key_to(0, key, value);
}

void tw_config_set_outside_sources(uint8_t on) {
    g_config_outside_sources = on ? 1 : 0;
}

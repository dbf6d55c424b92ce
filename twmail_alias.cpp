// Recipient aliases: the aliases file ("source: target" lines, '#' comments), exact aliases
// and per-domain catch-alls ("@domain: target"), resolved in one step. Sources and targets
// are kept lower-cased. Owns the table; the accounts table it consults is borrowed. A reload
// reads the file into a scratch table and swaps the entries in under the table's lock.
#include "twmail_alias.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libtwutil/tw_log.h"
#include "libtwutil/tw_mailfmt.h"
#include "libtwutil/tw_platform.h"
#include "twmail_auth.h"

// One parsed line of the aliases file. Both strings are cut to the field size, and lookups compare
// them with strcmp, so a key must be lower-cased and cut the same way to match. The source of a
// catch-all keeps its '@', as in "@example.org".
struct twmail_alias_entry {
    char source[TWMAIL_ALIAS_ADDR_SIZE]; // lower-cased
    char target[TWMAIL_ALIAS_ADDR_SIZE]; // lower-cased
    uint8_t catch_all;                   // source is "@domain"
};

struct twmail_alias {
    twmail_alias_entry entries[TWMAIL_ALIAS_MAX_ENTRIES]; // in file order
    int32_t count;
    char path[TWMAIL_ALIAS_PATH_SIZE];
    uint8_t ready;
    // While this is null, a catch-all applies to every address in its domain, including those that
    // have a mailbox.
    const twmail_auth* auth; // not owned; null until set
    pthread_rwlock_t lock;   // guards entries and count once the services use the table
};

static bool alias_is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Narrows the half-open range [*p, *end) from both sides without writing to the text. An all-blank
// range ends with *p == *end, which callers test for emptiness.
static void alias_trim(const char** p, const char** end) {
    while (*p < *end && alias_is_blank(**p)) {
        (*p)++;
    }
    while (*end > *p && alias_is_blank((*end)[-1])) {
        (*end)--;
    }
}

// Copies [p, end) cut to the field and lower-cased.
static void alias_copy_lower(char* dst, size_t dst_size, const char* p, const char* end) {
    (void)tw_str_copy_n(dst, dst_size, p, static_cast<size_t>(end - p));
    for (char* c = dst; *c != '\0'; c++) {
        *c = tw_ascii_lower(*c);
    }
}

// Handles one line of the aliases file. 0 go on, 1 the table is full and reading stops.
static int32_t alias_parse_line(twmail_alias* a, char* line) {
    line[strcspn(line, "\r\n")] = '\0';
    const char* p = line;
    const char* end = line + strlen(line);
    alias_trim(&p, &end);
    // The test runs after trimming, so an indented '#' also starts a comment. A '#' later in the
    // line is ordinary text: "a: b # c" gives the target "b # c".
    if (p == end || *p == '#') {
        return 0;
    }
    // The first colon splits the line; later ones stay in the target.
    const char* colon = static_cast<const char*>(memchr(p, ':', static_cast<size_t>(end - p)));
    if (colon == nullptr) {
        tw_log(TW_LOG_WARN, "[alias] invalid line (no ':'): %.*s", static_cast<int>(end - p), p);
        return 0;
    }
    const char* src = p;
    const char* src_end = colon;
    const char* dst = colon + 1;
    const char* dst_end = end;
    alias_trim(&src, &src_end);
    alias_trim(&dst, &dst_end);
    if (src == src_end || dst == dst_end) {
        tw_log(TW_LOG_WARN, "[alias] empty source or dest in aliases");
        return 0;
    }
    // Checked only once a line has proved to be a valid entry, so comments and blank lines after
    // the last free slot neither stop reading nor raise the warning.
    if (a->count >= TWMAIL_ALIAS_MAX_ENTRIES) {
        tw_log(TW_LOG_WARN, "[alias] max entries (%d) reached, ignoring rest",
               TWMAIL_ALIAS_MAX_ENTRIES);
        return 1;
    }
    twmail_alias_entry* e = &a->entries[a->count];
    alias_copy_lower(e->source, sizeof e->source, src, src_end);
    alias_copy_lower(e->target, sizeof e->target, dst, dst_end);
    e->catch_all = e->source[0] == '@' ? 1 : 0;
    a->count++;
    TW_LOG_DEBUG_LINE("[alias] loaded: %s → %s%s", e->source, e->target,
                      e->catch_all ? " (catch-all)" : "");
    return 0;
}

// Fails when the file cannot be opened, but an empty file gives a working table with no entries.
// The caller gets the pointer only after loading has succeeded, so no other thread can see the
// table while it fills.
int32_t twmail_alias_init(twmail_alias** alias, const char* path) {
    if (alias == nullptr || path == nullptr) {
        return -1;
    }
    twmail_alias* a = static_cast<twmail_alias*>(calloc(1, sizeof *a));
    if (a == nullptr) {
        tw_log(TW_LOG_ERROR, "[alias] out of memory");
        return -1;
    }
    (void)tw_str_copy(a->path, sizeof a->path, path);
    pthread_rwlock_init(&a->lock, nullptr);
    if (twmail_alias_load(a) != 0) {
        pthread_rwlock_destroy(&a->lock);
        free(a);
        *alias = nullptr;
        return -1;
    }
    a->ready = 1;
    *alias = a;
    return 0;
}

// Clears the caller's pointer, so a second call does nothing. No thread may still hold or wait for
// the lock here, since it is destroyed.
void twmail_alias_free(twmail_alias** alias) {
    if (alias == nullptr || *alias == nullptr) {
        return;
    }
    pthread_rwlock_destroy(&(*alias)->lock);
    free(*alias);
    *alias = nullptr;
}

// Takes no lock itself: init calls it before handing the table out, and reload calls it on a
// private copy.
int32_t twmail_alias_load(twmail_alias* alias) {
    if (alias == nullptr || alias->path[0] == '\0') {
        return -1;
    }
    FILE* f = tw_fopen(alias->path, "r");
    if (f == nullptr) {
        tw_log(TW_LOG_ERROR, "[alias] cannot open aliases file: %s", alias->path);
        return -1;
    }
    // Reset only after the file has opened, so a failed open leaves the existing entries in place.
    alias->count = 0;
    char line[TWMAIL_ALIAS_LINE_SIZE];
    // A line longer than the buffer arrives in pieces, each taken as a line of its own.
    while (fgets(line, sizeof line, f) != nullptr) {
        if (alias_parse_line(alias, line) != 0) {
            break;
        }
    }
    fclose(f);
    tw_log(TW_LOG_INFO, "[alias] loaded %d entries from %s", alias->count, alias->path);
    return 0;
}

int32_t twmail_alias_reload(twmail_alias* alias) {
    if (alias == nullptr || alias->path[0] == '\0') {
        return -1;
    }
    // The scratch table lives on the heap and is used only by this call. Its lock is never
    // initialised, which is why it is freed below without being destroyed.
    twmail_alias* fresh = static_cast<twmail_alias*>(calloc(1, sizeof *fresh));
    if (fresh == nullptr) {
        tw_log(TW_LOG_ERROR, "[alias] out of memory");
        return -1;
    }
    (void)tw_str_copy(fresh->path, sizeof fresh->path, alias->path);
    int32_t rc = twmail_alias_load(fresh);
    if (rc == 0) {
        // The file has already been read, so lookups that take the lock wait only for the memory
        // copy. On a failed load this block is skipped and the old entries keep serving.
        pthread_rwlock_wrlock(&alias->lock);
        memcpy(alias->entries, fresh->entries, sizeof alias->entries);
        alias->count = fresh->count;
        pthread_rwlock_unlock(&alias->lock);
    }
    free(fresh);
    return rc;
}

void twmail_alias_set_auth(twmail_alias* alias, const twmail_auth* auth) {
    if (alias == nullptr) {
        return;
    }
    alias->auth = auth;
    TW_LOG_DEBUG_LINE("[alias] auth context %s for catch-all user check",
                      auth != nullptr ? "set" : "cleared");
}

uint8_t twmail_alias_is_ready(const twmail_alias* alias) {
    return (alias != nullptr && alias->ready) ? 1 : 0;
}

// The first entry of the given kind whose source equals key, or null.
static const twmail_alias_entry* alias_find(const twmail_alias* a, const char* key,
                                            uint8_t catch_all) {
    // Linear scan in file order, so when a source appears twice the earlier line wins.
    for (int32_t i = 0; i < a->count; i++) {
        const twmail_alias_entry* e = &a->entries[i];
        if (e->catch_all == catch_all && strcmp(e->source, key) == 0) {
            return e;
        }
    }
    return nullptr;
}

// Starts by copying address to out, so each later return without a match leaves the address as
// given. A target is not looked up again: with "a: b" and "b: c", a resolves to b.
void twmail_alias_resolve(const twmail_alias* alias, const char* address, char* out,
                          size_t out_size) {
    if (out == nullptr || address == nullptr || out_size == 0) {
        return;
    }
    (void)tw_str_copy(out, out_size, address);
    if (!twmail_alias_is_ready(alias)) {
        return;
    }
    char key[TWMAIL_ALIAS_ADDR_SIZE];
    alias_copy_lower(key, sizeof key, address, address + strlen(address));
    char shown[TW_LOG_PEER_TEXT_SIZE];
    (void)tw_log_clean(shown, sizeof shown, address, strlen(address));
    const char* at = tw_mailaddr_at(key, strlen(key));
    // The targets are copied out under the lock; the user check below may ask the host.
    char exact[TWMAIL_ALIAS_ADDR_SIZE];
    char catch_all[TWMAIL_ALIAS_ADDR_SIZE];
    // An empty string means no match; the parser refuses empty targets.
    exact[0] = catch_all[0] = '\0';
    // Taking the lock modifies it, hence the cast on a table that is otherwise only read.
    twmail_alias* a = const_cast<twmail_alias*>(alias);
    pthread_rwlock_rdlock(&a->lock);
    // An exact alias goes before the domain's catch-all, and it applies even when the user has a
    // mailbox, because the account check comes later and only for catch-alls.
    const twmail_alias_entry* e = alias_find(alias, key, 0);
    if (e != nullptr) {
        (void)tw_str_copy(exact, sizeof exact, e->target);
    } else if (at != nullptr && (e = alias_find(alias, at, 1)) != nullptr) {
        (void)tw_str_copy(catch_all, sizeof catch_all, e->target);
    }
    pthread_rwlock_unlock(&a->lock);
    if (exact[0] != '\0') {
        (void)tw_str_copy(out, out_size, exact);
        tw_log(TW_LOG_INFO, "[alias] resolved: %s → %s", shown, out);
        return;
    }
    if (catch_all[0] == '\0') {
        return;
    }
    char local[TWMAIL_ALIAS_ADDR_SIZE];
    (void)tw_mailaddr_local(key, local, sizeof local);
    if (alias->auth != nullptr && twmail_auth_user_exists(alias->auth, local)) {
        TW_LOG_DEBUG_LINE("[alias] catch-all skipped for %s (user has mailbox)", shown);
        return;
    }
    (void)tw_str_copy(out, out_size, catch_all);
    tw_log(TW_LOG_INFO, "[alias] catch-all resolved: %s → %s", shown, out);
}

// Ignores catch-alls and accounts. Returns 1 with the target in out, or 0 with out untouched,
// unlike resolve, which fills out with the address first.
int32_t twmail_alias_exact(const twmail_alias* alias, const char* address, char* out,
                           size_t out_size) {
    if (!twmail_alias_is_ready(alias) || address == nullptr || out == nullptr || out_size == 0) {
        return 0;
    }
    char key[TWMAIL_ALIAS_ADDR_SIZE];
    alias_copy_lower(key, sizeof key, address, address + strlen(address));
    const twmail_alias_entry* e = alias_find(alias, key, 0);
    if (e == nullptr) {
        return 0;
    }
    (void)tw_str_copy(out, out_size, e->target);
    return 1;
}

int32_t twmail_alias_count(const twmail_alias* alias) {
    if (alias == nullptr) {
        return 0;
    }
    twmail_alias* a = const_cast<twmail_alias*>(alias);
    pthread_rwlock_rdlock(&a->lock);
    int32_t n = a->count;
    pthread_rwlock_unlock(&a->lock);
    return n;
}

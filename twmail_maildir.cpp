// Mail store. Safety rests on the file system alone: a message is written completely in
// tmp, flushed, and made visible by one rename that never replaces anything; flag changes
// and folder renames are single renames too. Names are unique per host through the time,
// the process id and one atomic counter, so deliveries from several threads never meet.
#include "twmail_maildir.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "libtwutil/tw_log.h"
#include "libtwutil/tw_platform.h"
#include "libtwutil/tw_sys.h"
#include "twmail_filter.h"

// A fresh name can meet a leftover file in tmp only after a crash and a reused process id
// in the same second; a few fresh names settle it.
constexpr int32_t TWMAIL_MAILDIR_NAME_ATTEMPTS_MAX = 4;
constexpr size_t TWMAIL_MAILDIR_ERROR_TEXT_SIZE = 128;
constexpr uint32_t TWMAIL_MAILDIR_HASH_SEED = 5381;
constexpr uint32_t TWMAIL_MAILDIR_HASH_LOW31 = 0x7FFFFFFFu;

// Flag letters in the order they are written, with their bits.
struct maildir_flag_letter {
    char letter;
    uint32_t bit;
};
static const maildir_flag_letter s_flag_letters[] = {
    {'D', TWMAIL_FLAG_DRAFT}, {'F', TWMAIL_FLAG_FLAGGED}, {'R', TWMAIL_FLAG_ANSWERED},
    {'S', TWMAIL_FLAG_SEEN},  {'T', TWMAIL_FLAG_DELETED},
};

// Characters that must not appear in a folder name: path separators, line ends and the
// shell's special characters (folder names reach paths and log lines).
static const char s_folder_unsafe[] = "\n\r\"$'()/;\\`{|}";
// The outbound queue's directory in the mail root; no user may have it as a maildir.
static const char s_queue_dir_name[] = "queue";

static std::atomic<uint32_t> g_delivery_counter{0};
static std::atomic<uint8_t> g_maildir_fsync{1};
// The host part of new names: published by pointer so a name being made while it changes
// reads one whole text; a set writes the buffer not in use.
static char g_maildir_host_bufs[2][TWMAIL_MAILDIR_HOST_MAX + 1];
static std::atomic<const char*> g_maildir_host{TWMAIL_MAILDIR_HOST_DEFAULT};

// ---- Small helpers --------------------------------------------------------------------

static int32_t is_inbox(const char* folder) {
    if (folder == nullptr || folder[0] == '\0') {
        return 1;
    }
    return tw_ascii_casecmp(folder, "INBOX") == 0 ? 1 : 0;
}

// Peer text for a rejection line: a rejected name may hold a line end.
static const char* clean_text(char* dst, size_t dst_size, const char* src) {
    return tw_log_clean(dst, dst_size, src, strlen(src));
}

// A name from a listing: never a path, never a hidden file.
static int32_t message_name_ok(const char* name) {
    if (name == nullptr || name[0] == '\0' || name[0] == '.') {
        return 0;
    }
    return strchr(name, '/') == nullptr ? 1 : 0;
}

// Checks root and user and gives the subdirectory of folder ("" for INBOX). 0 or -1.
static int32_t mailbox_sub(const char* root, const char* user, const char* folder, char* sub,
                           size_t sub_size) {
    if (root == nullptr || user == nullptr || twmail_validate_username(user) != 0) {
        return -1;
    }
    if (!is_inbox(folder) && twmail_validate_folder(folder) != 0) {
        return -1;
    }
    return twmail_maildir_folder_sub(folder, sub, sub_size);
}

// ROOT/USER/SUB/LEAF/NAME (SUB may be ""). 0, or -1 when it does not fit.
static int32_t message_path(char* out, size_t out_size, const char* root, const char* user,
                            const char* sub, const char* leaf, const char* name) {
    char dir[TWMAIL_MAILDIR_PATH_SIZE];
    if (twmail_folder_path(dir, sizeof dir, root, user, sub, leaf) != 0) {
        return -1;
    }
    return tw_str_format(out, out_size, "%s/%s", dir, name);
}

int32_t twmail_maildir_mailbox_dir(const char* root, const char* user, const char* folder,
                                   char* dir, size_t dir_size, char* sub, size_t sub_size) {
    if (dir == nullptr || mailbox_sub(root, user, folder, sub, sub_size) != 0) {
        return -1;
    }
    return twmail_folder_path(dir, dir_size, root, user, sub, nullptr);
}

size_t twmail_maildir_base_len(const char* name) {
    const char* info = strstr(name, ";2,");
    return info != nullptr ? static_cast<size_t>(info - name) : strlen(name);
}

int32_t twmail_maildir_find_base(const char* root, const char* dir, const char* name,
                                 const char** leaf, char* found, size_t found_size) {
    static const char* const s_leaves[] = {"cur", "new"};
    size_t base = twmail_maildir_base_len(name);
    for (const char* l : s_leaves) {
        char path[TWMAIL_MAILDIR_PATH_SIZE];
        if (tw_str_format(path, sizeof path, "%s/%s", dir, l) != 0) {
            return -1;
        }
        tw_dir* d = tw_beneath_dir_open(root, path);
        tw_dir_entry e;
        while (d != nullptr && tw_dir_next(d, 0, &e) == 1) {
            if (e.name[0] != '.' && !e.is_dir && twmail_maildir_base_len(e.name) == base &&
                memcmp(e.name, name, base) == 0) {
                tw_dir_close(&d);
                *leaf = l;
                return tw_str_copy(found, found_size, e.name);
            }
        }
        tw_dir_close(&d);
    }
    return -1;
}

// Where a listed message is now: its name when the file is still there, else the file of
// the same base name another session renamed it to. 0 with the leaf and the name, or -1.
static int32_t locate_message(const char* root, const char* user, const char* sub, const char* name,
                              const char** leaf, char* found, size_t found_size) {
    static const char* const s_leaves[] = {"cur", "new"};
    for (const char* l : s_leaves) {
        char path[TWMAIL_MAILDIR_PATH_SIZE];
        if (message_path(path, sizeof path, root, user, sub, l, name) != 0) {
            return -1;
        }
        tw_file_info st;
        if (tw_beneath_stat(root, path, &st) == 0) {
            *leaf = l;
            return tw_str_copy(found, found_size, name);
        }
    }
    char dir[TWMAIL_MAILDIR_PATH_SIZE];
    if (twmail_folder_path(dir, sizeof dir, root, user, sub, nullptr) != 0) {
        return -1;
    }
    return twmail_maildir_find_base(root, dir, name, leaf, found, found_size);
}

// Length of the directory part of path (up to its last "/").
static size_t dir_part_len(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash == nullptr ? 0 : static_cast<size_t>(slash - path);
}

static void fsync_parent(const char* root, const char* path) {
    char parent[TWMAIL_MAILDIR_PATH_SIZE];
    if (tw_path_parent(path, parent, sizeof parent) != 0) {
        return;
    }
    // A failure here only weakens crash safety of a new directory; the message flushes
    // that follow still report their own errors.
    (void)(strcmp(path, root) == 0 ? tw_fsync_dir(parent) : tw_beneath_fsync_dir(root, parent));
}

// ---- Durability switch ----------------------------------------------------------------

void twmail_maildir_set_fsync(uint8_t on) {
    g_maildir_fsync.store(on ? 1 : 0);
}

uint8_t twmail_maildir_fsync_enabled(void) {
    return g_maildir_fsync.load();
}

// ---- Host part of new names ------------------------------------------------------------

int32_t twmail_maildir_host_ok(const char* host) {
    size_t n = host != nullptr ? strlen(host) : 0;
    if (n == 0 || n > TWMAIL_MAILDIR_HOST_MAX) {
        return -1;
    }
    for (size_t i = 0; i < n; i++) {
        unsigned char c = static_cast<unsigned char>(host[i]);
        if (c < 0x20 || c == 0x7f || c == '/' || c == ':' || c == ';') {
            return -1;
        }
    }
    return 0;
}

int32_t twmail_maildir_set_host(const char* host) {
    if (twmail_maildir_host_ok(host) != 0) {
        return -1;
    }
    char* slot = g_maildir_host.load() == g_maildir_host_bufs[0] ? g_maildir_host_bufs[1]
                                                                 : g_maildir_host_bufs[0];
    (void)tw_str_copy(slot, sizeof g_maildir_host_bufs[0], host);
    g_maildir_host.store(slot);
    return 0;
}

const char* twmail_maildir_host(void) {
    return g_maildir_host.load();
}

// ---- Names, paths, flags --------------------------------------------------------------

int32_t twmail_validate_username(const char* name) {
    char shown[TW_LOG_PEER_TEXT_SIZE];
    if (name == nullptr || name[0] == '\0') {
        tw_log(TW_LOG_ERROR, "[maildir] rejected empty username");
        return -1;
    }
    // "." names the mail root itself: its maildir would be ROOT/new, ROOT/cur, ROOT/tmp.
    if (strstr(name, "..") != nullptr || strcmp(name, ".") == 0) {
        tw_log(TW_LOG_ERROR, "[maildir] rejected username with path traversal: %s",
               clean_text(shown, sizeof shown, name));
        return -1;
    }
    if (strpbrk(name, "/\\\r\n") != nullptr) {
        tw_log(TW_LOG_ERROR, "[maildir] rejected username with unsafe char: %s",
               clean_text(shown, sizeof shown, name));
        return -1;
    }
    // ROOT/queue holds the outbound queue: a maildir there would mix mail with queue files,
    // and a folder named "x.queue" would look like one to the queue pass.
    if (strcmp(name, s_queue_dir_name) == 0) {
        tw_log(TW_LOG_ERROR, "[maildir] rejected reserved username: %s", name);
        return -1;
    }
    return 0;
}

// "&" only opens a modified UTF-7 run ("&-" or base64 letters closed by "-"), the form in
// which IMAP names beyond ASCII are stored.
static int32_t folder_ampersands_ok(const char* folder) {
    for (const char* p = strchr(folder, '&'); p != nullptr; p = strchr(p, '&')) {
        p++;
        while ((*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9') ||
               *p == '+' || *p == ',') {
            p++;
        }
        if (*p != '-') {
            return 0;
        }
    }
    return 1;
}

// The folder rule without its log line: 1 when the name may be used (null and "" too).
static int32_t folder_name_ok(const char* folder) {
    if (folder == nullptr || folder[0] == '\0') {
        return 1;
    }
    // "." would become the subdirectory "..", the user's parent: the whole mail root.
    // "filters" would be ".filters", the user's delivery rules; a name starting or ending
    // in "." would make an empty level of the hierarchy.
    return (strstr(folder, "..") == nullptr && strpbrk(folder, s_folder_unsafe) == nullptr &&
            folder[0] != '.' && folder[strlen(folder) - 1] != '.' &&
            strcmp(folder, "filters") != 0 && folder_ampersands_ok(folder))
               ? 1
               : 0;
}

int32_t twmail_validate_folder(const char* folder) {
    if (!folder_name_ok(folder)) {
        char shown[TW_LOG_PEER_TEXT_SIZE];
        tw_log(TW_LOG_ERROR, "[maildir] rejected unsafe folder name: %s",
               clean_text(shown, sizeof shown, folder));
        return -1;
    }
    return 0;
}

int32_t twmail_validate_listed_folder(const char* folder) {
    if (!folder_name_ok(folder)) {
        char shown[TW_LOG_PEER_TEXT_SIZE];
        TW_LOG_DEBUG_LINE("[maildir] rejected unsafe folder name: %s",
                          clean_text(shown, sizeof shown, folder));
        return -1;
    }
    return 0;
}

int32_t twmail_maildir_folder_sub(const char* folder, char* out, size_t out_size) {
    if (out == nullptr || out_size < 2) {
        return -1;
    }
    if (is_inbox(folder)) {
        out[0] = '\0';
        return 0;
    }
    return tw_str_format(out, out_size, ".%s", folder);
}

int32_t twmail_folder_path(char* out, size_t out_size, const char* root, const char* user,
                           const char* sub, const char* leaf) {
    if (out == nullptr || root == nullptr || user == nullptr) {
        return -1;
    }
    uint8_t has_sub = (sub != nullptr && sub[0] != '\0');
    uint8_t has_leaf = (leaf != nullptr && leaf[0] != '\0');
    if (has_sub && has_leaf) {
        return tw_str_format(out, out_size, "%s/%s/%s/%s", root, user, sub, leaf);
    }
    if (has_sub || has_leaf) {
        return tw_str_format(out, out_size, "%s/%s/%s", root, user, has_sub ? sub : leaf);
    }
    return tw_str_format(out, out_size, "%s/%s", root, user);
}

int32_t twmail_ensure_dir(const char* root, const char* path) {
    if (root == nullptr || path == nullptr) {
        return -1;
    }
    // The root itself is the owner's to place (it may be a link); below it nothing is.
    uint8_t is_root = strcmp(root, path) == 0 ? 1 : 0;
    tw_file_info st;
    if (is_root ? tw_path_exists(path) : tw_beneath_stat(root, path, &st) == 0) {
        return (is_root || st.kind == TW_FILE_DIR) ? 0 : -1;
    }
    if ((is_root ? tw_mkdir(path) : tw_beneath_mkdir(root, path)) != 0) {
        char err[TWMAIL_MAILDIR_ERROR_TEXT_SIZE];
        tw_log(TW_LOG_ERROR, "[maildir] failed to create dir: %s (%s)", path,
               tw_last_error_text(err, sizeof err));
        return -1;
    }
    // The new entry must survive a crash as well as the messages later written below it.
    if (twmail_maildir_fsync_enabled()) {
        fsync_parent(root, path);
    }
    return 0;
}

int32_t twmail_maildir_init(const char* root, const char* user) {
    if (root == nullptr || user == nullptr || twmail_validate_username(user) != 0) {
        return -1;
    }
    static const char* const s_leaves[] = {"cur", "new", "tmp"};
    char path[TWMAIL_MAILDIR_PATH_SIZE];
    if (twmail_ensure_dir(root, root) != 0 ||
        twmail_folder_path(path, sizeof path, root, user, "", nullptr) != 0 ||
        twmail_ensure_dir(root, path) != 0) {
        return -1;
    }
    bool is_new = false;
    for (const char* leaf : s_leaves) {
        if (twmail_folder_path(path, sizeof path, root, user, "", leaf) != 0) {
            return -1;
        }
        is_new = is_new || !tw_path_exists(path);
        if (twmail_ensure_dir(root, path) != 0) {
            return -1;
        }
    }
    // A new account starts with a UID list, so its first mail is recent rather than taken
    // for mail of an older store that clients knew already. Without it (a full disk) the
    // account still works; only that first mail is no news.
    if (is_new) {
        (void)twmail_maildir_uids_begin(root, user, "");
    }
    return 0;
}

// A fresh name whose leading number is the given time (0: now): the time a listing shows
// as the message's internal date.
static int32_t gen_name_at(char* out, size_t out_size, int64_t at) {
    if (out == nullptr || out_size < TWMAIL_MAILDIR_GEN_NAME_MIN_SIZE) {
        return -1;
    }
    // Names carry the low 32 bits of the time as a signed number.
    int32_t now = static_cast<int32_t>(static_cast<uint32_t>(at > 0 ? at : tw_time_now()));
    uint32_t seq = g_delivery_counter.fetch_add(1);
    // A cut name would lose its flag part; with a long host part it may not fit.
    return tw_str_format(out, out_size, "%ld.P%dQ%u.%s;2,", static_cast<long>(now), tw_getpid(),
                         seq, twmail_maildir_host()) == 0
               ? 0
               : -1;
}

int32_t twmail_maildir_gen_name(char* out, size_t out_size) {
    return gen_name_at(out, out_size, 0);
}

int32_t twmail_maildir_parse_flags(const char* name) {
    const char* info = name ? strstr(name, ";2,") : nullptr;
    if (info == nullptr) {
        return 0;
    }
    uint32_t flags = 0;
    for (const char* p = info + 3; *p != '\0'; p++) {
        if (*p >= 'a' && *p <= 'z') {
            flags |= TWMAIL_FLAG_KEYWORD_FIRST << (*p - 'a');
            continue;
        }
        for (const maildir_flag_letter& f : s_flag_letters) {
            if (*p == f.letter) {
                flags |= f.bit;
            }
        }
    }
    return static_cast<int32_t>(flags);
}

int32_t twmail_maildir_flags_str(int32_t flags, char* out, size_t out_size) {
    if (out == nullptr || out_size < TWMAIL_MAILDIR_FLAGS_MIN_SIZE) {
        return -1;
    }
    size_t n = 0;
    for (const maildir_flag_letter& f : s_flag_letters) {
        if (static_cast<uint32_t>(flags) & f.bit) {
            out[n++] = f.letter;
        }
    }
    for (int32_t i = 0; i < TWMAIL_MAILDIR_KEYWORDS_MAX; i++) {
        if (static_cast<uint32_t>(flags) & (TWMAIL_FLAG_KEYWORD_FIRST << i)) {
            out[n++] = static_cast<char>('a' + i);
        }
    }
    out[n] = '\0';
    return 0;
}

// ---- Listing --------------------------------------------------------------------------

uint32_t twmail_maildir_inbox_uid_validity(const char* root, const char* user) {
    uint32_t h = TWMAIL_MAILDIR_HASH_SEED;
    const char* parts[] = {root ? root : "", user ? user : ""};
    for (const char* p : parts) {
        for (; *p != '\0'; p++) {
            h = h * 33u + static_cast<unsigned char>(*p);
        }
    }
    h &= TWMAIL_MAILDIR_HASH_LOW31;
    return h == 0 ? 1 : h;
}

int32_t twmail_msg_cmp(const twmail_msg* a, const twmail_msg* b) {
    if (a->timestamp != b->timestamp) {
        return a->timestamp < b->timestamp ? -1 : 1;
    }
    // strcmp compares as unsigned bytes, a prefix first.
    return strcmp(a->filename, b->filename);
}

// Makes room for one more entry. 0, or -1 when memory runs out.
static int32_t msglist_grow(twmail_msglist* list) {
    if (list->count < list->capacity) {
        return 0;
    }
    if (list->capacity > INT32_MAX / 2) {
        return -1;
    }
    int32_t cap = list->capacity == 0 ? TWMAIL_MAILDIR_LIST_INITIAL : list->capacity * 2;
    void* grown = realloc(list->msgs, static_cast<size_t>(cap) * sizeof(twmail_msg));
    if (grown == nullptr) {
        return -1;
    }
    list->msgs = static_cast<twmail_msg*>(grown);
    list->capacity = cap;
    return 0;
}

// The scan behind every listing. Without want_size, an entry whose type the directory
// listing already tells is taken without a stat and keeps size -1 (unknown) until
// twmail_maildir_msg_size reads it; a listing of 10,000 messages then costs no stat at all.
void twmail_maildir_scan(const char* root, const char* dir, uint8_t is_new, uint8_t want_size,
                         twmail_msglist* list) {
    tw_dir* d = tw_beneath_dir_open(root, dir);
    if (d == nullptr) {
        return;
    }
    tw_dir_entry e;
    while (tw_dir_next(d, 0, &e) == 1) {
        // Hidden names and directories are rejected before any stat; only regular files
        // are messages, so a FIFO or a link planted in new is never opened.
        if (e.name[0] == '.' || e.is_dir) {
            continue;
        }
        uint8_t type_known = e.has_stat || e.is_reg;
        if (((want_size || !type_known) && !e.has_stat && tw_dir_stat(d, &e) != 0) || !e.is_reg) {
            continue;
        }
        if (msglist_grow(list) != 0) {
            break;
        }
        twmail_msg* m = &list->msgs[list->count];
        memset(m, 0, sizeof *m);
        (void)tw_str_copy(m->filename, sizeof m->filename, e.name);
        m->flags = static_cast<uint32_t>(twmail_maildir_parse_flags(e.name));
        m->is_new = is_new;
        m->timestamp = tw_parse_int32_clamp(e.name, nullptr);
        m->size = e.has_stat ? e.size : -1;
        list->count++;
    }
    tw_dir_close(&d);
}

void twmail_scan_dir(const char* dir, uint8_t is_new, twmail_msglist* list) {
    if (dir == nullptr || list == nullptr) {
        return;
    }
    twmail_maildir_scan(dir, dir, is_new, 1, list);
}

// Sorts through an array of pointers, so the sort moves 8 bytes per step instead of a
// whole record, then lays the records out in order once.
void twmail_maildir_sort(twmail_msglist* list, int (*cmp)(const void*, const void*)) {
    size_t n = static_cast<size_t>(list->count);
    if (n < 2) {
        return;
    }
    // NOLINTNEXTLINE(bugprone-sizeof-expression): the sort moves record pointers
    const size_t ref_size = sizeof(twmail_msg*);
    twmail_msg** order = static_cast<twmail_msg**>(malloc(n * ref_size));
    twmail_msg* sorted = static_cast<twmail_msg*>(malloc(n * sizeof(twmail_msg)));
    if (order == nullptr || sorted == nullptr) {
        free(order);
        free(sorted);
        // Without room for the pointers the records are sorted in place, more slowly.
        for (size_t i = 1; i < n; i++) {
            for (size_t j = i; j > 0; j--) {
                twmail_msg* x = &list->msgs[j];
                twmail_msg* y = &list->msgs[j - 1];
                if (cmp(&x, &y) >= 0) {
                    break;
                }
                twmail_msg t = list->msgs[j];
                list->msgs[j] = list->msgs[j - 1];
                list->msgs[j - 1] = t;
            }
        }
        return;
    }
    for (size_t i = 0; i < n; i++) {
        order[i] = &list->msgs[i];
    }
    qsort(order, n, ref_size, cmp);
    for (size_t i = 0; i < n; i++) {
        memcpy(&sorted[i], order[i], sizeof(twmail_msg));
    }
    free(order);
    free(list->msgs);
    list->msgs = sorted;
    list->capacity = list->count;
}

int64_t twmail_maildir_msg_size(const char* root, const char* user, const char* folder,
                                twmail_msg* m) {
    if (m == nullptr) {
        return -1;
    }
    if (m->size >= 0) {
        return m->size;
    }
    char sub[TWMAIL_MAILDIR_NAME_SIZE];
    char path[TWMAIL_MAILDIR_PATH_SIZE];
    tw_file_info st;
    if (!message_name_ok(m->filename) || mailbox_sub(root, user, folder, sub, sizeof sub) != 0) {
        return -1;
    }
    // Where the listing saw it first; a flag change here or in another session may have
    // moved or renamed the file since.
    if (message_path(path, sizeof path, root, user, sub, m->is_new ? "new" : "cur", m->filename) ==
            0 &&
        tw_beneath_stat(root, path, &st) == 0 && st.kind == TW_FILE_REGULAR) {
        m->size = st.size;
        return m->size;
    }
    const char* leaf = nullptr;
    char found[TWMAIL_MAILDIR_NAME_SIZE];
    if (locate_message(root, user, sub, m->filename, &leaf, found, sizeof found) != 0 ||
        message_path(path, sizeof path, root, user, sub, leaf, found) != 0 ||
        tw_beneath_stat(root, path, &st) != 0 || st.kind != TW_FILE_REGULAR) {
        return -1;
    }
    m->size = st.size;
    return m->size;
}

void twmail_msglist_free(twmail_msglist* list) {
    if (list == nullptr) {
        return;
    }
    free(list->msgs);
    memset(list, 0, sizeof *list);
}

// ---- Delivery -------------------------------------------------------------------------

static void staged_reset(twmail_maildir_staged* s) {
    memset(s, 0, sizeof *s);
    s->state = TWMAIL_STAGE_NONE;
    s->fd = -1;
    s->result = -1;
}

static void log_create_failure(int32_t kind, const char* path) {
    char err[TWMAIL_MAILDIR_ERROR_TEXT_SIZE];
    if (kind == TWMAIL_STAGE_INBOX) {
        tw_log(TW_LOG_ERROR, "[maildir] cannot create tmp file: %s (%s)", path,
               tw_last_error_text(err, sizeof err));
    } else {
        tw_log(TW_LOG_ERROR, "[maildir] failed to create temp file: %s", path);
    }
}

// Makes the mailbox a delivery goes to: the whole maildir for INBOX, else the folder.
static int32_t make_mailbox(const char* root, const char* user, const char* sub) {
    return sub[0] == '\0' ? twmail_maildir_init(root, user)
                          : twmail_maildir_create_folder(root, user, sub + 1);
}

// Chooses a fresh name and creates its file in SUB/tmp, never opening an existing file or
// following a link planted there. Fills both paths. The descriptor, or -1 (logged).
static int open_fresh_tmp(twmail_maildir_staged* s, const char* root, const char* user,
                          const char* sub, int64_t name_time) {
    uint8_t made = 0;
    uint8_t need_name = 1;
    char name[TWMAIL_MAILDIR_NAME_SIZE];
    for (int32_t attempt = 0; attempt < TWMAIL_MAILDIR_NAME_ATTEMPTS_MAX; attempt++) {
        if (need_name &&
            (gen_name_at(name, sizeof name, name_time) != 0 ||
             message_path(s->tmp_path, sizeof s->tmp_path, root, user, sub, "tmp", name) != 0 ||
             message_path(s->new_path, sizeof s->new_path, root, user, sub, "new", name) != 0)) {
            return -1;
        }
        need_name = 1;
        int fd = tw_beneath_open(root, s->tmp_path, O_WRONLY | O_CREAT | O_EXCL | O_NONBLOCK, 0600);
        if (fd >= 0) {
            return fd;
        }
        // The mailbox is made on first use, so the usual delivery pays no stat for it; the
        // name chosen stays, so no counter value is spent on the attempt.
        if (errno == ENOENT && !made) {
            made = 1;
            need_name = 0;
            (void)make_mailbox(root, user, sub);
            continue;
        }
        if (errno != EEXIST) {
            break;
        }
    }
    log_create_failure(s->kind, s->tmp_path);
    return -1;
}

// Writes the message into a fresh file of ROOT/USER/SUB/tmp. Without the flush the file
// is closed at once, so a batch does not hold descriptors it will not use.
static int32_t stage_write(twmail_maildir_staged* s, const char* root, const char* user,
                           const char* sub, const char* data, uint64_t length, int64_t date) {
    (void)tw_str_copy(s->user, sizeof s->user, user);
    if (tw_str_copy(s->root, sizeof s->root, root) != 0) {
        return -1;
    }
    s->length = length;
    int fd = open_fresh_tmp(s, root, user, sub, date);
    if (fd < 0) {
        return -1;
    }
    uint64_t written = tw_write_all(fd, data, static_cast<size_t>(length));
    int32_t ok = (written == length);
    if (!ok && s->kind == TWMAIL_STAGE_INBOX) {
        tw_log(TW_LOG_ERROR, "[maildir] short write: %zu/%zu", static_cast<size_t>(written),
               static_cast<size_t>(length));
    }
    if (ok && !twmail_maildir_fsync_enabled()) {
        ok = (close(fd) == 0);
        fd = -1;
    }
    if (!ok) {
        if (fd >= 0) {
            (void)close(fd);
        }
        (void)tw_beneath_unlink(root, s->tmp_path);
        return -1;
    }
    if (date > 0) {
        // The name carries the date for the listing; the file's times carry it for tools
        // that read those.
        (void)tw_beneath_set_times(root, s->tmp_path, date, date);
    }
    s->fd = fd;
    s->state = TWMAIL_STAGE_WRITTEN;
    return 0;
}

int32_t twmail_maildir_stage(twmail_maildir_staged* s, const char* root, const char* user,
                             const char* data, uint64_t length) {
    return twmail_maildir_stage_cached(s, root, user, data, length, nullptr);
}

int32_t twmail_maildir_stage_cached(twmail_maildir_staged* s, const char* root, const char* user,
                                    const char* data, uint64_t length,
                                    twmail_filter_cache* filters) {
    if (s == nullptr) {
        return -1;
    }
    staged_reset(s);
    if (root == nullptr || user == nullptr || data == nullptr ||
        twmail_validate_username(user) != 0) {
        return -1;
    }
    twmail_filter_result fr;
    if (twmail_filter_apply_cached(filters, root, user, data, length, &fr) == 0) {
        if (fr.discard) {
            tw_log(TW_LOG_INFO, "[maildir] message discarded by filter for %s", user);
            (void)tw_str_copy(s->user, sizeof s->user, user);
            s->state = TWMAIL_STAGE_DISCARDED;
            return 0;
        }
        // A rule naming a folder that can never exist keeps the message in INBOX rather
        // than refusing every message it matches.
        if (fr.folder[0] != '\0' && !is_inbox(fr.folder) &&
            twmail_validate_folder(fr.folder) == 0) {
            return twmail_maildir_stage_folder(s, root, user, fr.folder, data, length);
        }
    }
    s->kind = TWMAIL_STAGE_INBOX;
    return stage_write(s, root, user, "", data, length, 0);
}

// Stages straight into the mailbox named by folder (INBOX too), without the filters.
static int32_t stage_direct(twmail_maildir_staged* s, const char* root, const char* user,
                            const char* folder, const char* data, uint64_t length, int32_t kind,
                            int64_t date) {
    if (s == nullptr) {
        return -1;
    }
    staged_reset(s);
    char sub[TWMAIL_MAILDIR_NAME_SIZE];
    if (data == nullptr || mailbox_sub(root, user, folder, sub, sizeof sub) != 0) {
        return -1;
    }
    s->kind = kind;
    return stage_write(s, root, user, sub, data, length, date);
}

int32_t twmail_maildir_stage_folder(twmail_maildir_staged* s, const char* root, const char* user,
                                    const char* folder, const char* data, uint64_t length) {
    if (is_inbox(folder)) {
        return twmail_maildir_stage(s, root, user, data, length);
    }
    return stage_direct(s, root, user, folder, data, length, TWMAIL_STAGE_FOLDER, 0);
}

int32_t twmail_maildir_stage_folder_ts(twmail_maildir_staged* s, const char* root, const char* user,
                                       const char* folder, const char* data, uint64_t length,
                                       int64_t internal_date) {
    if (internal_date < 1) {
        return twmail_maildir_stage_folder(s, root, user, folder, data, length);
    }
    return stage_direct(s, root, user, folder, data, length, TWMAIL_STAGE_DATED, internal_date);
}

static void staged_fail(twmail_maildir_staged* s) {
    if (s->fd >= 0) {
        (void)close(s->fd);
        s->fd = -1;
    }
    (void)tw_beneath_unlink(s->root, s->tmp_path);
    s->result = -1;
    s->state = TWMAIL_STAGE_DONE;
}

void twmail_maildir_abort(twmail_maildir_staged* s) {
    if (s != nullptr && s->state == TWMAIL_STAGE_WRITTEN) {
        staged_fail(s);
    }
}

// The file's data reaches the disk before its name appears in new, so a crash can never
// show a name whose text is missing. 0, or -1 (logged; the record has failed).
static int32_t staged_flush(twmail_maildir_staged* s) {
    if (s->fd < 0) {
        return 0;
    }
    char err[TWMAIL_MAILDIR_ERROR_TEXT_SIZE];
    if (twmail_maildir_fsync_enabled() && tw_fsync_fd(s->fd) != 0) {
        tw_log(TW_LOG_ERROR, "[maildir] flush failed: %s (%s)", s->tmp_path,
               tw_last_error_text(err, sizeof err));
        staged_fail(s);
        return -1;
    }
    int rc = close(s->fd);
    s->fd = -1;
    if (rc != 0) {
        tw_log(TW_LOG_ERROR, "[maildir] close failed: %s (%s)", s->tmp_path,
               tw_last_error_text(err, sizeof err));
        staged_fail(s);
        return -1;
    }
    return 0;
}

// Renames tmp to new; a new directory that has gone missing is made again once.
static int32_t rename_into_new(const twmail_maildir_staged* s) {
    if (tw_beneath_rename(s->root, s->tmp_path, s->new_path, 0) == 0) {
        return 0;
    }
    char dir[TWMAIL_MAILDIR_PATH_SIZE];
    tw_file_info st;
    if (errno != ENOENT || tw_beneath_stat(s->root, s->tmp_path, &st) != 0 ||
        tw_path_parent(s->new_path, dir, sizeof dir) != 0 || twmail_ensure_dir(s->root, dir) != 0) {
        return -1;
    }
    return tw_beneath_rename(s->root, s->tmp_path, s->new_path, 0);
}

static void staged_rename(twmail_maildir_staged* s) {
    if (rename_into_new(s) == 0) {
        s->result = 0; // stays WRITTEN until its directory is flushed
        return;
    }
    char err[TWMAIL_MAILDIR_ERROR_TEXT_SIZE];
    (void)tw_last_error_text(err, sizeof err);
    if (s->kind == TWMAIL_STAGE_INBOX) {
        tw_log(TW_LOG_ERROR, "[maildir] rename failed: %s → %s (%s)", s->tmp_path, s->new_path,
               err);
    } else if (s->kind == TWMAIL_STAGE_FOLDER) {
        tw_log(TW_LOG_ERROR, "[maildir] move tmp→new failed: %s", err);
    } else {
        tw_log(TW_LOG_ERROR, "[maildir] move tmp->new failed: %s", err);
    }
    staged_fail(s);
}

static int32_t same_dir(const char* a, const char* b) {
    size_t la = dir_part_len(a);
    return (la == dir_part_len(b) && memcmp(a, b, la) == 0) ? 1 : 0;
}

// A record renamed in this commit: still WRITTEN (its directory flush is pending), no
// descriptor, result 0.
static int32_t staged_renamed(const twmail_maildir_staged* s) {
    return (s != nullptr && s->state == TWMAIL_STAGE_WRITTEN && s->result == 0) ? 1 : 0;
}

// Flushes the new directory of batch[i] unless an earlier record shares it. When the flush
// fails the renames into it are not durable: those messages are taken out again and fail,
// so no client is told a message is safe when it is not.
static void commit_dir(twmail_maildir_staged* const* batch, int32_t count, int32_t i) {
    const char* path = batch[i]->new_path;
    for (int32_t j = 0; j < i; j++) {
        if (staged_renamed(batch[j]) && same_dir(batch[j]->new_path, path)) {
            return;
        }
    }
    char dir[TWMAIL_MAILDIR_PATH_SIZE];
    if (tw_path_parent(path, dir, sizeof dir) != 0 ||
        tw_beneath_fsync_dir(batch[i]->root, dir) == 0) {
        return;
    }
    char err[TWMAIL_MAILDIR_ERROR_TEXT_SIZE];
    tw_log(TW_LOG_ERROR, "[maildir] flush failed: %s (%s)", dir,
           tw_last_error_text(err, sizeof err));
    // Compared as file paths: dir itself has no file part.
    for (int32_t j = count - 1; j >= i; j--) {
        twmail_maildir_staged* s = batch[j];
        if (staged_renamed(s) && same_dir(s->new_path, path)) {
            (void)tw_beneath_unlink(s->root, s->new_path);
            s->result = -1;
            s->state = TWMAIL_STAGE_DONE;
        }
    }
}

// Ends one record of a commit and tells whether it counts as delivered.
static int32_t commit_finish(twmail_maildir_staged* s) {
    if (s->state == TWMAIL_STAGE_DISCARDED) {
        s->result = 0;
    } else if (staged_renamed(s) && s->kind == TWMAIL_STAGE_INBOX) {
        const char* name = s->new_path + dir_part_len(s->new_path) + 1;
        tw_log(TW_LOG_INFO, "[maildir] delivered %zu bytes to %s/%s",
               static_cast<size_t>(s->length), s->user, name);
    } else if (s->state == TWMAIL_STAGE_NONE) {
        s->result = -1;
    }
    s->state = TWMAIL_STAGE_DONE;
    return s->result == 0 ? 1 : 0;
}

int32_t twmail_maildir_commit(twmail_maildir_staged* const* batch, int32_t count) {
    if (batch == nullptr || count <= 0) {
        return 0;
    }
    for (int32_t i = 0; i < count; i++) {
        twmail_maildir_staged* s = batch[i];
        if (s != nullptr && s->state == TWMAIL_STAGE_WRITTEN && staged_flush(s) == 0) {
            staged_rename(s);
        }
    }
    if (twmail_maildir_fsync_enabled()) {
        for (int32_t i = 0; i < count; i++) {
            if (staged_renamed(batch[i])) {
                commit_dir(batch, count, i);
            }
        }
    }
    int32_t stored = 0;
    for (int32_t i = 0; i < count; i++) {
        if (batch[i] != nullptr) {
            stored += commit_finish(batch[i]);
        }
    }
    return stored;
}

static int32_t commit_one(twmail_maildir_staged* s) {
    twmail_maildir_staged* batch[1] = {s};
    return twmail_maildir_commit(batch, 1) == 1 ? 0 : -1;
}

int32_t twmail_maildir_deliver(const char* root, const char* user, const char* data,
                               uint64_t length) {
    twmail_maildir_staged s;
    if (twmail_maildir_stage(&s, root, user, data, length) != 0) {
        return -1;
    }
    return commit_one(&s);
}

int32_t twmail_maildir_deliver_folder(const char* root, const char* user, const char* folder,
                                      const char* data, uint64_t length) {
    twmail_maildir_staged s;
    if (twmail_maildir_stage_folder(&s, root, user, folder, data, length) != 0) {
        return -1;
    }
    return commit_one(&s);
}

int32_t twmail_maildir_deliver_folder_ts(const char* root, const char* user, const char* folder,
                                         const char* data, uint64_t length, int64_t internal_date) {
    twmail_maildir_staged s;
    if (twmail_maildir_stage_folder_ts(&s, root, user, folder, data, length, internal_date) != 0) {
        return -1;
    }
    return commit_one(&s);
}

// ---- Reading and changing messages ----------------------------------------------------

// Opens a message file for reading: never through a link, never blocking on a FIFO, and
// only when it is a regular file. The descriptor and its size, or -1.
static int open_message_from(int32_t root_fd, const char* root, const char* path, uint64_t* size) {
    int fd = tw_beneath_open_from(root_fd, root, path, O_RDONLY | O_NONBLOCK, 0);
    if (fd < 0) {
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) {
        (void)close(fd);
        return -1;
    }
    *size = static_cast<uint64_t>(st.st_size);
    return fd;
}

static int open_message(const char* root, const char* path, uint64_t* size) {
    return open_message_from(-1, root, path, size);
}

// Reads up to size bytes into a fresh buffer with a NUL after them. 0, or -1.
static int32_t read_fd(int fd, uint64_t size, char** data, uint64_t* length) {
    char* buf = static_cast<char*>(malloc(static_cast<size_t>(size) + 1));
    if (buf == nullptr) {
        return -1;
    }
    uint64_t done = 0;
    while (done < size) {
        ssize_t n = read(fd, buf + done, static_cast<size_t>(size - done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            free(buf);
            return -1;
        }
        if (n == 0) {
            break; // the file shrank meanwhile
        }
        done += static_cast<uint64_t>(n);
    }
    buf[done] = '\0';
    *data = buf;
    *length = done;
    return 0;
}

// Reads NAME from SUB/cur, else SUB/new. INBOX reads log what went wrong; folder reads are
// silent, as IMAP answers for them.
static int32_t read_message(const char* root, const char* user, const char* sub, const char* name,
                            char** data, uint64_t* length) {
    uint8_t quiet = (sub[0] != '\0');
    int fd = -1;
    uint64_t size = 0;
    const char* leaf = nullptr;
    char found[TWMAIL_MAILDIR_NAME_SIZE];
    char path[TWMAIL_MAILDIR_PATH_SIZE];
    if (locate_message(root, user, sub, name, &leaf, found, sizeof found) == 0 &&
        message_path(path, sizeof path, root, user, sub, leaf, found) == 0) {
        fd = open_message(root, path, &size);
    }
    if (fd < 0) {
        if (!quiet) {
            tw_log(TW_LOG_WARN, "[maildir] message not found: %s/%s", user, name);
        }
        return -1;
    }
    if (size > TWMAIL_MAILDIR_READ_MAX_BYTES) {
        if (!quiet) {
            tw_log(TW_LOG_ERROR, "[maildir] invalid file size: %ld", static_cast<long>(size));
        }
        (void)close(fd);
        return -1;
    }
    int32_t rc = read_fd(fd, size, data, length);
    (void)close(fd);
    return rc;
}

int32_t twmail_maildir_read(const char* root, const char* user, const char* name, char** data,
                            uint64_t* length) {
    return twmail_maildir_read_folder(root, user, "", name, data, length);
}

int32_t twmail_maildir_read_folder(const char* root, const char* user, const char* folder,
                                   const char* name, char** data, uint64_t* length) {
    char sub[TWMAIL_MAILDIR_NAME_SIZE];
    if (data == nullptr || length == nullptr || !message_name_ok(name) ||
        mailbox_sub(root, user, folder, sub, sizeof sub) != 0) {
        return -1;
    }
    return read_message(root, user, sub, name, data, length);
}

int32_t twmail_maildir_read_listed(const char* root, const char* user, const char* folder,
                                   const twmail_msg* m, char** data, uint64_t* length) {
    return twmail_maildir_read_listed_from(-1, root, user, folder, m, data, length);
}

int32_t twmail_maildir_read_listed_from(int32_t root_fd, const char* root, const char* user,
                                        const char* folder, const twmail_msg* m, char** data,
                                        uint64_t* length) {
    char sub[TWMAIL_MAILDIR_NAME_SIZE];
    char path[TWMAIL_MAILDIR_PATH_SIZE];
    uint64_t size = 0;
    if (m == nullptr || data == nullptr || length == nullptr || !message_name_ok(m->filename) ||
        mailbox_sub(root, user, folder, sub, sizeof sub) != 0) {
        return -1;
    }
    // The file where the listing saw it: one open, no search.
    int fd = message_path(path, sizeof path, root, user, sub, m->is_new ? "new" : "cur",
                          m->filename) == 0
                 ? open_message_from(root_fd, root, path, &size)
                 : -1;
    if (fd < 0) {
        return read_message(root, user, sub, m->filename, data, length);
    }
    int32_t rc = size <= TWMAIL_MAILDIR_READ_MAX_BYTES ? read_fd(fd, size, data, length) : -1;
    (void)close(fd);
    return rc;
}

int32_t twmail_maildir_open_folder(const char* root, const char* user, const char* folder,
                                   const char* name, uint64_t* length) {
    char sub[TWMAIL_MAILDIR_NAME_SIZE];
    char found[TWMAIL_MAILDIR_NAME_SIZE];
    char path[TWMAIL_MAILDIR_PATH_SIZE];
    const char* leaf = nullptr;
    if (length == nullptr || !message_name_ok(name) ||
        mailbox_sub(root, user, folder, sub, sizeof sub) != 0 ||
        locate_message(root, user, sub, name, &leaf, found, sizeof found) != 0 ||
        message_path(path, sizeof path, root, user, sub, leaf, found) != 0) {
        return -1;
    }
    return open_message(root, path, length);
}

int64_t twmail_maildir_read_piece(int32_t fd, uint64_t off, char* buf, size_t len) {
    for (;;) {
        ssize_t n = tw_file_pread(fd, buf, len, static_cast<int64_t>(off));
        if (n >= 0) {
            return static_cast<int64_t>(n);
        }
        if (errno != EINTR) {
            return -1;
        }
    }
}

void twmail_maildir_close_message(int32_t* fd) {
    if (fd != nullptr && *fd >= 0) {
        (void)close(*fd);
        *fd = -1;
    }
}

// How often a flag change looks for its message again when the rename found no source.
constexpr int32_t TWMAIL_MAILDIR_LOCATE_TRIES = 3;

// Renames NAME (SUB/cur, else SUB/new, else the file of its base name another session
// renamed it to) to SUB/cur/BASE;2,LETTERS of its flags as named now, with the bits of set
// given and those of clear taken, never replacing another file. With locked, the caller
// holds the mailbox's lock, under which every flag rename of the mailbox happens: nobody
// else renames the message meanwhile, so where the file system has no rename that refuses
// to replace, a plain rename is safe (and leaves no second name, as a link would). The
// flags on disk go to *now and the file name to found (either may be null). 0, or -1.
static int32_t change_flags_in(const char* root, const char* user, const char* sub,
                               const char* name, uint32_t set, uint32_t clear, uint8_t locked,
                               uint32_t* now, char* found, size_t found_size) {
    char src[TWMAIL_MAILDIR_PATH_SIZE];
    char dst[TWMAIL_MAILDIR_PATH_SIZE];
    char letters[TWMAIL_MAILDIR_FLAGS_MIN_SIZE];
    char current[TWMAIL_MAILDIR_NAME_SIZE];
    char target[TWMAIL_MAILDIR_NAME_SIZE];
    uint32_t flags = 0;
    int32_t rc = -1;
    // A network file system's client may still see a name another host renamed away: the
    // rename then finds no source, and the message is looked for again.
    for (int32_t attempt = 0; rc != 0 && attempt < TWMAIL_MAILDIR_LOCATE_TRIES; attempt++) {
        const char* leaf = "cur";
        // Another session may have renamed the file for its own flag change: the base name
        // finds it, and its flags there are the ones this change applies to.
        if (locate_message(root, user, sub, name, &leaf, current, sizeof current) != 0) {
            (void)tw_str_copy(current, sizeof current, name);
        }
        flags = (static_cast<uint32_t>(twmail_maildir_parse_flags(current)) & ~clear) |
                (set & TWMAIL_FLAG_STORED);
        if (twmail_maildir_flags_str(static_cast<int32_t>(flags), letters, sizeof letters) != 0 ||
            tw_str_format(target, sizeof target, "%.*s;2,%s",
                          static_cast<int>(twmail_maildir_base_len(current)), current,
                          letters) != 0 ||
            message_path(dst, sizeof dst, root, user, sub, "cur", target) != 0 ||
            message_path(src, sizeof src, root, user, sub, leaf, current) != 0) {
            return -1;
        }
        rc = strcmp(src, dst) == 0
                 ? 0
                 : tw_beneath_rename(root, src, dst,
                                     locked ? TW_RENAME_KEEP_LOCKED : TW_RENAME_KEEP);
        if (rc != 0 && errno != ENOENT) {
            break;
        }
    }
    if (rc != 0) {
        char err[TWMAIL_MAILDIR_ERROR_TEXT_SIZE];
        (void)tw_last_error_text(err, sizeof err);
        if (sub[0] == '\0') {
            tw_log(TW_LOG_ERROR, "[maildir] rename failed: %s → %s (%s)", src, dst, err);
        } else {
            tw_log(TW_LOG_ERROR, "[maildir] set_flags_folder rename failed: %s", err);
        }
        return -1;
    }
    if (now != nullptr) {
        *now = flags;
    }
    return found != nullptr ? tw_str_copy(found, found_size, target) : 0;
}

// Gives a file only this caller knows yet (a fresh copy) exactly the given flags.
static int32_t set_flags_in(const char* root, const char* user, const char* sub, const char* name,
                            int32_t flags) {
    return change_flags_in(root, user, sub, name, static_cast<uint32_t>(flags), TWMAIL_FLAG_STORED,
                           0, nullptr, nullptr, 0);
}

int32_t twmail_maildir_set_flags(const char* root, const char* user, const char* name,
                                 int32_t flags) {
    return twmail_maildir_set_flags_folder(root, user, "", name, flags);
}

int32_t twmail_maildir_set_flags_folder(const char* root, const char* user, const char* folder,
                                        const char* name, int32_t flags) {
    return twmail_maildir_change_flags(root, user, folder, name, static_cast<uint32_t>(flags),
                                       TWMAIL_FLAG_STORED, nullptr, nullptr, 0);
}

int32_t twmail_maildir_change_flags(const char* root, const char* user, const char* folder,
                                    const char* name, uint32_t set, uint32_t clear, uint32_t* now,
                                    char* new_name, size_t new_name_size) {
    return twmail_maildir_change_flags_own(root, user, folder, name, set, clear, now, new_name,
                                           new_name_size, nullptr);
}

int32_t twmail_maildir_change_flags_own(const char* root, const char* user, const char* folder,
                                        const char* name, uint32_t set, uint32_t clear,
                                        uint32_t* now, char* new_name, size_t new_name_size,
                                        twmail_maildir_stamp* stamp) {
    char sub[TWMAIL_MAILDIR_NAME_SIZE];
    if (!message_name_ok(name) || mailbox_sub(root, user, folder, sub, sizeof sub) != 0) {
        return -1;
    }
    int fd = twmail_maildir_lock(root, user, folder);
    if (fd < 0) {
        return -1;
    }
    int32_t same = stamp != nullptr ? twmail_maildir_stamp_same(root, user, folder, stamp) : 0;
    int32_t rc =
        change_flags_in(root, user, sub, name, set, clear, 1, now, new_name, new_name_size);
    // Counted, so the sessions of every server learn of it without waiting on directory times.
    if (rc == 0 && twmail_maildir_count_change(fd) != 0) {
        same = 0;
    }
    if (stamp != nullptr) {
        twmail_maildir_stamp_own_change(root, user, folder, stamp, rc == 0 ? same : 0, 1, 0);
    }
    twmail_maildir_unlock(fd);
    return rc;
}

// Stores a copy exactly where it was asked to go: a copy into INBOX skips the filter
// rules, since a move that a discard rule swallowed would lose the message. The copy keeps
// the source's time and flags; its final name goes to out.
static int32_t store_copy(const char* root, const char* user, const char* folder, const char* data,
                          uint64_t length, int64_t date, int32_t flags, char* out,
                          size_t out_size) {
    twmail_maildir_staged s;
    char sub[TWMAIL_MAILDIR_NAME_SIZE];
    int32_t kind = is_inbox(folder) ? TWMAIL_STAGE_INBOX : TWMAIL_STAGE_FOLDER;
    if (mailbox_sub(root, user, folder, sub, sizeof sub) != 0 ||
        stage_direct(&s, root, user, folder, data, length, kind, date) != 0 ||
        commit_one(&s) != 0) {
        return -1;
    }
    const char* name = s.new_path + dir_part_len(s.new_path) + 1;
    char base[TWMAIL_MAILDIR_NAME_SIZE];
    char letters[TWMAIL_MAILDIR_FLAGS_MIN_SIZE];
    char final_name[TWMAIL_MAILDIR_NAME_SIZE];
    if (tw_str_copy_n(base, sizeof base, name, twmail_maildir_base_len(name)) != 0 ||
        twmail_maildir_flags_str(flags, letters, sizeof letters) != 0 ||
        tw_str_format(final_name, sizeof final_name, "%s;2,%s", base, letters) != 0) {
        return -1;
    }
    // The copy exists from here on; a flag rename that fails leaves it unflagged.
    if (flags != 0 && set_flags_in(root, user, sub, name, flags) != 0) {
        (void)tw_str_copy(final_name, sizeof final_name, name);
    }
    if (out != nullptr) {
        (void)tw_str_copy(out, out_size, final_name);
    }
    return 0;
}

int32_t twmail_maildir_copy_named(const char* root, const char* user, const char* src_folder,
                                  const char* name, const char* dst_folder, char* new_name,
                                  size_t new_name_size) {
    if (root == nullptr || user == nullptr || name == nullptr || dst_folder == nullptr ||
        twmail_validate_username(user) != 0) {
        return -1;
    }
    char* data = nullptr;
    uint64_t length = 0;
    if (twmail_maildir_read_folder(root, user, src_folder, name, &data, &length) != 0) {
        return -1;
    }
    int64_t date = tw_parse_int32_clamp(name, nullptr);
    uint32_t flags = 0;
    // The letters of keywords belong to each mailbox's own table.
    int32_t rc = twmail_maildir_keywords_remap(
        root, user, src_folder, dst_folder, static_cast<uint32_t>(twmail_maildir_parse_flags(name)),
        &flags);
    if (rc == 0) {
        rc = store_copy(root, user, dst_folder, data, length, date, static_cast<int32_t>(flags),
                        new_name, new_name_size);
    }
    free(data);
    return rc;
}

int32_t twmail_maildir_copy(const char* root, const char* user, const char* src_folder,
                            const char* name, const char* dst_folder) {
    return twmail_maildir_copy_named(root, user, src_folder, name, dst_folder, nullptr, 0);
}

// ---- Messages that arrive in pieces ----------------------------------------------------

// A file left in tmp this long belongs to no delivery any more (a crash, a client that went
// away mid-message): the maildir convention removes it.
constexpr int64_t TWMAIL_MAILDIR_TMP_STALE_SECS = 36L * 3600;

static void sweep_tmp(const char* root, const char* dir) {
    tw_dir* d = tw_beneath_dir_open(root, dir);
    tw_dir_entry e;
    int64_t cutoff = tw_time_now() - TWMAIL_MAILDIR_TMP_STALE_SECS;
    while (d != nullptr && tw_dir_next(d, 1, &e) == 1) {
        char path[TWMAIL_MAILDIR_PATH_SIZE];
        if (e.is_reg && e.mtime < cutoff &&
            tw_str_format(path, sizeof path, "%s/%s", dir, e.name) == 0) {
            (void)tw_beneath_unlink(root, path);
        }
    }
    tw_dir_close(&d);
}

int32_t twmail_maildir_tmp_begin(const char* root, const char* user, const char* folder,
                                 int64_t date, char* path, size_t path_size) {
    char sub[TWMAIL_MAILDIR_NAME_SIZE];
    char dir[TWMAIL_MAILDIR_PATH_SIZE];
    twmail_maildir_staged s;
    staged_reset(&s);
    if (path == nullptr || mailbox_sub(root, user, folder, sub, sizeof sub) != 0 ||
        twmail_folder_path(dir, sizeof dir, root, user, sub, "tmp") != 0) {
        return -1;
    }
    sweep_tmp(root, dir);
    s.kind = TWMAIL_STAGE_DATED;
    int fd = open_fresh_tmp(&s, root, user, sub, date > 0 ? date : 0);
    if (fd < 0) {
        return -1;
    }
    (void)close(fd);
    if (tw_str_copy(path, path_size, s.tmp_path) != 0) {
        (void)tw_beneath_unlink(root, s.tmp_path);
        return -1;
    }
    return 0;
}

int32_t twmail_maildir_tmp_write(const char* root, const char* path, const char* data,
                                 uint64_t length) {
    int fd = path != nullptr ? tw_beneath_open(root, path, O_WRONLY | O_APPEND, 0) : -1;
    if (fd < 0) {
        return -1;
    }
    uint64_t written = tw_write_all(fd, data, static_cast<size_t>(length));
    int rc = close(fd);
    return (written == length && rc == 0) ? 0 : -1;
}

int32_t twmail_maildir_tmp_commit(const char* root, const char* user, const char* folder,
                                  const char* path, int64_t date, int32_t flags, char* new_name,
                                  size_t new_name_size) {
    char sub[TWMAIL_MAILDIR_NAME_SIZE];
    twmail_maildir_staged s;
    staged_reset(&s);
    const char* slash = path != nullptr ? strrchr(path, '/') : nullptr;
    if (slash == nullptr || mailbox_sub(root, user, folder, sub, sizeof sub) != 0 ||
        tw_str_copy(s.tmp_path, sizeof s.tmp_path, path) != 0 ||
        tw_str_copy(s.root, sizeof s.root, root) != 0 ||
        message_path(s.new_path, sizeof s.new_path, root, user, sub, "new", slash + 1) != 0) {
        if (path != nullptr && root != nullptr) {
            (void)tw_beneath_unlink(root, path);
        }
        return -1;
    }
    s.kind = TWMAIL_STAGE_DATED;
    (void)tw_str_copy(s.user, sizeof s.user, user);
    s.fd = tw_beneath_open(root, path, O_RDONLY, 0);
    if (s.fd < 0) {
        (void)tw_beneath_unlink(root, path);
        return -1;
    }
    s.state = TWMAIL_STAGE_WRITTEN;
    if (date > 0) {
        (void)tw_beneath_set_times(root, path, date, date);
    }
    if (commit_one(&s) != 0) {
        return -1;
    }
    const char* name = slash + 1;
    char final_name[TWMAIL_MAILDIR_NAME_SIZE];
    (void)tw_str_copy(final_name, sizeof final_name, name);
    flags &= static_cast<int32_t>(TWMAIL_FLAG_STORED);
    char letters[TWMAIL_MAILDIR_FLAGS_MIN_SIZE];
    char base[TWMAIL_MAILDIR_NAME_SIZE];
    // The message exists from here on; a flag rename that fails leaves it unflagged.
    if (flags != 0 && set_flags_in(root, user, sub, name, flags) == 0 &&
        tw_str_copy_n(base, sizeof base, name, twmail_maildir_base_len(name)) == 0 &&
        twmail_maildir_flags_str(flags, letters, sizeof letters) == 0) {
        (void)tw_str_format(final_name, sizeof final_name, "%s;2,%s", base, letters);
    }
    if (new_name != nullptr) {
        (void)tw_str_copy(new_name, new_name_size, final_name);
    }
    return 0;
}

// ---- Folders --------------------------------------------------------------------------

static int32_t rmdir_below(const char* base, const char* path);

int32_t twmail_maildir_create_folder(const char* root, const char* user, const char* folder) {
    char sub[TWMAIL_MAILDIR_NAME_SIZE];
    if (folder == nullptr || mailbox_sub(root, user, folder, sub, sizeof sub) != 0) {
        return -1;
    }
    if (sub[0] == '\0') {
        return 0;
    }
    char dir[TWMAIL_MAILDIR_PATH_SIZE];
    if (twmail_folder_path(dir, sizeof dir, root, user, sub, nullptr) != 0) {
        return -1;
    }
    tw_file_info st;
    uint8_t existed = tw_beneath_stat(root, dir, &st) == 0 ? 1 : 0;
    // "cur" last: it makes the directory a folder, so another server never lists one that
    // is still being made (or whose making a concurrent delete cut short).
    static const char* const s_leaves[] = {nullptr, "new", "tmp", "cur"};
    for (const char* leaf : s_leaves) {
        char path[TWMAIL_MAILDIR_PATH_SIZE];
        if (twmail_folder_path(path, sizeof path, root, user, sub, leaf) != 0 ||
            twmail_ensure_dir(root, path) != 0) {
            return -1;
        }
    }
    // A client that knew an earlier folder of this name must not take its UIDs for ours.
    if (!existed && twmail_maildir_renew_validity(root, user, folder) != 0) {
        return -1;
    }
    char shown[TW_LOG_PEER_TEXT_SIZE];
    tw_log(TW_LOG_INFO, "[maildir] created folder %s for %s",
           clean_text(shown, sizeof shown, folder), user);
    return 0;
}

int32_t twmail_maildir_delete_folder(const char* root, const char* user, const char* folder) {
    char sub[TWMAIL_MAILDIR_NAME_SIZE];
    char path[TWMAIL_MAILDIR_PATH_SIZE];
    if (folder == nullptr || mailbox_sub(root, user, folder, sub, sizeof sub) != 0 ||
        sub[0] == '\0' || twmail_folder_path(path, sizeof path, root, user, sub, nullptr) != 0) {
        return -1;
    }
    // The folder first leaves its name by one rename to a name no listing takes for a
    // folder (no leading dot) and no other server makes: a create racing with the removal
    // then either fails or makes a whole new folder, never a half-removed one.
    char name[TWMAIL_MAILDIR_NAME_SIZE];
    char doomed[TWMAIL_MAILDIR_PATH_SIZE];
    char doomed_leaf[TWMAIL_MAILDIR_NAME_SIZE];
    uint8_t moved =
        twmail_maildir_gen_name(name, sizeof name) == 0 &&
        tw_str_format(doomed_leaf, sizeof doomed_leaf, "#deleted-%s", name) == 0 &&
        twmail_folder_path(doomed, sizeof doomed, root, user, doomed_leaf, nullptr) == 0 &&
        tw_beneath_rename(root, path, doomed, 1) == 0;
    if (!moved || rmdir_below(root, doomed) != 0) {
        char shown[TW_LOG_PEER_TEXT_SIZE];
        tw_log(TW_LOG_ERROR, "[maildir] failed to delete folder: %s",
               clean_text(shown, sizeof shown, moved ? doomed : path));
        if (!moved) {
            return -1;
        }
    }
    char shown[TW_LOG_PEER_TEXT_SIZE];
    tw_log(TW_LOG_INFO, "[maildir] deleted folder %s for %s",
           clean_text(shown, sizeof shown, folder), user);
    return 0;
}

int32_t twmail_maildir_rename_folder(const char* root, const char* user, const char* old_folder,
                                     const char* new_folder) {
    char old_sub[TWMAIL_MAILDIR_NAME_SIZE];
    char new_sub[TWMAIL_MAILDIR_NAME_SIZE];
    char from[TWMAIL_MAILDIR_PATH_SIZE];
    char to[TWMAIL_MAILDIR_PATH_SIZE];
    if (old_folder == nullptr || new_folder == nullptr ||
        mailbox_sub(root, user, old_folder, old_sub, sizeof old_sub) != 0 ||
        mailbox_sub(root, user, new_folder, new_sub, sizeof new_sub) != 0 || old_sub[0] == '\0' ||
        new_sub[0] == '\0' ||
        twmail_folder_path(from, sizeof from, root, user, old_sub, nullptr) != 0 ||
        twmail_folder_path(to, sizeof to, root, user, new_sub, nullptr) != 0) {
        return -1;
    }
    if (tw_beneath_rename(root, from, to, 0) != 0) {
        char err[TWMAIL_MAILDIR_ERROR_TEXT_SIZE];
        char shown_from[TW_LOG_PEER_TEXT_SIZE];
        char shown_to[TW_LOG_PEER_TEXT_SIZE];
        tw_log(TW_LOG_ERROR, "[maildir] rename %s → %s failed: %s",
               clean_text(shown_from, sizeof shown_from, from),
               clean_text(shown_to, sizeof shown_to, to), tw_last_error_text(err, sizeof err));
        return -1;
    }
    char shown_old[TW_LOG_PEER_TEXT_SIZE];
    char shown_new[TW_LOG_PEER_TEXT_SIZE];
    tw_log(TW_LOG_INFO, "[maildir] renamed %s → %s for %s",
           clean_text(shown_old, sizeof shown_old, old_folder),
           clean_text(shown_new, sizeof shown_new, new_folder), user);
    // The UIDs stay; the validity changes, as the name may have named another folder once.
    (void)twmail_maildir_renew_validity(root, user, new_folder);
    return 0;
}

int32_t twmail_maildir_list_folders(const char* root, const char* user, twmail_folderlist* list) {
    char dir[TWMAIL_MAILDIR_PATH_SIZE];
    if (root == nullptr || user == nullptr || list == nullptr ||
        twmail_validate_username(user) != 0) {
        return -1;
    }
    memset(list, 0, sizeof *list);
    (void)tw_str_copy(list->names[0], sizeof list->names[0], "INBOX");
    list->count = 1;
    if (twmail_folder_path(dir, sizeof dir, root, user, "", nullptr) != 0) {
        return 0;
    }
    tw_dir* d = tw_beneath_dir_open(root, dir);
    tw_dir_entry e;
    while (d != nullptr && list->count < TWMAIL_MAILDIR_FOLDERS_MAX && tw_dir_next(d, 0, &e) == 1) {
        char cur[TWMAIL_MAILDIR_PATH_SIZE];
        tw_file_info st;
        if (e.name[0] != '.' || !e.is_dir ||
            twmail_folder_path(cur, sizeof cur, root, user, e.name, "cur") != 0 ||
            tw_beneath_stat(root, cur, &st) != 0) {
            continue;
        }
        (void)tw_str_copy(list->names[list->count], sizeof list->names[list->count], e.name + 1);
        list->count++;
    }
    tw_dir_close(&d);
    return 0;
}

int32_t twmail_maildir_folder_names(const char* root, const char* user, char** text) {
    char dir[TWMAIL_MAILDIR_PATH_SIZE];
    if (text == nullptr) {
        return -1;
    }
    *text = nullptr;
    if (root == nullptr || user == nullptr || twmail_validate_username(user) != 0) {
        return -1;
    }
    size_t len = 0;
    size_t cap = 256;
    char* out = static_cast<char*>(malloc(cap));
    if (out == nullptr) {
        return -1;
    }
    out[0] = '\0';
    int32_t rc = 0;
    tw_dir* d = twmail_folder_path(dir, sizeof dir, root, user, "", nullptr) == 0 ? tw_dir_open(dir)
                                                                                  : nullptr;
    tw_dir_entry e;
    while (rc == 0 && d != nullptr && tw_dir_next(d, 0, &e) == 1) {
        char cur[TWMAIL_MAILDIR_PATH_SIZE];
        if (e.name[0] != '.' || !e.is_dir ||
            twmail_folder_path(cur, sizeof cur, root, user, e.name, "cur") != 0 ||
            !tw_path_exists(cur)) {
            continue;
        }
        size_t n = strlen(e.name + 1);
        while (len + n + 2 > cap) {
            char* grown = static_cast<char*>(realloc(out, cap * 2));
            if (grown == nullptr) {
                rc = -1;
                break;
            }
            out = grown;
            cap *= 2;
        }
        if (rc == 0) {
            memcpy(out + len, e.name + 1, n);
            len += n;
            out[len++] = '\n';
            out[len] = '\0';
        }
    }
    tw_dir_close(&d);
    if (rc != 0) {
        free(out);
        return -1;
    }
    *text = out;
    return 0;
}

// The file in a folder's directory that holds the special use CREATE gave it.
static const char* const s_special_use_name = "twmail-special-use";

int32_t twmail_maildir_special_use(const char* root, const char* user, const char* folder,
                                   char* out, size_t out_size) {
    char sub[TWMAIL_MAILDIR_NAME_SIZE];
    char path[TWMAIL_MAILDIR_PATH_SIZE];
    if (out == nullptr || out_size == 0) {
        return -1;
    }
    out[0] = '\0';
    if (root == nullptr || user == nullptr || folder == nullptr ||
        twmail_validate_username(user) != 0 || twmail_validate_folder(folder) != 0 ||
        tw_str_format(sub, sizeof sub, ".%s", folder) != 0 ||
        twmail_folder_path(path, sizeof path, root, user, sub, s_special_use_name) != 0) {
        return -1;
    }
    int fd = tw_file_open(path, O_RDONLY | O_NOFOLLOW, 0);
    if (fd < 0) {
        return 0; // none given
    }
    ssize_t n = read(fd, out, out_size - 1);
    (void)close(fd);
    size_t len = n > 0 ? static_cast<size_t>(n) : 0;
    while (len > 0 && (out[len - 1] == '\n' || out[len - 1] == '\r')) {
        len--;
    }
    out[len] = '\0';
    return 0;
}

int32_t twmail_maildir_set_special_use(const char* root, const char* user, const char* folder,
                                       const char* use) {
    char sub[TWMAIL_MAILDIR_NAME_SIZE];
    char path[TWMAIL_MAILDIR_PATH_SIZE];
    if (root == nullptr || user == nullptr || folder == nullptr || use == nullptr ||
        twmail_validate_username(user) != 0 || twmail_validate_folder(folder) != 0 ||
        tw_str_format(sub, sizeof sub, ".%s", folder) != 0 ||
        twmail_folder_path(path, sizeof path, root, user, sub, s_special_use_name) != 0) {
        return -1;
    }
    int fd = tw_file_open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
    size_t len = strlen(use);
    int32_t rc = fd >= 0 && tw_write_all(fd, use, len) == len ? 0 : -1;
    if (fd >= 0 && close(fd) != 0) {
        rc = -1;
    }
    return rc;
}

// Adds the sizes and the number of the message files in one mailbox (sub "" is INBOX).
static void usage_of(const char* root, const char* user, const char* sub, uint64_t* bytes,
                     int64_t* messages) {
    static const char* const s_leaves[] = {"new", "cur"};
    for (const char* leaf : s_leaves) {
        char dir[TWMAIL_MAILDIR_PATH_SIZE];
        if (twmail_folder_path(dir, sizeof dir, root, user, sub, leaf) != 0) {
            continue;
        }
        tw_dir* d = tw_dir_open(dir);
        tw_dir_entry e;
        while (d != nullptr && tw_dir_next(d, 1, &e) == 1) {
            if (e.is_reg && e.has_stat && e.name[0] != '.' && e.size >= 0) {
                *bytes += static_cast<uint64_t>(e.size);
                (*messages)++;
            }
        }
        tw_dir_close(&d);
    }
}

int32_t twmail_maildir_usage(const char* root, const char* user, uint64_t* bytes,
                             int64_t* messages) {
    if (bytes == nullptr || messages == nullptr) {
        return -1;
    }
    *bytes = 0;
    *messages = 0;
    char* text = nullptr;
    if (twmail_maildir_folder_names(root, user, &text) != 0) {
        return -1;
    }
    usage_of(root, user, "", bytes, messages);
    for (const char* p = text; *p != '\0';) {
        const char* nl = strchr(p, '\n');
        size_t len = nl != nullptr ? static_cast<size_t>(nl - p) : strlen(p);
        char sub[TWMAIL_MAILDIR_NAME_SIZE];
        if (tw_str_format(sub, sizeof sub, ".%.*s", static_cast<int>(len), p) == 0) {
            usage_of(root, user, sub, bytes, messages);
        }
        p += len + (nl != nullptr ? 1 : 0);
    }
    free(text);
    return 0;
}

// Removes path itself: a link or file is unlinked, a directory removed when empty.
static int32_t remove_entry(const char* base, const char* path, uint8_t is_dir) {
    return is_dir ? tw_beneath_rmdir(base, path) : tw_beneath_unlink(base, path);
}

// Removes the tree at path, which lies below base; no link in it is ever followed.
static int32_t rmdir_below(const char* base, const char* path) {
    tw_file_info st;
    if (tw_beneath_stat(base, path, &st) != 0) {
        return -1;
    }
    // A link standing where a folder should be is removed, never descended into: its
    // target may be anywhere on the machine.
    if (st.kind != TW_FILE_DIR) {
        return remove_entry(base, path, 0);
    }
    tw_dir* d = tw_beneath_dir_open(base, path);
    if (d == nullptr) {
        return remove_entry(base, path, 1);
    }
    tw_dir_entry e;
    while (tw_dir_next(d, 0, &e) == 1) {
        char child[TWMAIL_MAILDIR_PATH_SIZE];
        if (tw_str_format(child, sizeof child, "%s/%s", path, e.name) != 0) {
            continue; // left behind; the final rmdir reports it
        }
        if (e.is_dir) {
            (void)rmdir_below(base, child);
        } else {
            (void)remove_entry(base, child, 0);
        }
    }
    tw_dir_close(&d);
    return remove_entry(base, path, 1);
}

int32_t twmail_rmdir_recursive(const char* path) {
    char parent[TWMAIL_MAILDIR_PATH_SIZE];
    if (path == nullptr || tw_path_parent(path, parent, sizeof parent) != 0) {
        return -1;
    }
    return rmdir_below(parent, path);
}

// ---- Header blocks ----------------------------------------------------------------------

// Whether buf[0, len) holds the empty line that ends a header; scanning starts a little
// before from so a line end split across reads is still seen.
static bool header_block_ended(const char* buf, uint64_t len, uint64_t from) {
    uint64_t start = from > 3 ? from - 3 : 0;
    if (start == 0 && len > 0 &&
        (buf[0] == '\n' || (len > 1 && buf[0] == '\r' && buf[1] == '\n'))) {
        return true; // no header lines at all
    }
    for (uint64_t i = start; i + 1 < len; i++) {
        if (buf[i] == '\n' &&
            (buf[i + 1] == '\n' || (i + 2 < len && buf[i + 1] == '\r' && buf[i + 2] == '\n'))) {
            return true;
        }
    }
    return false;
}

int32_t twmail_maildir_read_header_folder(const char* root, const char* user, const char* folder,
                                          const char* name, uint8_t is_new, char** data,
                                          uint64_t* length) {
    const char* const leaves[] = {is_new ? "new" : "cur", is_new ? "cur" : "new"};
    // Most headers fit the first read; larger ones double up to the limit.
    static constexpr uint64_t first_read = 4096;
    char sub[TWMAIL_MAILDIR_NAME_SIZE];
    if (data == nullptr || length == nullptr || !message_name_ok(name) ||
        mailbox_sub(root, user, folder, sub, sizeof sub) != 0) {
        return -1;
    }
    int fd = -1;
    uint64_t size = 0;
    for (const char* leaf : leaves) {
        char path[TWMAIL_MAILDIR_PATH_SIZE];
        if (message_path(path, sizeof path, root, user, sub, leaf, name) != 0) {
            return -1;
        }
        fd = open_message(root, path, &size);
        if (fd >= 0) {
            break;
        }
    }
    // Renamed by another session since the listing: found by its base name.
    const char* leaf = nullptr;
    char found[TWMAIL_MAILDIR_NAME_SIZE];
    char path[TWMAIL_MAILDIR_PATH_SIZE];
    if (fd < 0 && locate_message(root, user, sub, name, &leaf, found, sizeof found) == 0 &&
        message_path(path, sizeof path, root, user, sub, leaf, found) == 0) {
        fd = open_message(root, path, &size);
    }
    if (fd < 0) {
        return -1;
    }
    uint64_t limit =
        size < TWMAIL_MAILDIR_HEADER_MAX_BYTES ? size : TWMAIL_MAILDIR_HEADER_MAX_BYTES;
    uint64_t cap = limit < first_read ? limit : first_read;
    char* buf = static_cast<char*>(malloc(static_cast<size_t>(cap) + 1));
    uint64_t done = 0;
    int32_t rc = buf != nullptr ? 0 : -1;
    while (rc == 0 && done < limit) {
        if (done == cap) {
            uint64_t grown_cap = cap * 2 < limit ? cap * 2 : limit;
            char* grown = static_cast<char*>(realloc(buf, static_cast<size_t>(grown_cap) + 1));
            if (grown == nullptr) {
                rc = -1;
                break;
            }
            buf = grown;
            cap = grown_cap;
        }
        ssize_t n = read(fd, buf + done, static_cast<size_t>(cap - done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            rc = n < 0 ? -1 : 0;
            break; // an error, or the file shrank meanwhile
        }
        uint64_t before = done;
        done += static_cast<uint64_t>(n);
        if (header_block_ended(buf, done, before)) {
            break;
        }
    }
    (void)close(fd);
    if (rc != 0) {
        free(buf);
        return -1;
    }
    buf[done] = '\0';
    *data = buf;
    *length = done;
    return 0;
}

// Mail store: one maildir per user under the mail root, folders as ".NAME" beside the
// INBOX directories, message files named "%ld.P%dQ%u.HOST;2,<flags>". A message
// becomes visible by one rename from tmp into new. Each mailbox directory also holds its
// UID list ("twmail-uidlist": UID validity, next UID, the change count, one "UID BASE" line
// per message with its change count and flag letters on a "=" line after it),
// rewritten atomically under an fcntl open-file-description lock on "twmail-uidlist.lock",
// so UIDs stay the same for every process and host that shares the tree.
//
// Every operation takes the mail root and the user name first and fails with -1 for a null
// argument or a user name that twmail_validate_username rejects. A folder argument that is
// null, empty or "INBOX" in any case means the user's INBOX. Message text is a pointer and a
// length and is stored byte for byte; it may hold NUL bytes. No link below the mail root is
// ever followed, in any part of a path: a user directory, folder or message file that is a
// link is no part of the store.
#ifndef TWMAIL_MAILDIR_H
#define TWMAIL_MAILDIR_H

#include <cstddef>
#include <cstdint>

#include "libtwutil/tw_platform.h"

// Every path the store builds fits here, NUL included; a longer one fails the operation.
constexpr size_t TWMAIL_MAILDIR_PATH_SIZE = TW_PATH_SIZE;
// Message file names and folder subdirectory names.
constexpr size_t TWMAIL_MAILDIR_NAME_SIZE = 256;
// The smallest buffer twmail_maildir_gen_name accepts.
constexpr size_t TWMAIL_MAILDIR_GEN_NAME_MIN_SIZE = 64;
// The smallest buffer twmail_maildir_flags_str accepts: five system letters, 26 keyword
// letters and the NUL.
constexpr size_t TWMAIL_MAILDIR_FLAGS_MIN_SIZE = 32;
// First allocation of a listing; it then doubles as far as memory allows.
constexpr int32_t TWMAIL_MAILDIR_LIST_INITIAL = 256;
// A read loads the whole file; larger files are refused so one FETCH stays bounded.
constexpr uint64_t TWMAIL_MAILDIR_READ_MAX_BYTES = 64UL * 1024 * 1024;
// Mailbox names of one user reported by twmail_maildir_list_folders, INBOX included.
constexpr int32_t TWMAIL_MAILDIR_FOLDERS_MAX = 128;

// Flag bits, written as the letters D F R S T after ";2," in a file name.
constexpr uint32_t TWMAIL_FLAG_SEEN = 1;     // S
constexpr uint32_t TWMAIL_FLAG_ANSWERED = 2; // R
constexpr uint32_t TWMAIL_FLAG_FLAGGED = 4;  // F
constexpr uint32_t TWMAIL_FLAG_DELETED = 8;  // T
constexpr uint32_t TWMAIL_FLAG_DRAFT = 16;   // D
// Never part of a file name: the listing that claimed the message as recent for its session.
constexpr uint32_t TWMAIL_FLAG_RECENT = 32;
// Keywords: bit 64 << i is keyword i of the mailbox's keyword table, written as the
// lower-case letter 'a' + i after the system letters.
constexpr int32_t TWMAIL_MAILDIR_KEYWORDS_MAX = 26;
constexpr uint32_t TWMAIL_FLAG_KEYWORD_FIRST = 64;
constexpr uint32_t TWMAIL_FLAG_KEYWORDS = 0xFFFFFFC0u;
// The system flags a file name carries.
constexpr uint32_t TWMAIL_FLAG_SYSTEM = 31;
// Everything a file name carries: system flags and keywords.
constexpr uint32_t TWMAIL_FLAG_STORED = TWMAIL_FLAG_SYSTEM | TWMAIL_FLAG_KEYWORDS;
// A keyword name with its NUL; longer names are refused.
constexpr size_t TWMAIL_MAILDIR_KEYWORD_SIZE = 64;

// A mailbox's keyword names by index (the letter 'a' + index); "" for an unused index.
struct twmail_maildir_keywords {
    char names[TWMAIL_MAILDIR_KEYWORDS_MAX][TWMAIL_MAILDIR_KEYWORD_SIZE];
};

// Options of twmail_maildir_list_mailbox.
constexpr uint32_t TWMAIL_LIST_SIZES = 1; // read every size (one stat per message)
// Claim the messages no listing has claimed yet: they carry TWMAIL_FLAG_RECENT in this
// listing and in no other (the claim is recorded in the UID list under its lock).
constexpr uint32_t TWMAIL_LIST_RECENT = 2;

// One message of a listing.
struct twmail_msg {
    char filename[TWMAIL_MAILDIR_NAME_SIZE]; // file name without directory
    uint32_t uid;                            // from the mailbox's UID list; listing order
    uint32_t flags;                          // TWMAIL_FLAG_* read from the name
    int64_t timestamp;                       // leading number of the name, seconds
    int64_t size;                            // file size in bytes; -1 not read yet
    uint8_t is_new;                          // 1 found in new, 0 found in cur
    uint64_t modseq; // set by the listing: the mailbox's change count when it last changed
};

// What a mailbox looked like when it was listed: the modification times (nanoseconds) of
// new, cur and the UID list, and the counts its lock file keeps (read past the caches of a
// network file system's client, so another server's change shows at once). A time within a second
// of taken_ns may hide a later change made in the same clock tick, so such a stamp never counts as
// unchanged. A change the listing's own session makes (twmail_maildir_change_flags_own) moves the
// times on instead of spoiling the stamp; what another program may have done in the tick of that
// change is then looked for by one full listing from verify_ns on.
struct twmail_maildir_stamp {
    int64_t new_ns;
    int64_t cur_ns;
    int64_t list_ns;
    uint64_t list_ino;
    int64_t taken_ns;  // 0: unknown, always changed
    int64_t verify_ns; // 0: none due; else changed from this time (CLOCK_REALTIME ns) on
    uint64_t list_gen; // what the lock file counted: lists written
    uint64_t changes;  // and flag changes made
};

// A listing of one mailbox in UID order. A zeroed record is a valid empty listing; the
// caller frees it with twmail_msglist_free.
struct twmail_msglist {
    twmail_msg* msgs; // owned (heap), UID order; null when empty
    int32_t count;
    int32_t capacity;
    uint32_t uid_next;          // above every UID the mailbox ever gave
    uint32_t uid_validity;      // from the UID list
    twmail_maildir_stamp stamp; // set by the listing; see twmail_maildir_changed
    uint32_t first_recent;      // UIDs from here on were claimed by no listing (before this one)
    twmail_maildir_keywords keywords; // set by the listing: the mailbox's keyword table
    uint64_t highest_modseq;          // set by the listing: the mailbox's change count
};

// The mailbox names of one user: "INBOX" first, then the folders in directory order.
struct twmail_folderlist {
    char names[TWMAIL_MAILDIR_FOLDERS_MAX][TWMAIL_MAILDIR_NAME_SIZE];
    int32_t count; // 1 to TWMAIL_MAILDIR_FOLDERS_MAX
};

// ---- Durability switch ----------------------------------------------------------------

// On (the default): every delivery flushes the message file before its rename into new and
// the new directory after it, so a message acknowledged to a client survives a crash.
// Off: no flush, for hosts that value speed over crash safety. The store's own setting,
// process-wide: the runtime sets it at start from its durability option (the queue is given
// the same value at its init). Any thread.
void twmail_maildir_set_fsync(uint8_t on);
uint8_t twmail_maildir_fsync_enabled(void);

// ---- Host part of new names ------------------------------------------------------------

// Longest host part of message and queue file names.
constexpr size_t TWMAIL_MAILDIR_HOST_MAX = 64;
// The host part until one is set.
constexpr char TWMAIL_MAILDIR_HOST_DEFAULT[] = "localhost";
// 0 when host may stand in a file name: 1 to TWMAIL_MAILDIR_HOST_MAX bytes, none of them
// "/", ":", ";" or a control byte; else -1 (nothing logged).
int32_t twmail_maildir_host_ok(const char* host);
// Sets the host part of every name made from now on: servers that share one mail tree
// need distinct ones, or two processes with the same id could make the same name. 0, or
// -1 with the part unchanged when twmail_maildir_host_ok refuses it. Process-wide.
int32_t twmail_maildir_set_host(const char* host);
// The current host part (never null; stays valid while the process runs). Any thread.
const char* twmail_maildir_host(void);

// ---- Names, paths, flags --------------------------------------------------------------

// 0 for an acceptable user name; -1 (logged at ERROR) for null or empty, one holding "..",
// or one holding "/", "\", CR or LF.
int32_t twmail_validate_username(const char* name);
// 0 for an acceptable folder name (null and empty are acceptable: INBOX); -1 (logged) for
// one holding "..", a shell or path character (LF CR " $ & ' ( ) / ; \ ` { | }), or ".".
int32_t twmail_validate_folder(const char* folder);
// The same rule for a directory name read from the disk (a listing): a refusal is logged at
// DEBUG, since a directory another program made is no error and would be seen at every pass.
int32_t twmail_validate_listed_folder(const char* folder);
// The subdirectory of a folder: "" for null, empty or INBOX in any case, else "." + name.
// 0, or -1 when out is null, out_size is below 2 or the result does not fit.
int32_t twmail_maildir_folder_sub(const char* folder, char* out, size_t out_size);
// ROOT/USER, ROOT/USER/X (sub or leaf, whichever is given) or ROOT/USER/SUB/LEAF.
// sub may be "" and leaf null. 0, or -1 when the path does not fit.
int32_t twmail_folder_path(char* out, size_t out_size, const char* root, const char* user,
                           const char* sub, const char* leaf);
// Creates one directory level (mode 0700) of path, which is root itself or lies below it,
// unless a directory of that name exists (a link or a file there is no directory, and no
// link below root is followed). 0, or -1 (logged when it cannot be created).
int32_t twmail_ensure_dir(const char* root, const char* path);
// Makes ROOT, ROOT/USER and its cur, new and tmp. 0, or -1 at the first failure.
int32_t twmail_maildir_init(const char* root, const char* user);
// Writes a fresh message name "%ld.P%dQ%u.HOST;2," with the host part set by
// twmail_maildir_set_host (any thread). 0, or -1 when out is null, out_size is below
// TWMAIL_MAILDIR_GEN_NAME_MIN_SIZE or the name does not fit.
int32_t twmail_maildir_gen_name(char* out, size_t out_size);
// Flag bits from the letters after the first ";2," of name: the system letters D F R S T and
// the keyword letters a to z (null: 0).
int32_t twmail_maildir_parse_flags(const char* name);
// Flag letters in the order D F R S T, then the keyword letters a to z. 0, or -1 when out is
// null or out_size is below TWMAIL_MAILDIR_FLAGS_MIN_SIZE.
int32_t twmail_maildir_flags_str(int32_t flags, char* out, size_t out_size);

// ---- Keywords ---------------------------------------------------------------------------

// 0 for a keyword name the store keeps: 1 to TWMAIL_MAILDIR_KEYWORD_SIZE - 1 bytes of
// printable ASCII without space, ( ) { " \ % * ]; else -1.
int32_t twmail_maildir_keyword_ok(const char* name, size_t len);
// The flag bit of the keyword of len bytes at name (ASCII case ignored) in the table; 0 when
// the table has no such keyword (also for null arguments).
uint32_t twmail_maildir_keyword_bit(const twmail_maildir_keywords* table, const char* name,
                                    size_t len);
// Reads a mailbox's keyword table ("twmail-keywords"); a mailbox without one has none. 0, or
// -1 (table emptied).
int32_t twmail_maildir_keywords_read(const char* root, const char* user, const char* folder,
                                     twmail_maildir_keywords* table);
// Gives each of the count names (lens[i] bytes at names[i]) its letter in the mailbox's table,
// adding the names it lacks under the mailbox's lock, so every session and server agrees on
// the letters. *bits receives their flag bits, table (may be null) the table after. 0, or -1
// (nothing added) when a name is refused or the table would pass TWMAIL_MAILDIR_KEYWORDS_MAX.
int32_t twmail_maildir_keywords_add(const char* root, const char* user, const char* folder,
                                    const char* const* names, const size_t* lens, int32_t count,
                                    uint32_t* bits, twmail_maildir_keywords* table);

// ---- Listing --------------------------------------------------------------------------

// UID validity of a user's INBOX: a 31-bit hash of the root path text and the user name.
uint32_t twmail_maildir_inbox_uid_validity(const char* root, const char* user);
// The order of a mailbox before it had a UID list (the UIDs it then gets): timestamp
// ascending, then file name as unsigned bytes.
int32_t twmail_msg_cmp(const twmail_msg* a, const twmail_msg* b);
// Appends the regular files of dir whose names do not begin with "." to list (unsorted,
// uid 0). A missing directory adds nothing.
void twmail_scan_dir(const char* dir, uint8_t is_new, twmail_msglist* list);
// Lists INBOX (new and cur, in UID order; files the UID list lacks get the next UIDs in
// delivery order, a mailbox without a list gets one). 0 also when the maildir does not
// exist; -1 for a null argument, a rejected user, or a UID list that cannot be updated.
// Caller frees the list with twmail_msglist_free. Any thread.
int32_t twmail_maildir_list(const char* root, const char* user, twmail_msglist* list);
// Lists any mailbox (folder null, "" or INBOX: as twmail_maildir_list). A folder that does
// not exist lists as empty with 0. Caller frees the list with twmail_msglist_free.
int32_t twmail_maildir_list_folder(const char* root, const char* user, const char* folder,
                                   twmail_msglist* list);
// As twmail_maildir_list_folder, but sizes are not read: entries carry size -1 until
// twmail_maildir_msg_size reads them, so listing a mailbox costs no stat per message.
int32_t twmail_maildir_list_folder_names(const char* root, const char* user, const char* folder,
                                         twmail_msglist* list);
// The size of a listed message of that mailbox: m->size when known, else read once (one
// lstat) and kept in m->size. -1 when the file is gone or not a regular file.
int64_t twmail_maildir_msg_size(const char* root, const char* user, const char* folder,
                                twmail_msg* m);
// As twmail_maildir_list_folder with TWMAIL_LIST_* options; a folder that does not exist,
// or whose directory is a symbolic link, lists as empty.
int32_t twmail_maildir_list_mailbox(const char* root, const char* user, const char* folder,
                                    uint32_t options, twmail_msglist* list);
// 1 when the mailbox may have changed since list was made (also when that cannot be told),
// 0 when its directories and UID list are as they were: three stats, no listing.
int32_t twmail_maildir_changed(const char* root, const char* user, const char* folder,
                               const twmail_msglist* list);
// Frees the entries and zeroes every field; null is ignored.
void twmail_msglist_free(twmail_msglist* list);
// 1 for INBOX and for a folder directory with a cur entry (never a symbolic link), else 0.
int32_t twmail_maildir_folder_exists(const char* root, const char* user, const char* folder);
// Gives the named messages (file names of that mailbox, renamed since or not) their UIDs,
// new ones the next UIDs in the order given. uids receives count values (0 for a name not
// recorded); *uid_validity the mailbox's. 0, or -1 (nothing recorded).
int32_t twmail_maildir_assign_uids(const char* root, const char* user, const char* folder,
                                   const char* const* names, int32_t count, uint32_t* uids,
                                   uint32_t* uid_validity);

// ---- Delivery -------------------------------------------------------------------------

// Delivers to INBOX through the user's filter rules (the maildir is made on first use); a
// rule naming a folder name the store refuses keeps the message in INBOX. 0 when stored whole
// (flushed when the durability switch is on) or dropped by a rule; -1 otherwise, and then nothing
// is left in tmp or new.
int32_t twmail_maildir_deliver(const char* root, const char* user, const char* data,
                               uint64_t length);
// Delivers straight into a mailbox (made when missing); INBOX goes through the filters.
int32_t twmail_maildir_deliver_folder(const char* root, const char* user, const char* folder,
                                      const char* data, uint64_t length);
// As twmail_maildir_deliver_folder, and the file's times are set to internal_date
// (seconds since 1970, UTC). A date below 1 means none; with a date, INBOX skips the filters.
int32_t twmail_maildir_deliver_folder_ts(const char* root, const char* user, const char* folder,
                                         const char* data, uint64_t length, int64_t internal_date);

// Staged delivery, so that messages finishing together share their flushes: stage writes
// the file into tmp and chooses its name; commit flushes each file, renames each into new
// (never replacing) and flushes each touched new directory once; abort deletes the file.
// twmail_maildir_deliver is stage plus commit of one.
enum twmail_maildir_stage_state : int32_t {
    TWMAIL_STAGE_NONE = 0,      // nothing staged, or staging failed: commit gives -1
    TWMAIL_STAGE_WRITTEN = 1,   // the text is in tmp and fd is open; commit or abort it
    TWMAIL_STAGE_DISCARDED = 2, // a filter rule dropped it: commit gives 0, stores nothing
    TWMAIL_STAGE_DONE = 3,      // committed or aborted; result holds the outcome
};
// Which delivery staged the message; it picks the log lines.
enum twmail_maildir_stage_kind : int32_t {
    TWMAIL_STAGE_INBOX = 0,
    TWMAIL_STAGE_FOLDER = 1,
    TWMAIL_STAGE_DATED = 2,
};
// One staged message. A zeroed record is an empty one (state NONE); fd is only valid in
// state WRITTEN. Each written record holds one open descriptor until commit or abort, so a
// caller keeps its batches to a few dozen messages.
struct twmail_maildir_staged {
    int32_t state;  // twmail_maildir_stage_state
    int32_t kind;   // twmail_maildir_stage_kind
    int32_t fd;     // owned while WRITTEN
    int32_t result; // after commit: 0 stored (or discarded), -1 failed
    uint64_t length;
    char user[TWMAIL_MAILDIR_NAME_SIZE]; // for log lines (may be cut)
    char tmp_path[TWMAIL_MAILDIR_PATH_SIZE];
    char new_path[TWMAIL_MAILDIR_PATH_SIZE];
    char root[TWMAIL_MAILDIR_PATH_SIZE]; // set by staging: the paths lie below it
};

// Stages a delivery to INBOX through the filter rules. 0 when the record is WRITTEN or
// DISCARDED; -1 (record NONE, nothing left on disk) otherwise. s is always reset first.
int32_t twmail_maildir_stage(twmail_maildir_staged* s, const char* root, const char* user,
                             const char* data, uint64_t length);
struct twmail_filter_cache;
// As twmail_maildir_stage, with the filter cache of the batch the delivery belongs to
// (null: none).
int32_t twmail_maildir_stage_cached(twmail_maildir_staged* s, const char* root, const char* user,
                                    const char* data, uint64_t length,
                                    twmail_filter_cache* filters);
// Stages a delivery into a mailbox, as twmail_maildir_deliver_folder.
int32_t twmail_maildir_stage_folder(twmail_maildir_staged* s, const char* root, const char* user,
                                    const char* folder, const char* data, uint64_t length);
// Stages a delivery with an internal date, as twmail_maildir_deliver_folder_ts.
int32_t twmail_maildir_stage_folder_ts(twmail_maildir_staged* s, const char* root, const char* user,
                                       const char* folder, const char* data, uint64_t length,
                                       int64_t internal_date);
// Commits count records (null entries are skipped): sets each record's result and state
// DONE. Gives the number of records whose result is 0. A record that fails leaves nothing
// in tmp or new.
int32_t twmail_maildir_commit(twmail_maildir_staged* const* batch, int32_t count);
// Deletes a WRITTEN record's temporary file (result -1, state DONE); other states and
// null are left as they are.
void twmail_maildir_abort(twmail_maildir_staged* s);

// ---- Reading and changing messages ----------------------------------------------------

// Reads INBOX message name (cur first, then new) into a heap buffer with one NUL after the
// text; the caller frees *data with free. 0, or -1 (not found, not a regular file, larger
// than TWMAIL_MAILDIR_READ_MAX_BYTES, out of memory).
int32_t twmail_maildir_read(const char* root, const char* user, const char* name, char** data,
                            uint64_t* length);
int32_t twmail_maildir_read_folder(const char* root, const char* user, const char* folder,
                                   const char* name, char** data, uint64_t* length);
// As twmail_maildir_read_folder for a listed message: its file is opened where the listing
// saw it (one open), and looked for by its base name only when it has moved since.
int32_t twmail_maildir_read_listed(const char* root, const char* user, const char* folder,
                                   const twmail_msg* m, char** data, uint64_t* length);
// The same with root already opened by tw_beneath_root_open (root_fd -1: opened here), so
// a command that reads many messages takes one descriptor per message, not two.
int32_t twmail_maildir_read_listed_from(int32_t root_fd, const char* root, const char* user,
                                        const char* folder, const twmail_msg* m, char** data,
                                        uint64_t* length);
// Opens a message of a mailbox (in cur/ or new/, wherever it is now) to be read in pieces,
// so a large one need never be held whole. The descriptor with *length set, or -1 (not
// found, not a regular file). Close it with twmail_maildir_close_message.
int32_t twmail_maildir_open_folder(const char* root, const char* user, const char* folder,
                                   const char* name, uint64_t* length);
// Reads up to len bytes at offset off of an opened message: the count, 0 at its end, -1.
int64_t twmail_maildir_read_piece(int32_t fd, uint64_t off, char* buf, size_t len);
// Closes an opened message and sets *fd to -1; -1 is ignored.
void twmail_maildir_close_message(int32_t* fd);
// Gives the message exactly the given flags by renaming it to cur/BASE;2,LETTERS (never
// replacing another file). 0 done or nothing to do, -1 failed.
int32_t twmail_maildir_set_flags(const char* root, const char* user, const char* name,
                                 int32_t flags);
int32_t twmail_maildir_set_flags_folder(const char* root, const char* user, const char* folder,
                                        const char* name, int32_t flags);
// Changes a message's flags as they are on disk now (another server may have changed them
// since the caller listed it): the bits of set are given, those of clear taken, under the
// mailbox's lock, so no change made at the same time is lost. The flags on disk go to *now
// and the message's file name to new_name (either may be null). 0, or -1 failed.
int32_t twmail_maildir_change_flags(const char* root, const char* user, const char* folder,
                                    const char* name, uint32_t set, uint32_t clear, uint32_t* now,
                                    char* new_name, size_t new_name_size);
// As twmail_maildir_change_flags, for a message of the caller's listing: stamp (that
// listing's, may be null) takes the times the change left when the mailbox was as it says
// before the change (looked at under the lock), so the session's own change does not make
// twmail_maildir_changed answer 1; else it is marked unknown.
int32_t twmail_maildir_change_flags_own(const char* root, const char* user, const char* folder,
                                        const char* name, uint32_t set, uint32_t clear,
                                        uint32_t* now, char* new_name, size_t new_name_size,
                                        twmail_maildir_stamp* stamp);
// Deletes every message flagged \Deleted on disk and takes it out of the UID list. The
// number deleted, or -1.
int32_t twmail_maildir_expunge(const char* root, const char* user);
int32_t twmail_maildir_expunge_folder(const char* root, const char* user, const char* folder);
// As twmail_maildir_expunge_folder, limited to the messages with these names (their base
// names: a message renamed since is still found). The number deleted, or -1.
int32_t twmail_maildir_expunge_names(const char* root, const char* user, const char* folder,
                                     const char* const* names, int32_t count);
// A message's change count as a change of the caller's own left it.
struct twmail_maildir_modseq {
    uint32_t uid;
    uint64_t modseq;
};
// What a change of the caller's own to its listed mailbox (an expunge, a move out) did. The
// caller sets the known_ fields from its listing; the rest is set by the change: the UIDs
// it took out and the change counts it gave (both owned, free() them), the mailbox's change
// count after it, whether it wrote the UID list, and whether it found the mailbox changed
// by someone else as well.
struct twmail_maildir_expunged {
    uint32_t known_validity;
    uint32_t known_uid_next;
    uint64_t known_modseq;
    uint32_t* uids;
    int32_t count;
    twmail_maildir_modseq* changed;
    int32_t changed_count;
    uint64_t highest_modseq;
    uint8_t lists;
    uint8_t other_change;
};
// As twmail_maildir_expunge_names (names null: every \Deleted message), for the mailbox of
// the caller's listing: stamp (that listing's) is moved past the expunge when the mailbox
// was as it says before it (looked at under the lock), else marked unknown, so the caller
// can drop the UIDs of gone from its listing instead of listing again. The number deleted,
// or -1.
int32_t twmail_maildir_expunge_own(const char* root, const char* user, const char* folder,
                                   const char* const* names, int32_t count,
                                   twmail_maildir_stamp* stamp, twmail_maildir_expunged* gone);
// Copies a message into the target mailbox with its flags and its time (name and file
// times); the filter rules do not apply, so a move can never lose it to a discard rule.
// new_name (may be null) receives the copy's file name. 0 when the copy exists, -1 failed.
int32_t twmail_maildir_copy(const char* root, const char* user, const char* src_folder,
                            const char* name, const char* dst_folder);
int32_t twmail_maildir_copy_named(const char* root, const char* user, const char* src_folder,
                                  const char* name, const char* dst_folder, char* new_name,
                                  size_t new_name_size);
// A message that arrives in pieces (an IMAP APPEND literal) is written straight into the
// mailbox's tmp: begin makes the empty file (named with date, 0: now) after removing files
// older than 36 hours from tmp, write appends to it, commit flushes it (when durable writes
// are on), sets its times to date and moves it into the mailbox with the flags (no filter
// rules: it lands where it was asked to go); new_name (may be null) receives its file name.
// Each gives 0 or -1; commit removes the file when it fails.
int32_t twmail_maildir_tmp_begin(const char* root, const char* user, const char* folder,
                                 int64_t date, char* path, size_t path_size);
int32_t twmail_maildir_tmp_write(const char* root, const char* path, const char* data,
                                 uint64_t length);
int32_t twmail_maildir_tmp_commit(const char* root, const char* user, const char* folder,
                                  const char* path, int64_t date, int32_t flags, char* new_name,
                                  size_t new_name_size);
// Moves messages of the user's maildir into another mailbox, each by one rename (it is in
// exactly one of them at every moment), and records them in both UID lists. uids receives
// count values: the UID in the target, 0 for a message not moved; *uid_validity the
// target's. The number moved, or -1 for bad arguments or the same mailbox twice.
int32_t twmail_maildir_move(const char* root, const char* user, const char* src_folder,
                            const char* const* names, int32_t count, const char* dst_folder,
                            uint32_t* uids, uint32_t* uid_validity);
// As twmail_maildir_move, for the mailbox of the caller's listing: stamp (that listing's) is
// moved past the move when the source was as it says before it and every name moved, else
// marked unknown; gone (its known_ fields set by the caller) takes the change counts the
// source's messages were given and its change count after the move (no UIDs: the caller
// knows which it moved).
int32_t twmail_maildir_move_own(const char* root, const char* user, const char* src_folder,
                                const char* const* names, int32_t count, const char* dst_folder,
                                uint32_t* uids, uint32_t* uid_validity, twmail_maildir_stamp* stamp,
                                twmail_maildir_expunged* gone);

// ---- Folders --------------------------------------------------------------------------

// Makes ROOT/USER/.FOLDER with cur, new and tmp (ROOT/USER must exist); a folder made here
// gets a UID validity no earlier folder of the user had. 0 exists now (INBOX: nothing to
// do), -1 failed.
int32_t twmail_maildir_create_folder(const char* root, const char* user, const char* folder);
// Removes a folder and everything in it; INBOX is never deleted (-1). 0 deleted, -1 failed.
int32_t twmail_maildir_delete_folder(const char* root, const char* user, const char* folder);
// Renames a folder; fails when the target exists or either name means INBOX. The folder
// keeps its UIDs under a fresh UID validity.
int32_t twmail_maildir_rename_folder(const char* root, const char* user, const char* old_folder,
                                     const char* new_folder);
// Fills list with INBOX and the folders that have a cur entry. 0, or -1.
int32_t twmail_maildir_list_folders(const char* root, const char* user, twmail_folderlist* list);
// The special use a folder was created with ("\\Sent"; "" when none) into out. 0, or -1.
int32_t twmail_maildir_special_use(const char* root, const char* user, const char* folder,
                                   char* out, size_t out_size);
// Records the special use of an existing folder. 0, or -1.
int32_t twmail_maildir_set_special_use(const char* root, const char* user, const char* folder,
                                       const char* use);
// What a user's mail takes: the bytes and the number of the messages of INBOX and every
// folder. 0, or -1 (the user's name refused or out of memory).
int32_t twmail_maildir_usage(const char* root, const char* user, uint64_t* bytes,
                             int64_t* messages);
// Writes an empty UID list for a mailbox that has none (folder "" is INBOX), so the
// messages that arrive later are recent; a mailbox with a list is left alone. 0, or -1.
int32_t twmail_maildir_uids_begin(const char* root, const char* user, const char* folder);
// The user's folder names (INBOX not among them), one per line, however many there are, in
// a heap text the caller frees (empty when there are none). 0, or -1 (*text null).
int32_t twmail_maildir_folder_names(const char* root, const char* user, char** text);
// The user's subscribed mailbox names, one per line, in a heap text the caller frees (null
// when there is no subscription file yet). 0, or -1.
int32_t twmail_maildir_subscriptions(const char* root, const char* user, char** text);
// Adds (on 1) or removes (on 0) one name from the user's subscriptions; a user without a
// subscription file starts from start_names (one per line, may be null). 0, or -1.
int32_t twmail_maildir_subscribe(const char* root, const char* user, const char* name, uint8_t on,
                                 const char* start_names);
// Removes a directory tree; symbolic links are deleted, never followed. 0 gone, -1 otherwise.
int32_t twmail_rmdir_recursive(const char* path);

// ---- Header blocks ----------------------------------------------------------------------

// A header-only read stops here; a header that has not ended by then is given cut.
constexpr uint64_t TWMAIL_MAILDIR_HEADER_MAX_BYTES = 1024UL * 1024;

// Reads the header block of a message of a mailbox: the bytes up to and including the empty
// line that ends it (a little more may follow), or up to TWMAIL_MAILDIR_HEADER_MAX_BYTES or the
// end of the file, in a heap buffer with one NUL after the text; the body is not read. It
// looks in new first when is_new (where a listing saw it), else in cur, then in the other.
// The caller frees *data with free. 0, or -1 (not found, not a regular file, out of memory).
int32_t twmail_maildir_read_header_folder(const char* root, const char* user, const char* folder,
                                          const char* name, uint8_t is_new, char** data,
                                          uint64_t* length);

// ---- Cache of what FETCH computes ----------------------------------------------------------

// What a record holds for a message.
enum twmail_maildir_cache_kind : int32_t {
    TWMAIL_CACHE_ENVELOPE = 0,
    TWMAIL_CACHE_BODYSTRUCTURE = 1,
    TWMAIL_CACHE_BODY = 2,
    // The lines of the header fields clients ask for (the IMAP side's list), in file order.
    TWMAIL_CACHE_HEADER_FIELDS = 3,
    TWMAIL_CACHE_KINDS = 4,
};
struct twmail_maildir_cache;
// Reads a mailbox's cache ("twmail-cache") as it stands for the UID validity (records of
// another validity count as none). 0 and *out (free with twmail_maildir_cache_free), or -1.
int32_t twmail_maildir_cache_open(const char* root, const char* user, const char* folder,
                                  uint32_t validity, twmail_maildir_cache** out);
// 1 with the record's bytes for the listed message (valid until the next put or free of the
// handle), 0 when the cache has none made from that message's file (also for a null handle).
int32_t twmail_maildir_cache_get(const twmail_maildir_cache* c, const twmail_msg* m, int32_t kind,
                                 const char** data, size_t* len);
// Adds a record for the listed message, seen by get at once and written by the next flush. 0,
// or -1.
int32_t twmail_maildir_cache_put(twmail_maildir_cache* c, const twmail_msg* m, int32_t kind,
                                 const char* data, size_t len);
// Writes the records put since the last flush, under the mailbox's lock. 0, or -1.
int32_t twmail_maildir_cache_flush(twmail_maildir_cache* c, const char* user, const char* folder);
// Rewrites the file with only the records that serve a message of the listing (of the
// handle's validity) once it holds many more than that, under the mailbox's lock. 0 (also
// when nothing was to be done), or -1.
int32_t twmail_maildir_cache_compact(twmail_maildir_cache* c, const char* user, const char* folder,
                                     const twmail_msglist* l);
// Frees the handle and nulls it; null is ignored.
void twmail_maildir_cache_free(twmail_maildir_cache** c);
// The UID validity the handle was opened for (0 for null).
uint32_t twmail_maildir_cache_validity(const twmail_maildir_cache* c);

// ---- Listings kept between sessions -----------------------------------------------------

// The last listings of a few large mailboxes, so a session that opens one the directories
// show unchanged gets a copy instead of a fresh listing. Any thread may use a memo; the
// runtime makes one for all its event loops.
struct twmail_maildir_memo;
// 0 and *out (free with twmail_maildir_memo_free), or -1 (out of memory).
int32_t twmail_maildir_memo_init(twmail_maildir_memo** out);
// Frees the memo and nulls it; null is ignored.
void twmail_maildir_memo_free(twmail_maildir_memo** memo);
// As twmail_maildir_list_mailbox, answered from the memo when the mailbox's directories and
// UID list are as they were when it was kept (see twmail_maildir_changed); a null memo
// always lists. The caller frees list with twmail_msglist_free. 0, or -1.
int32_t twmail_maildir_memo_list(twmail_maildir_memo* memo, const char* root, const char* user,
                                 const char* folder, uint32_t options, twmail_msglist* list);

// ---- Shared by the parts of the store ---------------------------------------------------

// Around a change of the caller's own (under the mailbox's lock, or around a batch of
// changes): before it, 1 when the mailbox is as stamp says (no change by anyone else since),
// else 0; after it, the stamp takes the new times when before said 1, else it is marked
// unknown; own_changes is the number of flag changes the caller made (each counted in the
// lock file) and own_lists the UID lists it wrote: one more made by anyone else marks the
// stamp unknown too. A full listing is
// then due a second on, for what another program may have done in the clock tick of the
// change (or during the batch).
int32_t twmail_maildir_stamp_same(const char* root, const char* user, const char* folder,
                                  const twmail_maildir_stamp* stamp);
void twmail_maildir_stamp_own_change(const char* root, const char* user, const char* folder,
                                     twmail_maildir_stamp* stamp, int32_t same,
                                     uint64_t own_changes, uint64_t own_lists);
// Counts one flag change in the lock file (lock_fd: the held lock). 0, or -1.
int32_t twmail_maildir_count_change(int lock_fd);
// Takes the mailbox's writer lock (the UID list's, which holds across hosts): the descriptor
// for twmail_maildir_unlock, or -1 (logged).
int twmail_maildir_lock(const char* root, const char* user, const char* folder);
void twmail_maildir_unlock(int fd);

// The directory of a mailbox (ROOT/USER or ROOT/USER/.FOLDER) after the name checks, and
// its subdirectory ("" for INBOX). 0, or -1.
int32_t twmail_maildir_mailbox_dir(const char* root, const char* user, const char* folder,
                                   char* dir, size_t dir_size, char* sub, size_t sub_size);
// Appends the messages of dir as twmail_scan_dir does; sizes only with want_size.
// dir lies below root; no link below root is followed.
void twmail_maildir_scan(const char* root, const char* dir, uint8_t is_new, uint8_t want_size,
                         twmail_msglist* list);
// Sorts a listing with the comparator (qsort contract) through an array of pointers.
void twmail_maildir_sort(twmail_msglist* list, int (*cmp)(const void*, const void*));
// Length of a file name's base: the text before ";2," (the whole name without one).
size_t twmail_maildir_base_len(const char* name);
// Gives the mailbox's UID list a UID validity no earlier mailbox of the user had (its
// UIDs stay; a missing list is made). 0, or -1.
int32_t twmail_maildir_renew_validity(const char* root, const char* user, const char* folder);
// The flags of a message of src_folder as the same message carries them in dst_folder: its
// keywords get the letters of dst_folder's table (added there when missing); keywords the
// source table does not name are dropped. 0, or -1.
int32_t twmail_maildir_keywords_remap(const char* root, const char* user, const char* src_folder,
                                      const char* dst_folder, uint32_t flags, uint32_t* out);
// Finds the file of a mailbox (cur first, then new) whose base name is name's. 0 with its
// directory leaf ("cur"/"new") and file name; -1 when there is none.
int32_t twmail_maildir_find_base(const char* root, const char* dir, const char* name,
                                 const char** leaf, char* found, size_t found_size);

#endif

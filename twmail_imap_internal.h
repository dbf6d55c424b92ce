// The IMAP service's own parts: what its files share with each other and what the unit
// tests call. Other modules see only twmail_imap.h.
#ifndef TWMAIL_IMAP_INTERNAL_H
#define TWMAIL_IMAP_INTERNAL_H

#include <cstddef>
#include <cstdint>

#include "twmail_imap.h"

// ---- Limits -------------------------------------------------------------------------------

// What the greeting and CAPABILITY announce, in one place so they never differ.
constexpr const char* TWMAIL_IMAP_CAPABILITIES =
    "IMAP4rev1 AUTH=PLAIN LITERAL+ IDLE MOVE UIDPLUS UNSELECT NAMESPACE ID ENABLE CHILDREN "
    "SPECIAL-USE CONDSTORE QRESYNC ESEARCH SEARCHRES SORT SORT=DISPLAY THREAD=ORDEREDSUBJECT "
    "THREAD=REFERENCES LIST-EXTENDED LIST-STATUS BINARY QUOTA QUOTA=RES-STORAGE QUOTA=RES-MESSAGE "
    "CREATE-SPECIAL-USE MULTIAPPEND COMPRESS=DEFLATE";
// Extra slots past the configured ones that only finish a TLS handshake to say "* BYE" to
// a client beyond the slots or over its address's limit (in plain text it would read as a
// broken record); when they are busy too, the connection is closed at once.
constexpr int32_t TWMAIL_IMAP_REFUSE_SLOTS = 4;
// A response line formatted on the stack up to this size; longer ones go to the heap.
constexpr size_t TWMAIL_IMAP_SEND_STACK_SIZE = 8192;
// One APPEND message: bigger literals are refused before any byte is read.
constexpr uint64_t TWMAIL_IMAP_MAX_LITERAL_BYTES = 67108864;
// One APPEND may carry this many messages, of this many bytes together (each also within
// MAX_LITERAL_BYTES); they wait in tmp until the command ends.
constexpr int32_t TWMAIL_IMAP_MULTIAPPEND_MAX = 1000;
constexpr uint64_t TWMAIL_IMAP_MULTIAPPEND_MAX_BYTES = 1073741824;
// A literal inside a command's arguments (a LOGIN password, a mailbox name).
constexpr uint64_t TWMAIL_IMAP_MAX_ARG_LITERAL_BYTES = 8192;
// A sequence or UID set longer than this is refused, never cut.
constexpr size_t TWMAIL_IMAP_SET_SIZE = 1024;
constexpr size_t TWMAIL_IMAP_WORD_SIZE = 64;
constexpr size_t TWMAIL_IMAP_PASSWORD_SIZE = 256;
// The names of a message's flags: the five system flags, \Recent and every keyword.
constexpr size_t TWMAIL_IMAP_FLAGS_TEXT_SIZE =
    64 + TWMAIL_MAILDIR_KEYWORDS_MAX * TWMAIL_MAILDIR_KEYWORD_SIZE;
// No data for this long ends an APPEND literal with "NO APPEND timeout".
constexpr int64_t TWMAIL_IMAP_APPEND_TIMEOUT_MS = 5000;
// IDLE looks at the mailbox this often (a few stats while nothing changed), so a client
// learns of a delivery, flag change or expunge by another session or server within a second;
// it ends on its own after IDLE_MAX_SECS.
constexpr int64_t TWMAIL_IMAP_IDLE_CHECK_MS = 400;
constexpr int64_t TWMAIL_IMAP_IDLE_MAX_SECS = 1800;
// A connection that has not logged in this long after it connected is closed, whatever
// it sends meanwhile, so clients without an account cannot hold the slots.
constexpr int64_t TWMAIL_IMAP_LOGIN_DEADLINE_SECS = 60;
// Silent connections after login are closed, so idle sockets cannot lock every user out.
constexpr int64_t TWMAIL_IMAP_AUTH_TIMEOUT_SECS = 30L * 60;
// Password guessing on one connection ends after this many failures.
constexpr int32_t TWMAIL_IMAP_MAX_AUTH_FAILURES = 3;
// A command that works through a mailbox message by message gives its loop back after
// this long, so the other clients of the loop wait at most one slice.
constexpr int64_t TWMAIL_IMAP_SLICE_MS = 5;
// Untagged replies of one FETCH are batched up to this size before they enter the queue.
// A whole-message body item is sent from its file in pieces of this size instead, while the
// output queue stays below its high-water mark, so a client costs about one queue's worth
// of memory whatever the message size.
constexpr size_t TWMAIL_IMAP_FETCH_BATCH_BYTES = 64UL * 1024;

// FETCH items other than body sections (bits of twmail_imap_fetch_spec.items).
constexpr uint32_t TWMAIL_IMAP_FETCH_UID = 1;
constexpr uint32_t TWMAIL_IMAP_FETCH_FLAGS = 2;
constexpr uint32_t TWMAIL_IMAP_FETCH_SIZE = 4;
constexpr uint32_t TWMAIL_IMAP_FETCH_INTERNALDATE = 8;
constexpr uint32_t TWMAIL_IMAP_FETCH_ENVELOPE = 16;
constexpr uint32_t TWMAIL_IMAP_FETCH_BODYSTRUCTURE = 32;
constexpr uint32_t TWMAIL_IMAP_FETCH_BODY = 64; // BODY without a section: the structure
constexpr uint32_t TWMAIL_IMAP_FETCH_MODSEQ = 128;

// Most ranges a VANISHED set argument or known-UIDs list may name.
constexpr int32_t TWMAIL_IMAP_UID_RANGES_MAX = 256;

// ---- Life ---------------------------------------------------------------------------------

// Opens the listener on every IPv4 address with 64 slots and no per-peer guard, as
// twmail_imap_init_ex with null options does.
int32_t twmail_imap_init(twmail_imap_server* s, int32_t port, const char* domain,
                         const char* maildir, twmail_tls_ctx* tls, twmail_auth* auth);
// The client slots and their number (the inline ones for a record init did not set up).
twmail_imap_client* twmail_imap_slots(const twmail_imap_server* s, int32_t* count);

// ---- Connections ----------------------------------------------------------------------------

// Formats one response line (no length limit), adds CR LF unless present, queues it.
// 0 queued, -1 not (null client, closed socket, format or memory failure).
int32_t twmail_imap_send(twmail_imap_client* c, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));
// Queues len bytes for the client and writes what the socket takes now. 0 queued, -1 not.
int32_t twmail_imap_write_all(twmail_imap_client* c, const void* data, uint64_t len);
// Reads what the client sent and handles it. 0 the connection stays, -1 it ended.
int32_t twmail_imap_read_lines(twmail_imap_server* s, twmail_imap_client* c);
// Frees the slot's resources and closes its socket (counters untouched).
void twmail_imap_client_close(twmail_imap_client* c);
// Handles one command line (no line end) of a client.
void twmail_imap_handle_line(twmail_imap_server* s, twmail_imap_client* c, const char* line);
// Whether the len bytes at tag form a tag a client can have sent: printable ASCII without
// the atom specials and without '+'. Only such a tag is echoed back in a response.
bool twmail_imap_tag_valid(const char* tag, size_t len);

// ---- Response builder and message commands ---------------------------------------------------

// Response bytes built before they enter the client's output queue.
struct twmail_imap_out {
    char* buf; // owned
    size_t len;
    size_t cap;
    uint8_t failed; // an allocation failed: the response is incomplete
};

void twmail_imap_out_add(twmail_imap_out* o, const void* data, size_t len);
void twmail_imap_out_text(twmail_imap_out* o, const char* text);
void twmail_imap_out_format(twmail_imap_out* o, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));
// Moves the built bytes into the output queue. 0, or -1 when bytes were lost.
int32_t twmail_imap_out_flush(twmail_imap_client* c, twmail_imap_out* o);
void twmail_imap_out_free(twmail_imap_out* o);

// Takes the set, the text up to the first space, and answers a missing rest or a set too
// long for the parser. 0 with *rest, or -1 answered.
int32_t twmail_imap_take_set(twmail_imap_client* c, const char* tag, const char* args,
                             bool is_fetch, char set[TWMAIL_IMAP_SET_SIZE], const char** rest);
// Parses a sequence set or, with is_uid, a UID set against the client's listing.
void twmail_imap_parse_set(twmail_imap_client* c, const char* set, bool is_uid, twmail_seqset* out);

// Appends "* VANISHED (EARLIER) " and the UIDs below the listing's next UID that it lacks,
// limited to the UID set text (null: all), in ranges, with the line end; nothing when there
// are none.
void twmail_imap_out_vanished(twmail_imap_out* o, const twmail_msglist* listing,
                              const char* uid_set);
// Sends the selected mailbox's "* FLAGS" and PERMANENTFLAGS lines: the system flags and the
// keywords of its table (read-only: no permanent flags).
void twmail_imap_send_flags(twmail_imap_client* c);
// Gives a message the flags of set and takes those of clear, applied to its flags on disk,
// and once the rename worked records its new name and flags. 0 or -1. The listing's entries
// become the session's own first: pointers into it taken before are no longer valid.
int32_t twmail_imap_apply_flags(twmail_imap_server* s, twmail_imap_client* c, twmail_msg* m,
                                uint32_t set, uint32_t clear);
void twmail_imap_cmd_store(twmail_imap_server* s, twmail_imap_client* c, const char* tag,
                           const char* args, bool is_uid);
// COPY, and MOVE when is_move.
void twmail_imap_cmd_copy(twmail_imap_server* s, twmail_imap_client* c, const char* tag,
                          const char* args, bool is_uid, bool is_move);
// Removes \Deleted messages on the worker and answers "<tag> <done_text>" (a constant text):
// those of the set only (null: all) of folder, or with folder null of the selected mailbox,
// whose changes are then announced. 0, or -1 out of memory (nothing answered).
int32_t twmail_imap_expunge_submit(twmail_imap_server* s, twmail_imap_client* c, const char* tag,
                                   const char* folder, const twmail_seqset* only,
                                   const char* done_text);
// UID EXPUNGE: removes the \Deleted messages of the UID set in args, no others.
void twmail_imap_cmd_uid_expunge(twmail_imap_server* s, twmail_imap_client* c, const char* tag,
                                 const char* args);

// ---- Message content: structure, envelope, search --------------------------------------------

struct twmail_mime_tree;

// Search keys a SEARCH may hold (each key, NOT, OR and parenthesis counts one).
constexpr int32_t TWMAIL_IMAP_SEARCH_MAX_NODES = 256;
// Nesting of parentheses, NOT and OR in one SEARCH.
constexpr int32_t TWMAIL_IMAP_SEARCH_MAX_DEPTH = 32;
// The text of string arguments of one SEARCH together (astrings, unquoted).
constexpr size_t TWMAIL_IMAP_SEARCH_TEXT_SIZE = 8192;

enum class twmail_imap_search_op : int32_t {
    ALL = 0,
    AND = 1, // children: the keys of a parenthesised list or of the whole program
    OR = 2,  // two children
    NOT = 3, // one child
    SET = 4, // sequence set (text holds it)
    UID_SET = 5,
    FLAG_SET = 6,   // flag bit set (value)
    FLAG_CLEAR = 7, // flag bit not set
    NEW = 8,        // recent and unseen
    OLD = 9,
    RECENT = 10,
    KEYWORD = 11, // keyword (arg) set
    UNKEYWORD = 12,
    HEADER = 13, // header field (field) contains text
    BODY = 14,
    TEXT = 15,
    BEFORE = 16, // internal date, value = day number
    ON = 17,
    SINCE = 18,
    SENTBEFORE = 19,
    SENTON = 20,
    SENTSINCE = 21,
    LARGER = 22,
    SMALLER = 23,
    NONE = 24,   // matches nothing (an empty set)
    MODSEQ = 25, // change count at least value
};

// One node of a parsed SEARCH; children follow their parent in the node array.
struct twmail_imap_search_node {
    twmail_imap_search_op op;
    int32_t child_count; // AND, OR, NOT
    int32_t size;        // nodes in this subtree, itself included
    int64_t value;       // flag bit, day number, size
    const char* field;   // HEADER: field name (NUL-terminated, in text); null for others
    const char* arg;     // string or set argument (NUL-terminated, in text)
    size_t arg_len;
};

// A parsed SEARCH program: node 0 is the AND of all keys.
struct twmail_imap_search {
    int32_t count;
    twmail_imap_search_node nodes[TWMAIL_IMAP_SEARCH_MAX_NODES];
    size_t text_len;
    char text[TWMAIL_IMAP_SEARCH_TEXT_SIZE];
    uint8_t needs_header; // some key reads header fields
    uint8_t needs_body;   // some key reads the body
    uint8_t has_modseq;   // some key is MODSEQ: the answer ends with the highest count found
    // Set by the parser: every key that reads header fields reads ones the cache keeps.
    uint8_t header_cached;
};

// Appends an IMAP string: quoted, or a literal when the text holds CR, LF, NUL or 8-bit bytes.
void twmail_imap_out_string(twmail_imap_out* o, const char* text, size_t len);
// Writes the ENVELOPE list (without the item name) of a header block.
void twmail_imap_out_envelope(twmail_imap_out* o, const char* hdr, uint64_t hlen);
// Writes the BODYSTRUCTURE (extended) or BODY structure of one part of a parsed message.
void twmail_imap_out_structure(twmail_imap_out* o, const char* msg, const twmail_mime_tree* tree,
                               int32_t part, uint8_t extended);
// Parses SEARCH arguments (after the command word). 0; -1 malformed or unknown key (BAD);
// -2 a charset other than US-ASCII or UTF-8 (NO [BADCHARSET]).
int32_t twmail_imap_search_parse(const char* args, twmail_imap_search* out);
// Days since 1970-01-01 of a civil date (year, month 1-12, day), without any time zone.
int64_t twmail_imap_days_from_civil(int64_t y, int64_t m, int64_t d);
// Reads at most max decimal digits at *p (before end) and moves *p past them. The number,
// or -1 when no digit is there.
int64_t twmail_imap_digits(const char** p, const char* end, int32_t max);
// A command that answers from the messages a search program matches, gathered in the
// SEARCHING mode slice by slice like a SEARCH: match is called for each match in sequence
// order (0, or -1 when it failed: the rest is still looked at, not passed on), done once
// the mailbox is through (failed: a match call failed) to answer the command under c->tag,
// free with the state at the end or when the connection closes. reads: match reads the
// message, so a slice checks the clock after each one. done may take slices of its own: it
// works until the monotonic time until, and gives 1 to be called again in the next slice,
// 0 once it answered.
struct twmail_imap_gather_ops {
    int32_t (*match)(twmail_imap_server* s, twmail_imap_client* c, void* ctx, int32_t seq);
    int32_t (*done)(twmail_imap_server* s, twmail_imap_client* c, void* ctx, uint8_t failed,
                    int64_t until);
    void (*free)(void* ctx);
    uint8_t reads;
};
// Parses the search keys and starts gathering for the command tag, ctx its state. 0 when
// started (the run owns ctx from here, and may have answered already); else nothing was
// answered and ctx is the caller's: -1 bad keys, -2 an unknown charset, -3 out of memory.
int32_t twmail_imap_search_gather(twmail_imap_server* s, twmail_imap_client* c, const char* tag,
                                  const char* keys, const twmail_imap_gather_ops* ops, void* ctx);
// SEARCH RETURN (...) and its UID form: args start after the word RETURN. Answers ESEARCH
// and keeps a saved result for "$".
void twmail_imap_cmd_esearch(twmail_imap_server* s, twmail_imap_client* c, const char* tag,
                             const char* args, bool is_uid);
// SORT and UID SORT; args start after the command word.
void twmail_imap_cmd_sort(twmail_imap_server* s, twmail_imap_client* c, const char* tag,
                          const char* args, bool is_uid);
// THREAD and UID THREAD (ORDEREDSUBJECT, REFERENCES); args start after the command word.
void twmail_imap_cmd_thread(twmail_imap_server* s, twmail_imap_client* c, const char* tag,
                            const char* args, bool is_uid);
// The sequence numbers of the saved result's messages still in the listing (out filled; the
// caller frees it with twmail_imap_seqset_free).
void twmail_imap_saved_set(const twmail_imap_client* c, twmail_seqset* out);
// Drops the saved result (null is ignored).
void twmail_imap_saved_free(twmail_imap_client* c);
// Appends the given UIDs or numbers (ascending; 0s skipped) as a set, runs as ranges.
void twmail_imap_out_uid_set(twmail_imap_out* o, const uint32_t* uids, int32_t count);
// SEARCH and UID SEARCH in the SELECTED state. A search that reads messages goes on in
// the SEARCHING mode, one slice per call of twmail_imap_search_continue.
void twmail_imap_cmd_search(twmail_imap_server* s, twmail_imap_client* c, const char* tag,
                            const char* args, bool is_uid);
// Looks at the next messages of a SEARCH for at most TWMAIL_IMAP_SLICE_MS; answers it and
// leaves the SEARCHING mode once the mailbox is done. Null or no search is ignored.
void twmail_imap_search_continue(twmail_imap_server* s, twmail_imap_client* c);
// Drops a SEARCH under way (the connection closes) and leaves the SEARCHING mode.
void twmail_imap_search_reset(twmail_imap_client* c);

// Text folded for case-insensitive matching (full Unicode case folding and compatibility
// decomposition; bytes that are not UTF-8 fold in ASCII only), in a heap text with a NUL
// after it that the caller frees; null when out of memory. *out_len: its length.
char* twmail_imap_casefold(const char* text, size_t len, size_t* out_len);

// 1 when adding bytes of mail in messages would take the user past either limit of the
// quota (0: within them, or no quota).
int32_t twmail_imap_over_quota(twmail_imap_server* s, twmail_imap_client* c, uint64_t adding,
                               int64_t messages);
// GETQUOTA, GETQUOTAROOT and SETQUOTA (word) in the authenticated states.
void twmail_imap_cmd_quota(twmail_imap_server* s, twmail_imap_client* c, const char* tag,
                           const char* word, const char* args);

// ---- Parsers --------------------------------------------------------------------------------

// Sequence numbers of a set over a mailbox of n messages, in set order; out is always filled
// (empty on failure; the caller frees it with twmail_imap_seqset_free). Gives out->count.
int32_t twmail_imap_parse_seqset(twmail_seqset* out, const char* text, int32_t n);
// Sequence numbers of the entries whose UIDs a UID set names; as above.
int32_t twmail_imap_parse_uidset(twmail_seqset* out, const char* text,
                                 const twmail_msglist* listing);
// Reads a UID set ("1:4,7,9:*") into at most max inclusive ranges; "*" is star. The count, or
// -1 when it is malformed or has more ranges.
int32_t twmail_imap_parse_uid_ranges(const char* text, uint32_t star, uint32_t (*ranges)[2],
                                     int32_t max);
// Flag bits of the system flag names of a flag list, case ignored; \Recent and keywords
// add nothing.
int32_t twmail_imap_parse_flags(const char* text);
// The number of names in a flag list that are keywords (neither system flags nor \Recent).
int32_t twmail_imap_count_keywords(const char* text);
// The keyword names of a flag list (pointers into text and their lengths), at most max of
// them. The count, or -1 when there are more than max, one is no keyword the store keeps, or
// one is an unknown name beginning with a backslash.
int32_t twmail_imap_parse_keywords(const char* text, const char** names, size_t* lens, int32_t max);
// The IMAP names of the set bits, space-separated, into out (out_size bytes, at least
// TWMAIL_IMAP_FLAGS_TEXT_SIZE to hold every name): the system flags, \Recent, then the
// keywords the table names (table may be null: none).
void twmail_imap_flags_str(const twmail_maildir_keywords* table, uint32_t flags, char* out,
                           size_t out_size);
// A mailbox argument: a quoted string (escapes read), else the rest of the line without
// surrounding spaces and quotes; at most 127 bytes, into out.
void twmail_imap_parse_mbox(const char* arg, char out[TWMAIL_IMAP_NAME_SIZE]);
// Reads one astring at p: a quoted string (escapes read) or an atom up to a space or a
// parenthesis; cut to out_size. 0 with *end after it, -1 for a quote never closed.
int32_t twmail_imap_read_astring(const char* p, char* out, size_t out_size, const char** end);
// 1 when a LIST pattern matches a mailbox name ("*" any text, "%" any text without "/").
uint8_t twmail_imap_list_match(const char* pattern, const char* name);
// The store's folder name of a mailbox name ("A/B" is folder "A.B"; INBOX in any case is
// "INBOX"). is_new: the name is to be made, so a "." in it is refused. 0, or -1 refused.
int32_t twmail_imap_mbox_to_folder(const char* name, uint8_t is_new,
                                   char out[TWMAIL_IMAP_NAME_SIZE]);
// The mailbox name of a folder ("A.B" is "A/B").
void twmail_imap_folder_to_mbox(const char* folder, char* out, size_t out_size);
// 1 when word starts with keyword (ASCII case ignored) followed by its end, CR or space.
uint8_t twmail_imap_cmd_is(const char* word, const char* keyword);

// ---- Internal, for unit tests ---------------------------------------------------------------

// Appends text as an IMAP string: quoted (with \" and \\ escaped) or, when it holds CR, LF,
// NUL or bytes above 127, as a literal. 0, or -1 when out_size is too small (out then "").
int32_t twmail_imap_quote(const char* text, size_t len, char* out, size_t out_size,
                          size_t* out_len);
// Reads an APPEND date-time "DD-Mon-YYYY HH:MM:SS +ZZZZ" (no quotes) into seconds UTC; 0 when
// it cannot be read.
int64_t twmail_imap_parse_date(const char* text);
// Parses a FETCH item list. 0, or -1 when a section item is malformed or there are too many.
int32_t twmail_imap_parse_fetch_items(const char* items, uint8_t is_uid,
                                      twmail_imap_fetch_spec* out);
// The bytes one section item answers with, out of a message of len bytes. *out_data points
// into msg or into *scratch (heap, caller frees); 0, or -1 on allocation failure.
int32_t twmail_imap_section_bytes(const twmail_imap_section* sec, const char* msg, uint64_t len,
                                  const char** out_data, uint64_t* out_len, char** scratch);
// Reads a BINARY, BINARY.PEEK or BINARY.SIZE item (word of len bytes, followed by its
// "[section]"). The position after it with sec filled, or null when malformed.
const char* twmail_imap_parse_binary(const char* word, size_t len, twmail_imap_section* sec);
// The part of a parsed message a section's path names (the root for none), or -1.
int32_t twmail_imap_section_part(const twmail_mime_tree* tree, const twmail_imap_section* sec);
// The decoded content of a BINARY section: *out_data points into msg or into *scratch (heap,
// caller frees); *is_8bit: the whole content holds NUL or 8-bit bytes. 0; -1 out of memory;
// -2 the part's transfer encoding is unknown.
int32_t twmail_imap_binary_bytes(const twmail_imap_section* sec, const char* msg, uint64_t len,
                                 const char** out_data, uint64_t* out_len, char** scratch,
                                 uint8_t* is_8bit);
// Prepares a slot for fd as accept does (zero-filled, NOT_AUTH); tests drive a socket pair.
void twmail_imap_client_reset(twmail_imap_client* c, int32_t fd);
// Frees a set's items and zeroes it.
void twmail_imap_seqset_free(twmail_seqset* set);

// ---- Shared by the parts of the service (the loop's thread) --------------------------------

// The word a status view shows for a state ("?" for a value out of range).
const char* twmail_imap_state_name(twmail_imap_state state);
// The one place a client's state and mode change (null is ignored).
void twmail_imap_set_state(twmail_imap_client* c, twmail_imap_state next);
void twmail_imap_set_mode(twmail_imap_client* c, twmail_imap_mode next);

// Brings the selected mailbox's listing up to date when the mailbox changed (force: list in
// any case): flag changes made elsewhere are announced as "* n FETCH (UID u FLAGS (...))",
// new messages as "* n EXISTS" and "* n RECENT", and, with allow_expunge, vanished ones as
// "* n EXPUNGE" (highest first); without it the numbers stay as they are. 0, or -1.
int32_t twmail_imap_sync(twmail_imap_server* s, twmail_imap_client* c, uint8_t allow_expunge,
                         uint8_t force);
// After APPEND, COPY or MOVE into folder: when it is the selected mailbox, its new messages
// are announced now, with the command's reply. Null arguments are ignored.
void twmail_imap_announce_own(twmail_imap_server* s, twmail_imap_client* c, const char* folder);
// Drops an APPEND that will not come in whole (timeout, closed connection, a refused
// message): its files in tmp are removed, the literal's and those of the messages before
// it. Null and a client without one are ignored.
void twmail_imap_append_abort(twmail_imap_client* c);
// Writes bytes of an APPEND literal into its file (nothing when there is none).
void twmail_imap_append_bytes(twmail_imap_client* c, const char* data, uint64_t len);
// Called when an APPEND literal is complete: the message waits with the others of the
// command for the rest of its line (another message, or its end).
void twmail_imap_append_done(twmail_imap_server* s, twmail_imap_client* c);
// The rest of an APPEND line after a literal (bad: it overflowed or held a bad literal):
// empty stores every message of the command, else it names the next one.
void twmail_imap_append_next(twmail_imap_server* s, twmail_imap_client* c, const char* rest,
                             uint8_t bad);
// The mail root of a file in the tmp of the mailbox being appended to (so calls that lack
// the server still resolve it without following a link below the root). 0 or -1.
int32_t twmail_imap_append_root(const twmail_imap_client* c, const char* path, char* out,
                                size_t out_size);
// The messages held for the APPEND (twmail_imap_append.cpp): hold takes the complete literal
// into the list (0, or -1 out of memory: it was removed); drop removes them all; commit
// hands them to a job that stores them all or none, and answers the command once it is back.
int32_t twmail_imap_append_hold(twmail_imap_client* c);
void twmail_imap_append_drop(twmail_imap_client* c);
void twmail_imap_append_commit(twmail_imap_server* s, twmail_imap_client* c);
// Handles the line that answers an AUTHENTICATE PLAIN continuation.
void twmail_imap_auth_plain_line(twmail_imap_server* s, twmail_imap_client* c, const char* line);
// Brings the listing up to date from fresh, a listing of the selected mailbox just made
// (taken over: freed here in every case), announcing changes as twmail_imap_sync does. 0, or
// -1 when no mailbox is selected.
int32_t twmail_imap_sync_to(twmail_imap_server* s, twmail_imap_client* c, uint8_t allow_expunge,
                            twmail_msglist* fresh);

// Lets the client's listing of its selected mailbox share the entries of another session
// of the loop that shows the same (or offers its own for sharing). Null is ignored.
void twmail_imap_view_share(twmail_imap_server* s, twmail_imap_client* c);
// Gives the client private entries before it changes one: 0, or -1 out of memory (the
// listing is left shared and must not be changed). Pointers into the listing taken before
// are no longer valid.
int32_t twmail_imap_view_own(twmail_imap_client* c);
// Drops the client's reference to a shared view and leaves its listing without entries; a
// listing of its own is left alone. Call before twmail_msglist_free of the listing.
void twmail_imap_view_release(twmail_imap_client* c);

// ---- Mailbox work on the worker -------------------------------------------------------------

// A piece of a command's mailbox work; the command's own record begins with this one. run
// works on the worker thread and touches only that record and the files; finish runs on the
// loop afterwards, answers the command when c is not null (null: the connection closed
// meanwhile) and releases the record in every case.
struct twmail_imap_job {
    void (*run)(twmail_imap_job* job);
    void (*finish)(twmail_imap_server* s, twmail_imap_client* c, twmail_imap_job* job);
    char tag[TWMAIL_IMAP_TAG_SIZE];      // the command's tag
    const char* maildir;                 // not owned: the service's mail root
    char user[TWMAIL_IMAP_NAME_SIZE];    // the client's user
    char mailbox[TWMAIL_IMAP_NAME_SIZE]; // the selected mailbox (or the one to select)
    // With wants_listing, the mailbox is listed after run (list_options), into listing
    // (owned; listing_rc 0 when it worked), so the answer needs no listing on the loop.
    uint8_t wants_listing;
    uint32_t list_options;
    twmail_msglist listing;
    int32_t listing_rc;
    twmail_imap_client* client; // set by submit; loop thread only
    twmail_imap_job* next;      // the worker's list
};

// Fills the common part of a job for client c's command: the tag, the user and selected
// mailbox, and a listing afterwards of that mailbox as the session lists it.
void twmail_imap_job_init(twmail_imap_server* s, twmail_imap_client* c, twmail_imap_job* job,
                          const char* tag, uint8_t wants_listing);
// Brings the client's listing up to date from the job's listing (announcing changes, with
// expunges when allow_expunge) or, when there is none, as twmail_imap_sync with force.
void twmail_imap_job_sync(twmail_imap_server* s, twmail_imap_client* c, twmail_imap_job* job,
                          uint8_t allow_expunge);
// Releases the job's listing (the command's record stays).
void twmail_imap_job_free_listing(twmail_imap_job* job);
// Starts the service's worker threads. 0, or -1 (logged; the work stays on the loop).
int32_t twmail_imap_worker_start(twmail_imap_server* s);
// Lets the jobs under way end, releases every job and the threads. Null is ignored.
void twmail_imap_worker_stop(twmail_imap_server* s);
// Readable once a job came back (watch it); -1 without the threads.
int32_t twmail_imap_worker_wake_fd(const twmail_imap_server* s);
// Hands job over for client c, which waits in the WORKING mode until finish has answered;
// without the threads, runs and finishes it at once. Loop thread.
void twmail_imap_job_submit(twmail_imap_server* s, twmail_imap_client* c, twmail_imap_job* job);
// Finishes the jobs that came back. Loop thread, every pass; null is ignored.
void twmail_imap_worker_collect(twmail_imap_server* s);
// Forgets the client's job (the connection closes): it is released when it comes back.
void twmail_imap_job_detach(twmail_imap_client* c);
// 1 when adding bytes of mail in messages more would take the user past quota_bytes or
// quota_messages (0: within them, no quota, or a usage that cannot be read). Any thread.
int32_t twmail_imap_quota_passed(const char* maildir, const char* user, uint64_t quota_bytes,
                                 int64_t quota_messages, uint64_t adding, int64_t messages);

// FETCH and UID FETCH in the SELECTED state: answers as far as the output queue allows and
// goes on in the FETCHING mode through twmail_imap_fetch_continue.
void twmail_imap_cmd_fetch(twmail_imap_server* s, twmail_imap_client* c, const char* tag,
                           const char* args, bool is_uid);
// Answers more messages of a paused FETCH; ends the command when the set is done.
void twmail_imap_fetch_continue(twmail_imap_server* s, twmail_imap_client* c);
// Releases what a FETCH cursor holds (the set) and leaves the FETCHING mode.
void twmail_imap_fetch_reset(twmail_imap_client* c);
// Whether every name of a space-separated list of header field names is one whose lines the
// cache keeps per message (false for an empty list).
bool twmail_imap_fields_cached(const char* names);
// Opens the selected mailbox's cache for its current UID validity, once per validity, and
// compacts it when it holds many records of messages that are gone. A failure leaves it
// closed (everything is then read from the files).
void twmail_imap_cache_ready(twmail_imap_server* s, twmail_imap_client* c);
// The kept header lines of a listed message (only the fields the cache keeps, in file
// order, no empty line after them): 1 with *data (valid until the cache changes), or 0.
int32_t twmail_imap_cached_header(const twmail_imap_client* c, const twmail_msg* m,
                                  const char** data, uint64_t* len);
// Keeps the lines of the cached fields of a header block read from m's file, when the cache
// is open and has none for it yet.
void twmail_imap_remember_header(twmail_imap_client* c, const twmail_msg* m, const char* hdr,
                                 uint64_t hlen);

// ---- COMPRESS (twmail_imap_compress.cpp) ------------------------------------------------------

// COMPRESS with its arguments: starts both streams after the tagged OK, or refuses.
void twmail_imap_cmd_compress(twmail_imap_client* c, const char* tag, const char* args);
// 1 while the bytes being handled were read before COMPRESS started: the reader stops after
// the COMPRESS line, the rest of the read is deflated.
uint8_t twmail_imap_compress_began(const twmail_imap_client* c);
// Deflates output into the client's queue; 0, or -1 (the stream failed).
int32_t twmail_imap_compress_write(twmail_imap_client* c, const void* data, uint64_t len);
// Ends a burst of output: what the stream holds goes into the queue, decodable by the
// client. 0 (nothing to do, or done), -1 on failure.
int32_t twmail_imap_compress_flush(twmail_imap_client* c);
void twmail_imap_compress_free(twmail_imap_client* c);
// The client's input as the command reader takes it: the connection layer's bytes, inflated
// once COMPRESS started. next as twmail_tls_input_next, used as twmail_tls_input_used; held
// counts both the layer's and the inflated bytes not yet handled.
int64_t twmail_imap_input_next(twmail_imap_client* c, twmail_tls_read_pass* pass,
                               const char** data);
void twmail_imap_input_used(twmail_imap_client* c, uint64_t n);
uint64_t twmail_imap_input_held(const twmail_imap_client* c);

#endif

// IMAP4rev1 service: one record per event loop with its client slots (as many as the
// runtime configures), the listener the loops share, and what a loop calls in each pass.
// A record is used by its own loop's thread only; waits for one client (APPEND literals,
// IDLE, large FETCH output) are per-connection modes inside the loop, never blocking calls.
// Mailbox data lives in the mail store; output goes through each client's pending-output
// queue. The commands, parsers and timers are the module's own (twmail_imap_internal.h).
#ifndef TWMAIL_IMAP_H
#define TWMAIL_IMAP_H

#include <cstddef>
#include <cstdint>

#include "twmail_maildir.h"
#include "twmail_tls.h"

struct twmail_auth;
struct twmail_imap_search_run;
struct twmail_imap_body_stream;
struct twmail_imap_job;
struct twmail_imap_worker;
struct twmail_imap_view;
struct twmail_imap_compress;

// ---- Limits -------------------------------------------------------------------------------

// Client slots unless the runtime configures more; one more is told "* BYE".
constexpr int32_t TWMAIL_IMAP_MAX_CLIENTS = 64;
// A command line (with argument literals folded in) holds at most LINE_SIZE - 1 bytes.
constexpr size_t TWMAIL_IMAP_LINE_SIZE = 65536;
constexpr size_t TWMAIL_IMAP_TAG_SIZE = 64;
constexpr size_t TWMAIL_IMAP_NAME_SIZE = 128;
// Section items one FETCH may ask for, and the label text each keeps.
constexpr int32_t TWMAIL_IMAP_MAX_SECTIONS = 8;
// Numbers in one section's part path (BODY[1.2.3]); the MIME tree is never deeper than 64.
constexpr int32_t TWMAIL_IMAP_MAX_PART_PATH = 64;
constexpr size_t TWMAIL_IMAP_SECTION_LABEL_SIZE = 512;

// ---- Enums --------------------------------------------------------------------------------

// Connection state (numbering fixed; a status view shows the names).
enum class twmail_imap_state : int32_t {
    NOT_AUTH = 0,
    AUTH = 1,
    SELECTED = 2,
    LOGOUT = 3,
    CLOSED = 4,
};

// What the connection's input means right now, besides plain command lines.
enum class twmail_imap_mode : int32_t {
    COMMAND = 0,         // bytes are command lines
    APPEND_LITERAL = 1,  // bytes are the APPEND message
    LITERAL_DISCARD = 2, // bytes of a refused or timed-out literal are dropped
    IDLE = 3,            // lines are read only for DONE; the mailbox is checked by the timer
    AUTH_PLAIN = 4,      // the next line is the AUTHENTICATE PLAIN response
    ARG_LITERAL = 5,     // bytes are a literal inside the command line being assembled
    FETCHING = 6,        // a FETCH continues when the output queue has drained
    SEARCHING = 7,       // a SEARCH goes through the mailbox one slice per loop pass
    WORKING = 8,         // a command's mailbox work runs on the worker; input waits
};

// Which part of the message a section item names.
enum class twmail_imap_section_kind : int32_t {
    FULL = 0,          // BODY[], RFC822
    HEADER = 1,        // BODY[HEADER], RFC822.HEADER
    HEADER_FIELDS = 2, // BODY[HEADER.FIELDS (...)]
    HEADER_FIELDS_NOT = 3,
    TEXT = 4, // BODY[TEXT], BODY[n.TEXT], RFC822.TEXT
    MIME = 5, // BODY[n.MIME]: the MIME header of part n
    PART = 6, // BODY[n]: the body of part n
};

// ---- Records ------------------------------------------------------------------------------

// Sequence numbers produced by the set parsers; the caller frees items.
struct twmail_seqset {
    int32_t* items; // owned by the caller (heap); null when empty
    int32_t count;
};

// One section item of a FETCH.
struct twmail_imap_section {
    twmail_imap_section_kind kind;
    uint8_t is_peek;     // BODY.PEEK[...]: never sets \Seen
    uint8_t has_partial; // <offset.count> given
    uint8_t sets_seen;   // a whole-message BODY[] without PEEK
    uint64_t offset;
    uint64_t count;
    char label[TWMAIL_IMAP_SECTION_LABEL_SIZE]; // the response label, e.g. BODY[HEADER]
    // HEADER.FIELDS: the field names as given, quotes dropped, single-space separated.
    char fields[TWMAIL_IMAP_SECTION_LABEL_SIZE];
    // The part path n.m... before the section text; 0 numbers: the whole message.
    int32_t part_count;
    int32_t part[TWMAIL_IMAP_MAX_PART_PATH];
    // BINARY items (set by the parser): 0 none, 1 BINARY[...] (decoded content), 2
    // BINARY.SIZE[...] (its size only).
    uint8_t binary;
    // Set by the parser: a HEADER.FIELDS of the whole message that names only fields the
    // cache keeps, so the cache can answer it.
    uint8_t from_cache;
};

// What one FETCH answers per message.
struct twmail_imap_fetch_spec {
    uint32_t items; // TWMAIL_IMAP_FETCH_* bits
    int32_t section_count;
    twmail_imap_section sections[TWMAIL_IMAP_MAX_SECTIONS];
    uint64_t changed_since; // the CHANGEDSINCE modifier; 0 when none
    uint8_t vanished;       // the VANISHED modifier
};

// One client slot. Free when fd is negative.
// A message of an APPEND whose literal is in, waiting in tmp for the end of the command.
struct twmail_imap_append_msg {
    char* tmp;      // owned: its file in tmp; null once it is in the mailbox
    int64_t date;   // internal date, 0 for none
    uint32_t flags; // stored with it
    uint8_t failed; // a write into its file failed: the APPEND answers NO
};

struct twmail_imap_client {
    int32_t fd;           // -1 when the slot is free
    twmail_tls_conn* tls; // owned; null on a plain connection
    twmail_imap_state state;
    char user[TWMAIL_IMAP_NAME_SIZE];    // set on a successful login
    char mailbox[TWMAIL_IMAP_NAME_SIZE]; // selected mailbox; empty when none
    twmail_msglist listing;              // owned; sequence number n is entry n
    char line[TWMAIL_IMAP_LINE_SIZE];    // the line being assembled
    uint64_t line_len;
    char peer_ip[64];
    int64_t connected_at; // seconds
    // -- Added for the event-loop modes; all reset by zero-filling the slot at accept.
    twmail_tls_outq outq;           // owned; every byte sent to the client
    twmail_imap_mode mode;          // set by the command handlers and the timers
    char tag[TWMAIL_IMAP_TAG_SIZE]; // tag of the command a mode belongs to
    uint8_t is_read_only;           // the selection was made by EXAMINE
    uint8_t line_overflow;          // the current line passed the buffer; rest dropped
    int32_t auth_failures;          // failed LOGIN/AUTHENTICATE attempts
    int64_t last_command;           // seconds; the autologout timers start here
    // APPEND literal being received (mode APPEND_LITERAL).
    uint64_t append_len;
    uint64_t append_need;
    int64_t append_date; // internal date, 0 for none
    char append_mailbox[TWMAIL_IMAP_NAME_SIZE];
    int64_t literal_last_data_ms; // monotonic; APPEND timeout counts from here
    uint64_t discard_left;        // bytes still to drop in LITERAL_DISCARD
    // Argument literal being folded into line (mode ARG_LITERAL).
    uint64_t arg_literal_left;
    // IDLE (mode IDLE).
    int64_t idle_started;       // seconds
    int64_t idle_next_check_ms; // monotonic
    // FETCH cursor (mode FETCHING).
    twmail_seqset fetch_set; // owned
    int32_t fetch_pos;       // next index into fetch_set
    uint8_t fetch_is_uid;
    twmail_imap_fetch_spec fetch_spec;
    // Where the argument literal being received starts in line; set with ARG_LITERAL.
    uint64_t arg_literal_start;
    // The line being assembled got a literal that cannot stand in a command; reset per line.
    uint8_t line_is_bad;
    // Flags the APPEND message is stored with; set by APPEND, used when its literal is in.
    uint32_t append_flags;
    // The file in tmp the APPEND literal streams into; empty when none. Set by APPEND,
    // emptied when the literal is stored or refused.
    char append_tmp[TWMAIL_MAILDIR_PATH_SIZE];
    uint8_t append_failed; // a write into append_tmp failed; the APPEND answers NO
    // Connection-layer state (handshake, watch, per-peer count, the bytes of the last read
    // not yet handled while input is paused); zeroed at accept.
    twmail_tls_slot slot;
    // Set by ENABLE or the first command that uses it, for the rest of the session: FETCH
    // responses with FLAGS carry MODSEQ; with qresync expunges are reported as VANISHED.
    uint8_t condstore;
    uint8_t qresync;
    // The selected mailbox's cache of ENVELOPE and structures; owned, opened by the first
    // FETCH that wants one, freed when the mailbox is left or the connection closes.
    twmail_maildir_cache* cache;
    // Set with slot.refusing when the client is refused for its address's limit rather than
    // for the slots; zeroed at accept.
    uint8_t refuse_for_peer;
    // The SEARCH being answered slice by slice (mode SEARCHING); owned, null otherwise.
    // Released when it ends and at close.
    twmail_imap_search_run* search_run;
    // The message body a FETCH is sending from its file, piece by piece as the output queue
    // drains (mode FETCHING); owned, null otherwise. Released when it is sent, at reset and
    // at close.
    twmail_imap_body_stream* body_stream;
    // A message of the FETCH being answered was gone from disk; set per FETCH, reset by it.
    uint8_t fetch_gone;
    // The result a SEARCH RETURN (SAVE) kept for "$": UIDs in ascending order. Owned (heap);
    // set by that SEARCH, freed by SELECT, EXAMINE, CLOSE and the close of the connection.
    uint32_t* saved_uids;
    int32_t saved_count;
    // A BINARY item of the FETCH being answered met an encoding it cannot undo; per FETCH.
    uint8_t fetch_bad_cte;
    // The job a command handed to the worker (mode WORKING); not owned: the worker's list
    // holds it. Set by twmail_imap_job_submit, cleared when it comes back or at close.
    twmail_imap_job* job;
    // The shared view listing.msgs points into (not owned: one reference); null when the
    // entries are the session's own. Set by twmail_imap_view_share, dropped by release.
    twmail_imap_view* view;
    // The messages of the APPEND being received whose literals are in: stored together once
    // its line ends, or none of them. Owned (heap), append_count of append_cap used; emptied
    // by the end of the command and at close.
    twmail_imap_append_msg* append_msgs;
    int32_t append_count;
    int32_t append_cap;
    uint64_t append_total; // their bytes
    // An APPEND was refused while its client sends on without waiting: the rest of its line
    // is dropped (and the literals it announces), up to its end.
    uint8_t append_skip;
    // The deflate streams of both directions once COMPRESS DEFLATE succeeded; owned, null
    // before. Freed at close.
    twmail_imap_compress* compress;
};

struct twmail_event;

// The service context, held by value in the server record.
struct twmail_imap_server {
    int32_t listen_fd; // -1 when none
    twmail_imap_client clients[TWMAIL_IMAP_MAX_CLIENTS];
    int32_t client_count; // connections being served (refused ones never count)
    twmail_tls_ctx* tls;  // not owned; null: plain IMAP
    twmail_auth* auth;    // not owned; null: every LOGIN fails
    char domain[256];
    char maildir[512];
    int64_t commands_handled;
    int64_t messages_fetched;
    twmail_imap_client* slots; // the client slots: clients, or a heap array (owned) of
                               // slot_count records when more were configured; null: clients
    int32_t slot_count;        // records in slots
    twmail_tls_guard* guard;   // not owned; per-peer limits, null: none
    int32_t listen_watch;      // poll-set index of the listener in this pass; -1 none
    int32_t refuse_slots;      // the last records of slots that only refuse (set by init)
    // Seconds a connection may take to log in (TWMAIL_IMAP_LOGIN_DEADLINE_SECS, set by init;
    // the runtime may shorten it for tests; 0 in a record init did not set up: the default).
    int32_t login_deadline_secs;
    // Connections the service may serve over all loops (set by init from the options).
    int32_t total_clients;
    uint8_t owns_listener; // init opened the listener (else another loop's service did)
    int32_t loops;         // loops sharing the listeners (set by init from the options)
    // Bytes of mail one user may keep (0: no limit); set by the runtime after init.
    uint64_t quota_bytes;
    // Messages one user may keep over all mailboxes (0: no limit); set with quota_bytes.
    int64_t quota_messages;
    twmail_event* events; // not owned; the host's events and counts, set by the runtime
                          // after init; null: none
    // Threads for mailbox work (owned); started by init with the listener, stopped by
    // shutdown; null: the work runs on the loop.
    twmail_imap_worker* worker;
    // The views sessions of this loop share (owned through their references); loop thread.
    twmail_imap_view* views;
    // The mail root opened once (tw_beneath_root_open), so reading a message takes one
    // descriptor; -1 none. Set by init, closed by shutdown (only when has_root_fd: a record
    // init never set up holds 0 there, which is no descriptor of the service).
    int32_t root_fd;
    uint8_t has_root_fd;
    // The last listings of large mailboxes, for SELECT, EXAMINE and STATUS of one the
    // directories show unchanged; not owned (shared by every loop), set by the runtime after
    // init; null: every opening lists.
    twmail_maildir_memo* memo;
};

// ---- Life ---------------------------------------------------------------------------------

// Zeroes the context, keeps the settings and opens the listener on port (none when port < 1)
// at the listen address of opts, with its number of slots and per-peer guard (opts may be
// null: every IPv4 address, 64 slots, no guard). domain null: "localhost"; maildir null:
// "/var/mail"; tls and auth may be null (not owned). 0 when listening or port < 1; -1 when
// the listener could not be opened. Host thread.
int32_t twmail_imap_init_ex(twmail_imap_server* s, int32_t port, const char* domain,
                            const char* maildir, twmail_tls_ctx* tls, twmail_auth* auth,
                            const twmail_tls_service_opts* opts);
// Sends "* BYE Server shutting down" to every client, closes them and the listener.
void twmail_imap_shutdown(twmail_imap_server* s);

// ---- Per pass (the loop's thread) -----------------------------------------------------------

// Adds the listener and every client to set: reading while it wants input, writing while
// output waits, a handshake in its own direction. Null is ignored.
void twmail_imap_watch(twmail_imap_server* s, tw_poll_set* set);
// Accepts, steps handshakes, reads ready clients and continues pending output. 0; -1 for null.
int32_t twmail_imap_process(twmail_imap_server* s, const tw_poll_set* set);
// Timers: IDLE checks, APPEND timeouts, autologout, stalled output, paused FETCHes.
void twmail_imap_tick(twmail_imap_server* s);
// Milliseconds until the next timer of the service (0: work is waiting), or -1 for none.
int64_t twmail_imap_timeout_ms(const twmail_imap_server* s);

#endif

// The IMAP session is driven by whatever a client sends. This target plays one connection
// over a socket pair through the service's own line assembly, literals, APPEND, IDLE and
// the paused FETCH cursor, against a small fixture mailbox that is laid out afresh for every
// run. The first byte picks a start: bit 0 logs in as alice first, bit 1 then selects
// INBOX, bit 2 examines the folder Work instead, bit 7 runs the input twice (see below). Long runs
// of one byte are written short (see fuzz_expand), to reach the line and literal limits. Afterwards
// nothing may exist outside the user's maildir and its folders, and the slot counters must be back
// at zero.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_util.h"
#include "libtwutil/tw_platform.h"
#include "twmail_auth.h"
#include "twmail_imap_internal.h"
#include "twmail_maildir.h"

namespace {

// Rounds of reading per input beyond one per byte; only a stuck loop reaches the bound.
constexpr size_t FUZZ_MAX_ROUNDS = 4096;

struct fuzz_msg {
    const char* dir; // relative to the user's maildir
    const char* name;
    const char* text;
};

const fuzz_msg s_fixture[] = {
    {"cur", "1700000001.P1Q1.localhost;2,S",
     "From: Bob <bob@example.test>\r\nTo: alice@example.test\r\nSubject: first\r\n"
     "Date: Tue, 14 Nov 2023 22:13:20 +0000\r\nMessage-ID: <1@example.test>\r\n\r\n"
     "Hello Alice.\r\n"},
    {"cur", "1700000002.P1Q2.localhost;2,FS",
     "From: carol@example.test\r\nSubject: =?UTF-8?B?w6lsYW4=?=\r\nMIME-Version: 1.0\r\n"
     "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n--b1\r\n"
     "Content-Type: text/plain\r\n\r\npart one\r\n--b1\r\nContent-Type: text/html\r\n\r\n"
     "<p>two</p>\r\n--b1--\r\n"},
    {"new", "1700000003.P1Q3.localhost;2,", "Subject: no body, bare LF\nX-Long: a\n b\n"},
    {".Work/cur", "1700000004.P1Q4.localhost;2,D", "Subject: work\r\n\r\nreport\r\n"},
};

struct fuzz_env {
    std::string root;
    std::string user_dir;
    twmail_auth* auth;
    twmail_imap_server* s;
};

// Puts the user's maildir back as the fixture has it. Directories that are already there
// stay (making them is the costly part of a run); their files and any other folder go.
void fuzz_lay_out(const fuzz_env& env) {
    static const char* const dirs[] = {"",       "/new",       "/cur",       "/tmp",
                                       "/.Work", "/.Work/new", "/.Work/cur", "/.Work/tmp"};
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(env.user_dir, ec)) {
        std::string name = e.path().filename().string();
        if (name != "new" && name != "cur" && name != "tmp" && name != ".Work") {
            std::filesystem::remove_all(e.path(), ec);
        }
    }
    for (const char* d : dirs) {
        std::string path = env.user_dir + d;
        if (!tw_is_dir(path.c_str())) {
            std::filesystem::remove_all(path, ec);
            (void)tw_mkdir(path.c_str());
        } else if (strcmp(d, "/.Work") == 0) {
            // The folder's own UID list must go too, or a second run of the same input
            // starts from the UIDs the first one gave.
            for (const auto& e : std::filesystem::directory_iterator(path, ec)) {
                std::string name = e.path().filename().string();
                if (name != "new" && name != "cur" && name != "tmp") {
                    std::filesystem::remove_all(e.path(), ec);
                }
            }
        } else if (d[0] != '\0') {
            fuzz_empty_dir(path);
        }
    }
    for (const fuzz_msg& m : s_fixture) {
        (void)fuzz_write_file(env.user_dir + "/" + m.dir + "/" + m.name, std::string(m.text));
    }
}

fuzz_env* fuzz_setup(void) {
    static fuzz_env env;
    fuzz_quiet_log();
    twmail_maildir_set_fsync(0);
    env.root = fuzz_temp_dir("imap");
    env.user_dir = env.root + "/alice";
    static const char* const users[] = {"alice", nullptr};
    fuzz_make_accounts(env.root + "/accounts", users, &env.auth);
    env.s = static_cast<twmail_imap_server*>(calloc(1, sizeof *env.s));
    if (env.s == nullptr ||
        twmail_imap_init(env.s, 0, "example.test", env.root.c_str(), nullptr, env.auth) != 0) {
        abort();
    }
    return &env;
}

uint8_t fuzz_busy(const twmail_imap_client* c) {
    return twmail_tls_input_held(&c->slot.input) > 0 || c->mode == twmail_imap_mode::FETCHING ||
           twmail_tls_outq_pending(&c->outq) > 0 || fuzz_unread(c->fd) > 0;
}

// Sends the input in pieces of up to FUZZ_SOCKET_PIECE_BYTES, or with small_pieces set of 1
// to 13 bytes in turn, and lets the service work through them as its loop would.
void fuzz_session(twmail_imap_server* s, twmail_imap_client* c, int peer, const char* p,
                  const char* end, uint8_t small_pieces, std::string* transcript) {
    // Every piece takes a round, so the bound grows with the input.
    const size_t max_rounds = FUZZ_MAX_ROUNDS + static_cast<size_t>(end - p);
    for (size_t round = 0; round < max_rounds && c->fd >= 0; round++) {
        if (p < end) {
            fuzz_send_piece(peer, &p, end, round, small_pieces);
        } else if (!fuzz_busy(c)) {
            return;
        }
        if (fuzz_unread(c->fd) > 0 && twmail_imap_read_lines(s, c) < 0) {
            s->client_count--;
            return;
        }
        // Resumes a paused FETCH, handles held bytes and closes after a LOGOUT's reply.
        twmail_imap_tick(s);
        fuzz_drain_peer(peer, transcript);
    }
}

void fuzz_check_tree(const fuzz_env& env) {
    static const char* const root_entries[] = {"accounts", "alice", nullptr};
    fuzz_expect_only(env.root, root_entries);
    // The store's own files beside the mailbox directories: UID list, its lock and its
    // replacement being written, the last UID validity given, the subscriptions, the keyword
    // table and the cache.
    static const char* const store_files[] = {"new",
                                              "cur",
                                              "tmp",
                                              "twmail-uidlist",
                                              "twmail-uidlist.lock",
                                              "twmail-uidlist.new",
                                              "twmail-uidvalidity",
                                              "twmail-uidvalidity.new",
                                              "twmail-subscriptions",
                                              "twmail-subscriptions.new",
                                              "twmail-keywords",
                                              "twmail-keywords.new",
                                              "twmail-cache",
                                              "twmail-cache.new"};
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(env.user_dir, ec)) {
        std::string name = e.path().filename().string();
        if (std::find(std::begin(store_files), std::end(store_files), name) !=
            std::end(store_files)) {
            continue;
        }
        // Folders are ".NAME" with a name the store accepts.
        if (name.size() < 2 || name[0] != '.' || twmail_validate_folder(name.c_str() + 1) != 0) {
            fprintf(stderr, "unexpected entry %s in the maildir\n", name.c_str());
            abort();
        }
    }
}

// Length of a literal announced at the end of a response line ("{N}" or "{N+}"), or -1.
int64_t fuzz_literal_at_end(const std::string& line) {
    if (line.empty() || line.back() != '}') {
        return -1;
    }
    size_t open = line.rfind('{');
    if (open == std::string::npos) {
        return -1;
    }
    std::string digits = line.substr(open + 1, line.size() - open - 2);
    if (!digits.empty() && digits.back() == '+') {
        digits.pop_back();
    }
    if (digits.empty() || digits.size() > 12 ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
        return -1;
    }
    return static_cast<int64_t>(strtoll(digits.c_str(), nullptr, 10));
}

// Quotes and parentheses of one FETCH response line outside its literals; 0 when balanced
// so far. A quoted string never holds CR or LF. A section label ("BODY[...]") repeats the
// client's own text, so it is skipped; only where an item starts, since a keyword may hold
// the same letters.
int32_t fuzz_fetch_balance(const std::string& text, int32_t* depth, uint8_t* in_quote) {
    static const char label[] = "BODY[";
    for (size_t i = 0; i < text.size(); i++) {
        char ch = text[i];
        if (*in_quote) {
            if (ch == '\r' || ch == '\n') {
                return -1;
            }
            if (ch == '\\') {
                i++;
            } else if (ch == '"') {
                *in_quote = 0;
            }
        } else if ((i == 0 || text[i - 1] == ' ' || text[i - 1] == '(') &&
                   text.compare(i, sizeof label - 1, label) == 0) {
            size_t close = text.find(']', i);
            i = close == std::string::npos ? text.size() : close;
        } else if (ch == '"') {
            *in_quote = 1;
        } else if (ch == '(') {
            (*depth)++;
        } else if (ch == ')' && --(*depth) < 0) {
            return -1;
        }
    }
    return 0;
}

// Every response a client reads: lines end in CR LF, no line starts with a space, a literal
// announced at a line end is followed by exactly that many bytes, and a FETCH response has
// balanced quotes and parentheses and quoted strings without CR or LF. A quoting mistake
// shows up here the way a client would trip over it.
void fuzz_check_responses(const std::string& t) {
    size_t pos = 0;
    while (pos < t.size()) {
        bool is_fetch = false;
        int32_t depth = 0;
        uint8_t in_quote = 0;
        for (bool first = true;; first = false) {
            size_t crlf = t.find("\r\n", pos);
            if (crlf == std::string::npos) {
                return; // cut short by the end of the session
            }
            std::string line = t.substr(pos, crlf - pos);
            // Only the line structure is checked here: tags, command words and section
            // labels come back as the client sent them, CR included.
            if ((first && line.empty()) || (first && line[0] == ' ')) {
                fprintf(stderr, "malformed response at %zu: %.200s\n", pos, line.c_str());
                abort();
            }
            if (first) {
                size_t sp = line.find(' ', 2);
                is_fetch = line.compare(0, 2, "* ") == 0 && sp != std::string::npos &&
                           line.compare(sp, 8, " FETCH (") == 0;
            }
            if (is_fetch && fuzz_fetch_balance(line, &depth, &in_quote) != 0) {
                fprintf(stderr, "unbalanced FETCH response at %zu: %.200s\n", pos, line.c_str());
                abort();
            }
            int64_t literal = in_quote ? -1 : fuzz_literal_at_end(line);
            pos = crlf + 2;
            if (literal < 0) {
                break;
            }
            pos += static_cast<size_t>(literal);
            if (pos > t.size()) {
                return;
            }
        }
        if (is_fetch && (depth != 0 || in_quote)) {
            fprintf(stderr, "unbalanced FETCH response before %zu\n", pos);
            abort();
        }
    }
}

// The current time in a reply (the internal date of a message just appended) is the one
// thing two runs of the same input may answer differently; it is blanked out.
std::string fuzz_without_dates(const std::string& text) {
    static const char key[] = "INTERNALDATE \"";
    std::string out = text;
    for (size_t at = out.find(key); at != std::string::npos; at = out.find(key, at + 1)) {
        size_t start = at + sizeof key - 1;
        size_t stop = out.find('"', start);
        if (stop == std::string::npos) {
            break;
        }
        out.replace(start, stop - start, "-");
    }
    return out;
}

// One connection over a freshly laid out mailbox, from the chosen start to close.
void fuzz_connection(fuzz_env* env, uint8_t mode, const std::string& input, uint8_t small_pieces,
                     std::string* transcript) {
    fuzz_lay_out(*env);
    twmail_imap_server* s = env->s;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        abort();
    }
    (void)tw_sock_set_nonblocking(sv[0]);
    (void)tw_sock_set_nonblocking(sv[1]);
    twmail_imap_client* c = &s->clients[0];
    twmail_imap_client_reset(c, sv[0]);
    (void)tw_str_copy(c->peer_ip, sizeof c->peer_ip, "127.0.0.9");
    s->client_count = 1;
    if ((mode & 0x01) != 0) {
        twmail_imap_handle_line(s, c, "p1 LOGIN alice secret");
        if ((mode & 0x04) != 0) {
            twmail_imap_handle_line(s, c, "p2 EXAMINE Work");
        } else if ((mode & 0x02) != 0) {
            twmail_imap_handle_line(s, c, "p2 SELECT INBOX");
        }
    }
    fuzz_drain_peer(sv[1], transcript);
    fuzz_session(s, c, sv[1], input.data(), input.data() + input.size(), small_pieces, transcript);
    fuzz_drain_peer(sv[1], transcript);
    if (c->fd >= 0) {
        twmail_imap_client_close(c);
        s->client_count--;
    }
    close(sv[1]);
    if (s->client_count != 0) {
        abort(); // a slot was counted twice or not at all
    }
    fuzz_check_tree(*env);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz_env* env = fuzz_setup();
    if (size == 0) {
        return 0;
    }
    uint8_t mode = data[0];
    std::string input = fuzz_expand(data + 1, size - 1);
    // Mode bit 0x80: the same bytes again in small pieces must get the same replies, whatever
    // the line and literal assembly sees of them at a time.
    if ((mode & 0x80) != 0 && input.size() <= FUZZ_SPLIT_MAX_BYTES) {
        std::string whole;
        std::string pieces;
        fuzz_connection(env, mode, input, 0, &whole);
        fuzz_connection(env, mode, input, 1, &pieces);
        fuzz_expect_same(fuzz_without_dates(whole), fuzz_without_dates(pieces));
        fuzz_check_responses(whole);
        return 0;
    }
    std::string responses;
    fuzz_connection(env, mode, input, 0, &responses);
    fuzz_check_responses(responses);
    return 0;
}

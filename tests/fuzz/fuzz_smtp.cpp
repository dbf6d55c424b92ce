// The SMTP dialogue is driven by whatever a peer sends. This target plays one connection:
// the first byte picks the port, the transport path and the tables the service has (bits
// below), the rest is the client's bytes.
// Lines reach the handler either split at LF here (as line assembly hands them on) or
// through the slot's socket and the real line assembly. AUTH needs TLS, which a fuzzer
// cannot set up, so a line "\xff" plus a letter stands for what a TLS session would allow:
// 'L' enters the AUTH LOGIN user state, 'P' the PLAIN response state, 'A' marks the client
// authenticated as alice (mode bit 0x40 does that from the start, for the socket path).
// Long runs of one byte are written short (see fuzz_expand), to reach the line and message
// limits.
// Messages really are routed: into a temporary mail root (with a
// filter rule file), the outbound queue directory and, on request, through the DKIM signer.
#include <fcntl.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_util.h"
#include "libtwutil/tw_platform.h"
#include "twmail_alias.h"
#include "twmail_auth.h"
#include "twmail_dkim.h"
#include "twmail_maildir.h"
#include "twmail_queue_internal.h"
#include "twmail_smtp_internal.h"

namespace {

// Rounds of reading per input beyond one per byte; only a stuck loop reaches the bound.
constexpr size_t FUZZ_MAX_ROUNDS = 4096;
// Runs between two sweeps of the mail root and queue directory.
constexpr uint32_t FUZZ_SWEEP_RUNS = 64;

struct fuzz_env {
    std::string root;
    std::string mail;
    std::string queue_dir;
    twmail_auth* auth;
    twmail_alias* alias;
    twmail_queue* queue;
    twmail_dkim* dkim;
    twmail_smtp_server* s;
    uint32_t runs;
};

void fuzz_write_rules(const fuzz_env& env) {
    std::string dir = env.mail + "/alice";
    (void)tw_mkdir(env.mail.c_str());
    (void)tw_mkdir(dir.c_str());
    (void)fuzz_write_file(dir + "/.filters",
                          "if header:Subject contains \"spam\" then folder:Junk\n"
                          "if header:X-Drop contains \"yes\" then discard\n"
                          "if header:From contains \"list\" then folder:../escape\n");
}

fuzz_env* fuzz_setup(void) {
    static fuzz_env the_env;
    fuzz_env* env = &the_env;
    fuzz_quiet_log();
    twmail_maildir_set_fsync(0);
    env->root = fuzz_temp_dir("smtp");
    env->mail = env->root + "/mail";
    env->queue_dir = env->root + "/queue";
    static const char* const users[] = {"alice", "bob", nullptr};
    fuzz_make_accounts(env->root + "/accounts", users, &env->auth);
    (void)fuzz_write_file(env->root + "/aliases",
                          "postmaster@example.test: alice\n@alias.test: bob\n"
                          "far@example.test: someone@127.0.0.9\n");
    if (twmail_alias_init(&env->alias, (env->root + "/aliases").c_str()) != 0 ||
        twmail_queue_init(&env->queue, env->queue_dir.c_str(), "example.test,alias.test",
                          env->mail.c_str(), 0) != 0) {
        abort();
    }
    twmail_alias_set_auth(env->alias, env->auth);
    std::string key = env->root + "/dkim.pem";
    std::string cmd = "openssl genrsa -out '" + key + "' 1024 2>/dev/null";
    if (system(cmd.c_str()) != 0 ||
        twmail_dkim_init(&env->dkim, key.c_str(), "fz", "example.test") != 0) {
        abort();
    }
    fuzz_write_rules(*env);
    env->s = static_cast<twmail_smtp_server*>(calloc(1, sizeof *env->s));
    if (env->s == nullptr) {
        abort();
    }
    return env;
}

// A fresh service record as init leaves it, without listeners.
void fuzz_reset_server(fuzz_env* env, uint8_t mode) {
    twmail_smtp_server* s = env->s;
    memset(s, 0, sizeof *s);
    s->listen_fd = -1;
    s->submission_fd = -1;
    for (twmail_smtp_client& c : s->clients) {
        c.fd = -1;
    }
    (void)tw_str_copy(s->domain, sizeof s->domain, "example.test");
    (void)tw_str_copy(s->maildir, sizeof s->maildir, env->mail.c_str());
    s->auth = env->auth;
    s->alias = (mode & 0x04) != 0 ? env->alias : nullptr;
    s->queue = (mode & 0x08) != 0 ? env->queue : nullptr;
    s->dkim = (mode & 0x10) != 0 ? env->dkim : nullptr;
    // Without the batch every delivery is made at once; both paths are served.
    if ((mode & 0x20) == 0) {
        s->staged = static_cast<twmail_maildir_staged*>(
            calloc(TWMAIL_SMTP_BATCH_MAX, sizeof(twmail_maildir_staged)));
    }
    s->is_open = 1;
}

// Takes slot 0 on one end of a socket pair, as accept does (greeting included).
twmail_smtp_client* fuzz_open_client(twmail_smtp_server* s, uint8_t submission, int* peer) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        abort();
    }
    (void)tw_sock_set_nonblocking(sv[0]);
    (void)tw_sock_set_nonblocking(sv[1]);
    twmail_smtp_client* c = &s->clients[0];
    memset(c, 0, sizeof *c);
    c->fd = sv[0];
    c->submission = submission;
    c->state = twmail_smtp_state::GREETING;
    c->last_activity = tw_time_now();
    c->connected_at = c->last_activity;
    c->out.last_progress = c->last_activity;
    (void)tw_str_copy(c->peer_ip, sizeof c->peer_ip, "127.0.0.9");
    s->client_count++;
    *peer = sv[1];
    (void)twmail_smtp_send(c, "220 %s ESMTP tarnwick-server-email", s->domain);
    return c;
}

// What a TLS session would have allowed; see the file head.
void fuzz_directive(twmail_smtp_client* c, char what) {
    if (c->state != twmail_smtp_state::READY && c->state != twmail_smtp_state::GREETING) {
        return;
    }
    if (what == 'L') {
        c->auth_plain = 0;
        twmail_smtp_set_state(c, twmail_smtp_state::AUTH_LOGIN_USER);
    } else if (what == 'P') {
        c->auth_plain = 1;
        twmail_smtp_set_state(c, twmail_smtp_state::AUTH_LOGIN_USER);
    } else if (what == 'A') {
        c->authenticated = 1;
        (void)tw_str_copy(c->auth_user, sizeof c->auth_user, "alice");
    }
}

uint8_t fuzz_alive(const twmail_smtp_client* c) {
    return c->fd >= 0 && c->state != twmail_smtp_state::CLOSED;
}

// Lines split at LF here; a CR before the LF is dropped and the line marked as a CR LF line,
// an over-long command line keeps its first bytes, as line assembly does.
void fuzz_by_lines(twmail_smtp_server* s, twmail_smtp_client* c, int peer, const char* p,
                   const char* end, std::string* transcript) {
    while (p < end && fuzz_alive(c)) {
        const char* lf = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
        const char* stop = lf != nullptr ? lf : end;
        size_t len = static_cast<size_t>(stop - p);
        if (len >= 2 && static_cast<unsigned char>(p[0]) == 0xff) {
            fuzz_directive(c, p[1]);
        } else {
            if (len > sizeof c->line - 1) {
                len = sizeof c->line - 1;
            }
            memcpy(c->line, p, len);
            c->line_bare_lf = 1;
            if (len > 0 && c->line[len - 1] == '\r') {
                len--;
                c->line_bare_lf = 0;
            }
            c->line[len] = '\0';
            c->line_more = 0;
            (void)twmail_smtp_dispatch(s, c, c->line, len);
            c->line_bare_lf = 0;
        }
        if (c->commit_pending || s->staged_count > 0) {
            (void)twmail_smtp_commit(s);
        }
        fuzz_drain_peer(peer, transcript);
        p = lf != nullptr ? lf + 1 : end;
    }
}

// Bytes through the socket and the service's own line assembly, a piece at a time: pieces
// of up to FUZZ_SOCKET_PIECE_BYTES, or with small_pieces set of 1 to 13 bytes in turn.
void fuzz_by_socket(twmail_smtp_server* s, twmail_smtp_client* c, int peer, const char* p,
                    const char* end, uint8_t small_pieces, std::string* transcript) {
    // Every piece takes a round, so the bound grows with the input.
    const size_t max_rounds = FUZZ_MAX_ROUNDS + static_cast<size_t>(end - p);
    for (size_t round = 0; round < max_rounds && fuzz_alive(c); round++) {
        if (p < end) {
            fuzz_send_piece(peer, &p, end, round, small_pieces);
        }
        if (p == end && twmail_tls_input_held(&c->slot.input) == 0 && !c->commit_pending &&
            fuzz_unread(c->fd) == 0) {
            return;
        }
        if (!c->commit_pending) {
            (void)twmail_smtp_read_lines(s, c);
        }
        if (c->commit_pending || s->staged_count > 0) {
            (void)twmail_smtp_commit(s);
        }
        if (c->fd >= 0) {
            (void)twmail_tls_outq_flush(&c->out, c->fd, c->tls);
        }
        fuzz_drain_peer(peer, transcript);
    }
}

void fuzz_sweep(fuzz_env* env) {
    static const char* const root_entries[] = {"accounts", "aliases", "dkim.pem",
                                               "mail",     "queue",   nullptr};
    static const char* const mail_entries[] = {"alice", "bob", nullptr};
    fuzz_expect_only(env->root, root_entries);
    fuzz_expect_only(env->mail, mail_entries);
    if (++env->runs % FUZZ_SWEEP_RUNS == 0) {
        fuzz_empty_dir(env->mail);
        fuzz_empty_dir(env->queue_dir);
        fuzz_write_rules(*env);
    }
}

// Every reply line is a three-digit code, a space or a hyphen (or nothing), text without CR
// or LF, and CR LF: a peer's bytes echoed into a reply must not start a reply of their own.
void fuzz_check_replies(const std::string& t) {
    size_t pos = 0;
    while (pos < t.size()) {
        size_t crlf = t.find("\r\n", pos);
        std::string line =
            t.substr(pos, crlf == std::string::npos ? std::string::npos : crlf - pos);
        bool ok = crlf != std::string::npos && line.size() >= 3 &&
                  line.find_first_not_of("0123456789") >= 3 &&
                  (line.size() == 3 || line[3] == ' ' || line[3] == '-') &&
                  line.find_first_of("\r\n") == std::string::npos;
        if (!ok) {
            fprintf(stderr, "malformed reply line at %zu: %.200s\n", pos, line.c_str());
            abort();
        }
        pos = crlf + 2;
    }
}

// One connection from start to close; the replies go to transcript when one is given.
void fuzz_connection(fuzz_env* env, uint8_t mode, const std::string& input, uint8_t small_pieces,
                     std::string* transcript) {
    const char* p = input.data();
    const char* end = p + input.size();
    fuzz_reset_server(env, mode);
    twmail_smtp_server* s = env->s;
    int peer = -1;
    twmail_smtp_client* c = fuzz_open_client(s, mode & 0x01, &peer);
    if ((mode & 0x40) != 0) {
        fuzz_directive(c, 'A');
    }
    if ((mode & 0x02) != 0) {
        fuzz_by_socket(s, c, peer, p, end, small_pieces, transcript);
    } else {
        fuzz_by_lines(s, c, peer, p, end, transcript);
    }
    if (s->staged_count > 0) {
        (void)twmail_smtp_commit(s);
    }
    if (c->fd >= 0) {
        (void)twmail_tls_outq_flush(&c->out, c->fd, c->tls);
        fuzz_drain_peer(peer, transcript);
        twmail_smtp_end_connection(s, c);
    } else {
        // The read path closed the slot itself and leaves the counters to its caller.
        s->client_count--;
    }
    fuzz_drain_peer(peer, transcript);
    close(peer);
    free(s->staged);
    s->staged = nullptr;
    if (s->client_count != 0) {
        abort(); // a slot was counted twice or not at all
    }
    fuzz_sweep(env);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz_env* env = fuzz_setup();
    if (size == 0) {
        return 0;
    }
    uint8_t mode = data[0];
    std::string input = fuzz_expand(data + 1, size - 1);
    // Mode bit 0x80 on the socket path: the same bytes again in small pieces must get the
    // same replies, whatever the line assembly sees of them at a time.
    if ((mode & 0x82) == 0x82 && input.size() <= FUZZ_SPLIT_MAX_BYTES) {
        std::string whole;
        std::string pieces;
        fuzz_connection(env, mode, input, 0, &whole);
        fuzz_connection(env, mode, input, 1, &pieces);
        fuzz_expect_same(whole, pieces);
        fuzz_check_replies(whole);
        return 0;
    }
    std::string replies;
    fuzz_connection(env, mode, input, 0, &replies);
    fuzz_check_replies(replies);
    return 0;
}

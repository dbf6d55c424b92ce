// Queue files come back from disk at every pass, and a file that was damaged, or written by
// another program into the queue directory, must not make the pass misbehave. The input is
// one queue file; a pass reads its envelope and message, makes one attempt through a relay
// that refuses the connection, and then rewrites the file for a retry or gives up with a
// bounce into the sender's mailbox. A bounce must land in a mailbox the store accepts.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_util.h"
#include "libtwutil/tw_platform.h"
#include "twmail_maildir.h"
#include "twmail_queue_internal.h"

namespace {

constexpr uint32_t FUZZ_SWEEP_RUNS = 64;

struct fuzz_env {
    std::string root;
    std::string queue_dir;
    std::string mail;
    twmail_queue* q;
    int32_t held_port_fd; // bound, never listening: connects to it are refused
    uint32_t runs;
};

// A loopback port that refuses connections for the life of the process.
uint16_t fuzz_refusing_port(int32_t* fd_out) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        abort();
    }
    *fd_out = fd;
    return ntohs(addr.sin_port);
}

fuzz_env* fuzz_setup(void) {
    static fuzz_env env;
    fuzz_quiet_log();
    twmail_maildir_set_fsync(0);
    env.root = fuzz_temp_dir("queue");
    env.queue_dir = env.root + "/queue";
    env.mail = env.root + "/mail";
    (void)tw_mkdir(env.mail.c_str());
    if (twmail_queue_init(&env.q, env.queue_dir.c_str(), "example.test", env.mail.c_str(), 0) !=
        0) {
        abort();
    }
    twmail_relay_config relay;
    memset(&relay, 0, sizeof relay);
    (void)tw_str_copy(relay.host, sizeof relay.host, "127.0.0.1");
    relay.port = fuzz_refusing_port(&env.held_port_fd);
    if (twmail_queue_set_relay(env.q, &relay) != 0) {
        abort();
    }
    twmail_queue_set_io_timeout(env.q, 1);
    twmail_queue_set_attempt_deadline(env.q, 2);
    // No lookup may leave the machine: names go to a loopback port where nothing answers.
    twmail_queue_set_dns_servers(env.q, "127.0.0.1:9");
    return &env;
}

// Every mailbox a bounce made must carry a name the store accepts.
void fuzz_check_mailboxes(const std::string& mail) {
    DIR* d = opendir(mail.c_str());
    if (d == nullptr) {
        return;
    }
    while (dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) {
            continue;
        }
        if (twmail_validate_username(e->d_name) != 0) {
            abort();
        }
    }
    closedir(d);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz_env* env = fuzz_setup();
    if (!fuzz_write_file(env->queue_dir + "/1.P1Q1.queue", data, size)) {
        return 0;
    }
    (void)twmail_queue_process(env->q);
    static const char* const root_entries[] = {"queue", "mail", nullptr};
    fuzz_expect_only(env->root, root_entries);
    fuzz_check_mailboxes(env->mail);
    fuzz_empty_dir(env->queue_dir);
    if (++env->runs % FUZZ_SWEEP_RUNS == 0) {
        fuzz_empty_dir(env->mail);
    }
    return 0;
}

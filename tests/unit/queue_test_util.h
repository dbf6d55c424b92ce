// Helpers of the outbound-delivery tests: a private network namespace (so a fake MX can
// listen on 127.0.0.x:25 without meeting anything on the machine), temp dirs, files, the
// scripted fake MX child (queue_fake_mx.py) and throw-away TLS material.
#ifndef QUEUE_TEST_UTIL_H
#define QUEUE_TEST_UTIL_H

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#include <algorithm>

#include <netinet/in.h>
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include "libtwutil/tw_log.h"
#include "libtwutil/tw_platform.h"
#include "test_util.h"
#include "twmail_queue_internal.h"

extern char** environ;

// Moves the process into a network namespace of its own with lo up (once; needs root).
// Afterwards 1 when 127.0.0.2:25 can be bound, so tests that need port 25 can skip.
inline int qt_enter_netns() {
    static int state = -1;
    if (state >= 0) {
        return state;
    }
    if (geteuid() == 0 && unshare(CLONE_NEWNET) == 0) {
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        struct ifreq ifr;
        memset(&ifr, 0, sizeof ifr);
        (void)tw_str_copy(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
        if (s >= 0 && ioctl(s, SIOCGIFFLAGS, &ifr) == 0) {
            ifr.ifr_flags |= IFF_UP;
            (void)ioctl(s, SIOCSIFFLAGS, &ifr);
        }
        if (s >= 0) {
            close(s);
        }
    }
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(25);
    a.sin_addr.s_addr = inet_addr("127.0.0.2");
    int one = 1;
    (void)setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    state = (s >= 0 && bind(s, reinterpret_cast<struct sockaddr*>(&a), sizeof a) == 0) ? 1 : 0;
    if (s >= 0) {
        close(s);
    }
    return state;
}

#define QT_NEED_PORT_25()                                                                          \
    do {                                                                                           \
        if (!qt_enter_netns())                                                                     \
            GTEST_SKIP() << "cannot listen on 127.0.0.2:25 here";                                  \
    } while (0)

// Names in dir ending in suffix, sorted.
inline std::vector<std::string> qt_list(const std::string& dir, const char* suffix) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        return names;
    }
    size_t sl = strlen(suffix);
    while (struct dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..") {
            continue;
        }
        if (n.size() >= sl && n.compare(n.size() - sl, sl, suffix) == 0) {
            names.push_back(n);
        }
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// Runs a command line through sh; 0 when it exits 0.
inline int qt_sh(const std::string& cmd) {
    return system(cmd.c_str()) == 0 ? 0 : -1;
}

// A self-signed certificate for localhost, 127.0.0.1 and 127.0.0.2 (EC, quick to make).
inline int qt_make_cert(const std::string& dir, std::string* cert, std::string* key) {
    *cert = dir + "/cert.pem";
    *key = dir + "/key.pem";
    return qt_sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                 "-keyout '" +
                 *key + "' -out '" + *cert +
                 "' -days 2 -subj /CN=localhost "
                 "-addext subjectAltName=DNS:localhost,IP:127.0.0.1,IP:127.0.0.2 "
                 ">/dev/null 2>&1");
}

// The scripted fake MX child.
struct qt_mx {
    pid_t pid = -1;
    int out_fd = -1;
    std::string transcript;
};

// Starts queue_fake_mx.py with the scenario (JSON text) and waits for it to listen.
inline int qt_mx_start(qt_mx* mx, const std::string& dir, const std::string& scenario) {
    std::string scen_path = dir + "/scenario.json";
    mx->transcript = dir + "/transcript";
    tw_test_write_file(scen_path, scenario);
    int pipefd[2];
    if (pipe(pipefd) != 0) {
        return -1;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
    posix_spawn_file_actions_addclose(&fa, pipefd[0]);
    std::string script = tw_test_source_dir() + "/tests/unit/queue_fake_mx.py";
    const char* argv[] = {"/usr/bin/python3", script.c_str(), scen_path.c_str(),
                          mx->transcript.c_str(), nullptr};
    int rc = posix_spawn(&mx->pid, argv[0], &fa, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(pipefd[1]);
    mx->out_fd = pipefd[0];
    if (rc != 0) {
        mx->pid = -1;
        return -1;
    }
    struct pollfd p = {mx->out_fd, POLLIN, 0};
    char buf[16] = {0};
    if (poll(&p, 1, 10000) != 1 || read(mx->out_fd, buf, sizeof buf - 1) < 5) {
        return -1;
    }
    return strncmp(buf, "READY", 5) == 0 ? 0 : -1;
}

// Waits for the child to end (killed after timeout_ms) and gives its transcript.
inline std::string qt_mx_finish(qt_mx* mx, int timeout_ms = 15000) {
    if (mx->pid > 0) {
        int status = 0;
        for (int waited = 0; waited < timeout_ms; waited += 10) {
            if (waitpid(mx->pid, &status, WNOHANG) == mx->pid) {
                mx->pid = -1;
                break;
            }
            usleep(10000);
        }
        if (mx->pid > 0) {
            kill(mx->pid, SIGKILL);
            (void)waitpid(mx->pid, &status, 0);
            mx->pid = -1;
        }
    }
    if (mx->out_fd >= 0) {
        close(mx->out_fd);
    }
    mx->out_fd = -1;
    return tw_test_read_file(mx->transcript);
}

inline std::string qt_mx_data(const qt_mx* mx, int conn) {
    return tw_test_read_file(mx->transcript + ".data" + std::to_string(conn));
}

// A fresh temp dir with a queue on DIR/queue for example.test (bounces into DIR/mail), the
// log in DIR/test.log at DEBUG, short socket time-outs, and a fake MX slot.
class QueueTest : public TempDirTest {
  protected:
    std::string qdir, mail;
    twmail_queue* q = nullptr;
    qt_mx mx;

    void SetUp() override {
        (void)qt_enter_netns();
        TempDirTest::SetUp();
        qdir = dir + "/queue";
        mail = dir + "/mail";
        ASSERT_EQ(0, mkdir(mail.c_str(), 0700));
        ASSERT_EQ(0, twmail_queue_init(&q, qdir.c_str(), "example.test", mail.c_str(), 1));
        twmail_queue_set_io_timeout(q, 3);
        // No lookup may reach the machine's resolver: names go to a loopback port where
        // nothing answers.
        twmail_queue_set_dns_servers(q, "127.0.0.1:9");
        // No test needs the system CA bundle; parsing it costs time.
        twmail_queue_set_ca_bundle(q, (dir + "/no-bundle.pem").c_str());
    }

    void TearDown() override {
        (void)qt_mx_finish(&mx, 2000);
        twmail_queue_shutdown(&q);
        TempDirTest::TearDown();
    }
};

#endif

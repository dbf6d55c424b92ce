/* A fast raw IMAP client for the IMAP benchmark, so the client is never what limits a
 * server: it reads in large blocks, skips literals by their announced length and only
 * looks at line ends and tags.
 *   bench_imap_client PORT USER PASSWORD CLIENTS [SETUP... --] COMMAND...
 * Each of CLIENTS connections (threads) logs in on 127.0.0.1:PORT and runs the SETUP
 * commands untimed, all wait for one another, then each runs the COMMANDs in order. Prints one line
 * per command,
 * "<seconds> <bytes>": the slowest client's time for it (the first command counted from
 * the common start) and the bytes all clients received for it. The first line is the
 * login, timed from connect. Exit status 1 when a reply is not OK.
 * With BENCH_SESSION_SECS=S in the environment each client instead runs whole sessions for
 * S seconds (connect, LOGIN, the COMMANDs, LOGOUT) and one line is printed:
 * "<sessions> <p50 seconds> <p99 seconds>" of the time from connect to the last command's
 * answer. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#define CLIENT_MAX 128
#define SESSION_MAX 100000
#define COMMAND_MAX 16
#define READ_SIZE (1 << 20)

struct conn {
    int fd;
    char* buf;
    size_t len; /* bytes in buf not yet looked at, from buf[0] */
    uint64_t received;
};

struct client {
    pthread_t thread;
    int index;
    double* session_secs; /* sessions mode: each session's time */
    int sessions;
    double done[COMMAND_MAX + 1]; /* end time of the login (0) and of each command */
    uint64_t bytes[COMMAND_MAX + 1];
    int failed;
};

static int g_port;
static const char* g_user;
static const char* g_password;
static int g_clients;
static int g_commands;
static char** g_command;
static int g_setups;
static char** g_setup;
static pthread_barrier_t g_barrier;
static double g_start;

static double now_s(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static int conn_open(struct conn* c) {
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)g_port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    c->fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    c->buf = malloc(READ_SIZE);
    c->len = 0;
    c->received = 0;
    if (c->fd < 0 || c->buf == NULL || connect(c->fd, (struct sockaddr*)&a, sizeof a) != 0) {
        return -1;
    }
    int one = 1;
    (void)setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return 0;
}

/* Reads until a line that starts with tag (or, for a null tag, any first line) and gives
 * 0 when it says OK. Literals ("{N}" at a line end) are skipped unread. */
static int conn_until(struct conn* c, const char* tag) {
    size_t tag_len = tag != NULL ? strlen(tag) : 0;
    uint64_t skip = 0;
    size_t line_start = 0;
    size_t at = 0;
    for (;;) {
        while (at < c->len) {
            if (skip > 0) {
                size_t n = c->len - at < skip ? c->len - at : (size_t)skip;
                at += n;
                skip -= n;
                line_start = at;
                continue;
            }
            char* lf = memchr(c->buf + at, '\n', c->len - at);
            if (lf == NULL) {
                at = c->len;
                break;
            }
            size_t end = (size_t)(lf - c->buf);
            const char* line = c->buf + line_start;
            size_t line_len = end - line_start;
            at = end + 1;
            if (line_len >= 2 && line[line_len - 2] == '}') {
                const char* open = memrchr(line, '{', line_len);
                if (open != NULL) {
                    skip = strtoull(open + 1, NULL, 10);
                }
            } else if (tag == NULL || (line_len > tag_len && memcmp(line, tag, tag_len) == 0 &&
                                       line[tag_len] == ' ')) {
                int ok = line_len >= tag_len + 3 &&
                         memcmp(line + (tag == NULL ? 2 : tag_len + 1), "OK", 2) == 0;
                memmove(c->buf, c->buf + at, c->len - at);
                c->len -= at;
                return ok ? 0 : -1;
            }
            line_start = at;
        }
        /* Keep only the unfinished line; a literal's bytes need not be kept at all. */
        if (skip > 0 || line_start == c->len) {
            c->len = 0;
            line_start = 0;
            at = 0;
        } else if (line_start > 0) {
            memmove(c->buf, c->buf + line_start, c->len - line_start);
            c->len -= line_start;
            at -= line_start;
            line_start = 0;
        }
        if (c->len == READ_SIZE) {
            return -1; /* a line of a megabyte: not an answer this client expects */
        }
        ssize_t n = recv(c->fd, c->buf + c->len, READ_SIZE - c->len, 0);
        if (n <= 0) {
            return -1;
        }
        c->len += (size_t)n;
        c->received += (uint64_t)n;
    }
}

static int conn_command(struct conn* c, int number, const char* text) {
    char line[4096];
    char tag[32];
    snprintf(tag, sizeof tag, "b%d", number);
    int len = snprintf(line, sizeof line, "%s %s\r\n", tag, text);
    if (len <= 0 || (size_t)len >= sizeof line || send(c->fd, line, (size_t)len, 0) != len) {
        return -1;
    }
    return conn_until(c, tag);
}

static void* client_run(void* arg) {
    struct client* cl = arg;
    struct conn c;
    char login[512];
    double t0 = now_s();
    snprintf(login, sizeof login, "LOGIN %s %s", g_user, g_password);
    if (conn_open(&c) != 0 || conn_until(&c, NULL) != 0 || conn_command(&c, 0, login) != 0) {
        cl->failed = 1;
    }
    cl->done[0] = now_s() - t0;
    cl->bytes[0] = c.received;
    for (int i = 0; i < g_setups && !cl->failed; i++) {
        if (conn_command(&c, COMMAND_MAX + 2 + i, g_setup[i]) != 0) {
            fprintf(stderr, "client %d: %s failed\n", cl->index, g_setup[i]);
            cl->failed = 1;
        }
    }
    pthread_barrier_wait(&g_barrier);
    for (int i = 0; i < g_commands && !cl->failed; i++) {
        uint64_t before = c.received;
        if (conn_command(&c, i + 1, g_command[i]) != 0) {
            fprintf(stderr, "client %d: %s failed\n", cl->index, g_command[i]);
            cl->failed = 1;
        }
        cl->done[i + 1] = now_s();
        cl->bytes[i + 1] = c.received - before;
    }
    if (c.fd >= 0) {
        (void)conn_command(&c, g_commands + 1, "LOGOUT");
        close(c.fd);
    }
    free(c.buf);
    return NULL;
}

/* One whole session; its time from connect to the last command's answer, or -1. */
static double session_once(void) {
    struct conn c;
    char login[512];
    double t0 = now_s();
    snprintf(login, sizeof login, "LOGIN %s %s", g_user, g_password);
    int ok = conn_open(&c) == 0 && conn_until(&c, NULL) == 0 && conn_command(&c, 0, login) == 0;
    for (int i = 0; ok && i < g_commands; i++) {
        ok = conn_command(&c, i + 1, g_command[i]) == 0;
    }
    double t = now_s() - t0;
    if (c.fd >= 0) {
        (void)conn_command(&c, g_commands + 1, "LOGOUT");
        close(c.fd);
    }
    free(c.buf);
    return ok ? t : -1;
}

static double g_session_secs;

static void* session_run(void* arg) {
    struct client* cl = arg;
    cl->session_secs = malloc(SESSION_MAX * sizeof(double));
    pthread_barrier_wait(&g_barrier);
    double end = now_s() + g_session_secs;
    while (cl->session_secs != NULL && cl->sessions < SESSION_MAX && now_s() < end) {
        double t = session_once();
        if (t < 0) {
            cl->failed = 1;
            break;
        }
        cl->session_secs[cl->sessions++] = t;
    }
    return NULL;
}

static int cmp_double(const void* a, const void* b) {
    double x = *(const double*)a;
    double y = *(const double*)b;
    return x < y ? -1 : x > y;
}

static int sessions_main(struct client* clients) {
    pthread_barrier_init(&g_barrier, NULL, (unsigned)g_clients);
    for (int i = 0; i < g_clients; i++) {
        pthread_create(&clients[i].thread, NULL, session_run, &clients[i]);
    }
    int failed = 0;
    int total = 0;
    for (int i = 0; i < g_clients; i++) {
        pthread_join(clients[i].thread, NULL);
        failed |= clients[i].failed;
        total += clients[i].sessions;
    }
    double* all = malloc((size_t)(total > 0 ? total : 1) * sizeof(double));
    int n = 0;
    for (int i = 0; all != NULL && i < g_clients; i++) {
        for (int k = 0; k < clients[i].sessions; k++) {
            all[n++] = clients[i].session_secs[k];
        }
        free(clients[i].session_secs);
    }
    if (n == 0 || all == NULL) {
        printf("0 0 0\n");
        free(all);
        return 1;
    }
    qsort(all, (size_t)n, sizeof(double), cmp_double);
    printf("%d %.6f %.6f\n", n, all[n / 2], all[(size_t)((n - 1) * 0.99)]);
    free(all);
    return failed;
}

int main(int argc, char** argv) {
    static struct client clients[CLIENT_MAX];
    if (argc < 6) {
        fprintf(stderr,
                "usage: bench_imap_client PORT USER PASSWORD CLIENTS [SETUP... --] COMMAND...\n");
        return 2;
    }
    g_port = atoi(argv[1]);
    g_user = argv[2];
    g_password = argv[3];
    g_clients = atoi(argv[4]);
    g_commands = argc - 5;
    g_command = argv + 5;
    for (int i = 5; i < argc; i++) {
        if (strcmp(argv[i], "--") == 0) {
            g_setups = i - 5;
            g_setup = argv + 5;
            g_commands = argc - i - 1;
            g_command = argv + i + 1;
        }
    }
    if (g_clients < 1 || g_clients > CLIENT_MAX || g_commands > COMMAND_MAX) {
        fprintf(stderr, "1 to %d clients, at most %d commands\n", CLIENT_MAX, COMMAND_MAX);
        return 2;
    }
    const char* session_secs = getenv("BENCH_SESSION_SECS");
    if (session_secs != NULL) {
        g_session_secs = atof(session_secs);
        return sessions_main(clients);
    }
    /* The main thread joins the barrier too, so the common start is taken after it. */
    pthread_barrier_init(&g_barrier, NULL, (unsigned)g_clients + 1);
    for (int i = 0; i < g_clients; i++) {
        clients[i].index = i;
        pthread_create(&clients[i].thread, NULL, client_run, &clients[i]);
    }
    pthread_barrier_wait(&g_barrier);
    g_start = now_s();
    int failed = 0;
    for (int i = 0; i < g_clients; i++) {
        pthread_join(clients[i].thread, NULL);
        failed |= clients[i].failed;
    }
    for (int k = 0; k <= g_commands; k++) {
        double slowest = 0;
        uint64_t bytes = 0;
        for (int i = 0; i < g_clients; i++) {
            double from = k == 0 ? 0 : (k == 1 ? g_start : clients[i].done[k - 1]);
            double t = clients[i].done[k] - from;
            slowest = t > slowest ? t : slowest;
            bytes += clients[i].bytes[k];
        }
        printf("%.6f %llu\n", slowest, (unsigned long long)bytes);
    }
    return failed;
}

/* Demo host: a small program that loads libtarnwick-email-static.so, turns its command-line
 * flags into the start options, starts the server, prints the running configuration and
 * serves until SIGINT or SIGTERM. It is an example of embedding, not part of the library.
 *
 *   tarnwick-demo-host [--domain D] [--maildir DIR] [--accounts-file F] [--smtp-port N]
 *                      [--submission-port N] [--submissions-port N] [--imap-port N]
 *                      [--tls-cert F] [--tls-key F]
 *                      [--dkim-key F] [--dkim-selector S] [--fsync 0|1]
 *                      [--bind-address ADDR]   (default 127.0.0.1: this host only)
 *                      [--send-to ADDR] [--inbox USER]
 */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "tarnwick-email-static.h"

#define DEMO_OPTIONS_SIZE 8192

static volatile sig_atomic_t g_stop = 0;

static void on_signal(int sig) {
    (void)sig;
    g_stop = 1;
}

struct demo_flag {
    const char* flag;
    const char* key;
    int is_number;
};

static const struct demo_flag s_flags[] = {
    {"--domain", "domain", 0},
    {"--maildir", "maildir", 0},
    {"--accounts-file", "accounts_file", 0},
    {"--tls-cert", "tls_cert", 0},
    {"--tls-key", "tls_key", 0},
    {"--dkim-key", "dkim_key", 0},
    {"--dkim-selector", "dkim_selector", 0},
    {"--dkim-domain", "dkim_domain", 0},
    {"--smtp-port", "smtp_port", 1},
    {"--submission-port", "submission_port", 1},
    {"--submissions-port", "submissions_port", 1},
    {"--imap-port", "imap_port", 1},
    {"--fsync", "fsync", 1},
    {"--bind-address", "bind_address", 0},
    {"--log-file", "log_file", 0},
};

/* Appends "key":value to the options text, escaping quotes and backslashes in strings. */
static int add_option(char* json, size_t size, const char* key, const char* value, int number) {
    size_t len = strlen(json);
    int n = snprintf(json + len, size - len, "%s\"%s\":%s", len > 1 ? "," : "", key,
                     number ? "" : "\"");
    if (n < 0 || (size_t)n >= size - len) {
        return -1;
    }
    len += (size_t)n;
    for (const char* p = value; *p; p++) {
        if (number && (*p < '0' || *p > '9')) {
            return -1;
        }
        if (len + 3 >= size) {
            return -1;
        }
        if (!number && (*p == '"' || *p == '\\')) {
            json[len++] = '\\';
        }
        json[len++] = *p;
    }
    if (!number) {
        json[len++] = '"';
    }
    json[len] = '\0';
    return 0;
}

static void usage(const char* prog) {
    fprintf(stderr, "usage: %s", prog);
    for (size_t i = 0; i < sizeof s_flags / sizeof s_flags[0]; i++) {
        fprintf(stderr, " [%s %s]", s_flags[i].flag, s_flags[i].is_number ? "N" : "VALUE");
    }
    fprintf(stderr, " [--send-to ADDR] [--inbox USER]\n");
}

int main(int argc, char** argv) {
    char json[DEMO_OPTIONS_SIZE] = "{";
    const char* send_to = NULL;
    const char* inbox_user = NULL;
    /* A flag given twice takes its last value (scripts/demo.sh passes the defaults first). */
    const char* values[sizeof s_flags / sizeof s_flags[0]] = {0};
    for (int i = 1; i < argc; i++) {
        if (i + 1 >= argc) {
            usage(argv[0]);
            return 2;
        }
        if (strcmp(argv[i], "--send-to") == 0) {
            send_to = argv[++i];
            continue;
        }
        if (strcmp(argv[i], "--inbox") == 0) {
            inbox_user = argv[++i];
            continue;
        }
        size_t k = 0;
        while (k < sizeof s_flags / sizeof s_flags[0] && strcmp(argv[i], s_flags[k].flag) != 0) {
            k++;
        }
        if (k == sizeof s_flags / sizeof s_flags[0]) {
            fprintf(stderr, "bad flag: %s\n", argv[i]);
            usage(argv[0]);
            return 2;
        }
        values[k] = argv[++i];
    }
    /* The demo account has a known password: unless told otherwise, only this host can
       reach the demo server. */
    const char* log_file = NULL;
    for (size_t k = 0; k < sizeof s_flags / sizeof s_flags[0]; k++) {
        if (strcmp(s_flags[k].key, "bind_address") == 0 && values[k] == NULL) {
            values[k] = "127.0.0.1";
        }
        if (strcmp(s_flags[k].key, "log_file") == 0) {
            log_file = values[k];
        }
        if (values[k] != NULL &&
            add_option(json, sizeof json, s_flags[k].key, values[k], s_flags[k].is_number) != 0) {
            fprintf(stderr, "bad value: %s %s\n", s_flags[k].flag, values[k]);
            usage(argv[0]);
            return 2;
        }
    }
    int local_only = strstr(json, "\"bind_address\":\"127.0.0.1\"") != NULL;
    size_t json_len = strlen(json);
    if (json_len + 2 > sizeof json) {
        return 2;
    }
    json[json_len] = '}';
    json[json_len + 1] = '\0';

    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
#ifdef SIGPIPE
    signal(SIGPIPE, SIG_IGN); /* POSIX only; the library's own sends never raise it */
#endif

    if (email_server_start(0, json) != 0) {
        fprintf(stderr, "email_server_start failed: %s\n", email_server_last_error());
        fprintf(stderr, "the server's log: %s\n",
                log_file != NULL ? log_file : "tarnwick-fallback.log in the temporary directory");
        return 1;
    }
    printf("%s\n", email_server_get_config());
    if (send_to != NULL) {
        int rc = email_server_send(send_to, "Hello from the demo host",
                                   "This message was composed by email_server_send().");
        printf("email_server_send(%s) = %d\n", send_to, rc);
    }
    if (inbox_user != NULL) {
        printf("inbox count for %s: %d\n", inbox_user, email_server_get_inbox_count(inbox_user));
        printf("%s\n", email_server_get_inbox(inbox_user, 0, 10));
    }
    if (local_only) {
        printf("listening on 127.0.0.1 only; --bind-address 0.0.0.0 (or ::, or one address) "
               "opens the server to the network\n");
    }
    printf("serving; press Ctrl-C to stop\n");
    fflush(stdout);
    while (!g_stop) {
        sleep(1); /* a signal ends the wait early */
    }
    email_server_stop();
    printf("stopped\n");
    return 0;
}

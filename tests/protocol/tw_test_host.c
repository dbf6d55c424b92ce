/* Host process for the protocol tests: loads the shared library and drives it from
 * commands read on standard input, one per line, fields separated by tabs:
 *   start PORT JSON|-        -> "ok RC"          (- passes a null options text)
 *   stop | status | config   -> "ok" / "ok N" / "ok JSON"
 *   send TO SUBJECT BODY     -> "ok RC"          (\N is a null argument; \n \r \t \\ decode)
 *   count USER               -> "ok N"
 *   version | lasterror      -> "ok TEXT"
 *   handler PATH DELAY_MS    -> "ok"  (log lines to PATH as "LEVEL TEXT", each after a
 *                                      DELAY_MS pause; PATH - removes the handler)
 *   inbox USER OFFSET LIMIT  -> "ok JSON"
 *   exit
 * End of input or SIGTERM stops the server and ends the process. */
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "tarnwick-email-static.h"

#define HOST_LINE_SIZE (1024UL * 1024)
#define HOST_MAX_FIELDS 8

static volatile sig_atomic_t g_stop_requested = 0;

/* The log handler's sink: lines may come from several threads at once. */
struct host_sink {
    pthread_mutex_t lock;
    FILE* file;
    int delay_ms;
};
static struct host_sink g_sink = {PTHREAD_MUTEX_INITIALIZER, NULL, 0};

static void host_log_line(void* ctx, int32_t level, const char* text) {
    struct host_sink* sink = ctx;
    if (sink->delay_ms > 0) {
        struct timespec ts = {sink->delay_ms / 1000, (long)(sink->delay_ms % 1000) * 1000000L};
        nanosleep(&ts, NULL);
    }
    /* A handler may query the server; the config text must be whole JSON. */
    const char* cfg = email_server_get_config();
    pthread_mutex_lock(&sink->lock);
    fprintf(sink->file, "%d %s%s\n", (int)level, text, cfg[0] == '{' ? "" : " (bad config)");
    fflush(sink->file);
    pthread_mutex_unlock(&sink->lock);
}

static void host_set_handler(const char* path, int delay_ms) {
    email_server_set_log_handler(NULL, NULL);
    if (g_sink.file != NULL) {
        fclose(g_sink.file);
        g_sink.file = NULL;
    }
    if (strcmp(path, "-") == 0) {
        return;
    }
    g_sink.file = fopen(path, "a");
    g_sink.delay_ms = delay_ms;
    if (g_sink.file != NULL) {
        email_server_set_log_handler(host_log_line, &g_sink);
    }
}

static void on_signal(int sig) {
    (void)sig;
    g_stop_requested = 1;
}

/* Decodes the escapes in place; gives 1 when the field is the null marker. */
static int unescape(char* s) {
    if (strcmp(s, "\\N") == 0) {
        return 1;
    }
    char* w = s;
    for (char* r = s; *r; r++) {
        if (*r == '\\' && r[1]) {
            r++;
            *w++ = (char)((*r == 'n') ? '\n' : (*r == 'r') ? '\r' : (*r == 't') ? '\t' : *r);
        } else {
            *w++ = *r;
        }
    }
    *w = '\0';
    return 0;
}

int main(void) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, NULL);
    sigaction(SIGINT, &sa, NULL);
    signal(SIGPIPE, SIG_IGN);

    char* line = malloc(HOST_LINE_SIZE);
    if (line == NULL) {
        return 1;
    }
    while (!g_stop_requested && fgets(line, HOST_LINE_SIZE, stdin) != NULL) {
        line[strcspn(line, "\r\n")] = '\0';
        char* field[HOST_MAX_FIELDS] = {0};
        int isnull[HOST_MAX_FIELDS] = {0};
        int n = 0;
        char* p = line;
        while (n < HOST_MAX_FIELDS) {
            field[n] = p;
            char* tab = strchr(p, '\t');
            if (tab) {
                *tab = '\0';
            }
            isnull[n] = unescape(field[n]);
            n++;
            if (!tab) {
                break;
            }
            p = tab + 1;
        }
        const char* cmd = field[0];
#define ARG(i) ((i) < n && !isnull[i] ? field[i] : NULL)
        if (strcmp(cmd, "start") == 0 && n >= 3) {
            const char* json = strcmp(field[2], "-") == 0 ? NULL : field[2];
            printf("ok %d\n", email_server_start(atoi(field[1]), json));
        } else if (strcmp(cmd, "stop") == 0) {
            email_server_stop();
            printf("ok\n");
        } else if (strcmp(cmd, "status") == 0) {
            printf("ok %d\n", email_server_status());
        } else if (strcmp(cmd, "config") == 0) {
            printf("ok %s\n", email_server_get_config());
        } else if (strcmp(cmd, "send") == 0) {
            printf("ok %d\n", email_server_send(ARG(1), ARG(2), ARG(3)));
        } else if (strcmp(cmd, "count") == 0) {
            printf("ok %d\n", email_server_get_inbox_count(ARG(1)));
        } else if (strcmp(cmd, "inbox") == 0 && n >= 4) {
            printf("ok %s\n", email_server_get_inbox(ARG(1), atoi(field[2]), atoi(field[3])));
        } else if (strcmp(cmd, "version") == 0) {
            printf("ok %s\n", email_server_version());
        } else if (strcmp(cmd, "lasterror") == 0) {
            printf("ok %s\n", email_server_last_error());
        } else if (strcmp(cmd, "handler") == 0 && n >= 3) {
            host_set_handler(field[1], atoi(field[2]));
            printf("ok\n");
        } else if (strcmp(cmd, "queue") == 0) {
            printf("ok %s\n", email_server_get_queue());
        } else if (strcmp(cmd, "exit") == 0) {
            break;
        } else {
            printf("error unknown command\n");
        }
#undef ARG
        fflush(stdout);
    }
    email_server_stop();
    host_set_handler("-", 0);
    free(line);
    return 0;
}

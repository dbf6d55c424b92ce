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
 *   events PATH DELAY_MS     -> "ok 0"           (each event appended to PATH as one line of
 *                                                  tab-separated fields after DELAY_MS; - : off)
 *   dropped                  -> "ok N"
 *   stats                    -> "ok JSON"
 *   useradd USER PASSWORD | userdel USER | passwd USER PASSWORD | reload | reloadaliases
 *                            -> "ok RC"
 *   authhost MODE USER PASSWORD -> "ok RC"       (a login handler that knows USER alone; - : off)
 *   dkim SIGNER KEY | dkim SIGNER -  -> "ok RC"    (the key file's text; - forgets it)
 *   cert CERT KEY | certfiles CERT KEY | sni NAME CERT KEY -> "ok RC"
 *                                                 (cert and sni pass the files' text; cert - -:
 *                                                  forget the host's pair)
 *   policy DELAY_MS RCPT PATH -> "ok RC"         (a policy that refuses RCPT, refuses messages
 *                                                  with "Subject: spam", files "Subject: list"
 *                                                  into Lists, adds X-Policy and appends each
 *                                                  question to PATH; - : off)
 *   exit
 * End of input or SIGTERM stops the server and ends the process. */
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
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

/* Where the event handler writes, and how long it dawdles first (a slow host). */
struct event_sink {
    FILE* f;
    long delay_ms;
};

static void on_event(const email_server_event* e, void* ctx) {
    struct event_sink* sink = (struct event_sink*)ctx;
    if (sink->delay_ms > 0) {
        struct timespec ts = {sink->delay_ms / 1000, (sink->delay_ms % 1000) * 1000000L};
        nanosleep(&ts, NULL);
    }
    fprintf(sink->f, "%llu\t%d\t%d\t%llu\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n",
            (unsigned long long)e->seq, e->type, e->outcome, (unsigned long long)e->size, e->user,
            e->folder, e->file_name, e->sender, e->auth_user, e->recipient, e->queue_id, e->reason,
            e->service, e->peer);
    fflush(sink->f);
}

/* Replaces the event handler; the old sink is closed once the library is done with it. */
static int set_event_sink(struct event_sink** current, const char* path, long delay_ms) {
    struct event_sink* next = NULL;
    if (strcmp(path, "-") != 0) {
        next = calloc(1, sizeof *next);
        if (next == NULL || (next->f = fopen(path, "a")) == NULL) {
            free(next);
            return -1;
        }
        next->delay_ms = delay_ms;
    }
    int rc = email_server_set_event_handler(next ? on_event : NULL, next);
    if (*current != NULL) {
        fclose((*current)->f);
        free(*current);
    }
    *current = next;
    return rc;
}

/* The one user the host's login handler knows. */
struct host_user {
    char name[128];
    char password[128];
};

static int32_t on_login(const char* user, const char* password, const char* service, void* ctx) {
    const struct host_user* u = (const struct host_user*)ctx;
    (void)service;
    if (strcmp(user, u->name) != 0) {
        return 0;
    }
    return (password == NULL || strcmp(password, u->password) == 0) ? 1 : 0;
}

/* The host's policy: its delay, the one recipient it refuses and where it notes questions. */
struct host_policy {
    long delay_ms;
    char refused_rcpt[256];
    FILE* f;
};

static int has_text(const char* data, uint64_t len, const char* text) {
    size_t n = strlen(text);
    for (uint64_t i = 0; i + n <= len; i++) {
        if (memcmp(data + i, text, n) == 0) {
            return 1;
        }
    }
    return 0;
}

static void on_policy(const email_server_policy_query* q, email_server_policy_verdict* v,
                      void* ctx) {
    struct host_policy* p = (struct host_policy*)ctx;
    fprintf(p->f, "%d\t%s\t%s\t%s\t%s\t%s\t%llu\t%llu\n", q->stage, q->sender, q->recipient,
            q->peer, q->auth_user, q->helo, (unsigned long long)q->headers_len,
            (unsigned long long)q->size);
    fflush(p->f);
    if (p->delay_ms > 0) {
        struct timespec ts = {p->delay_ms / 1000, (p->delay_ms % 1000) * 1000000L};
        nanosleep(&ts, NULL);
    }
    if (q->stage == EMAIL_POLICY_RCPT && strcmp(q->recipient, p->refused_rcpt) == 0) {
        v->action = EMAIL_POLICY_REJECT;
        v->code = 550;
        snprintf(v->text, sizeof v->text, "5.7.1 Not this one\r\n250 forged");
    } else if (q->stage == EMAIL_POLICY_DATA) {
        if (has_text(q->headers, q->headers_len, "Subject: spam")) {
            v->action = EMAIL_POLICY_REJECT;
            v->code = 554;
            snprintf(v->text, sizeof v->text, "5.7.1 Looks like spam");
            return;
        }
        if (has_text(q->headers, q->headers_len, "Subject: list")) {
            snprintf(v->folder, sizeof v->folder, "Lists");
        }
        snprintf(v->add_header, sizeof v->add_header, "X-Policy: checked by the host");
    }
}

static int set_host_policy(struct host_policy** current, char** field, int n) {
    struct host_policy* next = NULL;
    if (n >= 4 && strcmp(field[1], "-") != 0) {
        next = calloc(1, sizeof *next);
        if (next == NULL || (next->f = fopen(field[3], "a")) == NULL) {
            free(next);
            return -1;
        }
        next->delay_ms = atol(field[1]);
        snprintf(next->refused_rcpt, sizeof next->refused_rcpt, "%s", field[2]);
    }
    int rc = email_server_set_policy_handler(next ? on_policy : NULL, next);
    if (*current != NULL) {
        fclose((*current)->f);
        free(*current);
    }
    *current = next;
    return rc;
}

/* The whole file as a NUL-terminated text (caller frees), or NULL. */
static char* read_text(const char* path) {
    FILE* f = fopen(path, "rb");
    if (f == NULL) {
        return NULL;
    }
    size_t cap = 65536;
    size_t len = 0;
    char* buf = malloc(cap);
    size_t n;
    while (buf != NULL && (n = fread(buf + len, 1, cap - len - 1, f)) > 0) {
        len += n;
        if (len + 1 == cap) {
            char* grown = realloc(buf, cap * 2);
            if (grown == NULL) {
                free(buf);
                buf = NULL;
                break;
            }
            buf = grown;
            cap *= 2;
        }
    }
    fclose(f);
    if (buf != NULL) {
        buf[len] = '\0';
    }
    return buf;
}

/* cert and sni: the certificate and key files' text handed to the library. */
static int set_pem(const char* name, const char* cert_path, const char* key_path) {
    if (name == NULL && strcmp(cert_path, "-") == 0) {
        return email_server_set_certificate(NULL, NULL);
    }
    char* cert = read_text(cert_path);
    char* key = read_text(key_path);
    int rc = -1;
    if (cert != NULL && key != NULL) {
        rc = name != NULL ? email_server_set_sni_certificate(name, cert, key)
                          : email_server_set_certificate(cert, key);
    }
    free(cert);
    free(key);
    return rc;
}

int main(void) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, NULL);
    sigaction(SIGINT, &sa, NULL);
    signal(SIGPIPE, SIG_IGN);

    struct event_sink* sink = NULL;
    static struct host_user known;
    struct host_policy* policy = NULL;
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
        } else if (strcmp(cmd, "qrun") == 0) {
            printf("ok %d\n", email_server_queue_run());
        } else if (strcmp(cmd, "qhold") == 0) {
            printf("ok %d\n", email_server_queue_hold(ARG(1)));
        } else if (strcmp(cmd, "qrelease") == 0) {
            printf("ok %d\n", email_server_queue_release(ARG(1)));
        } else if (strcmp(cmd, "qdelete") == 0) {
            printf("ok %d\n", email_server_queue_delete(ARG(1)));
        } else if (strcmp(cmd, "qbounce") == 0) {
            printf("ok %d\n", email_server_queue_bounce(ARG(1)));
        } else if (strcmp(cmd, "events") == 0 && n >= 3) {
            printf("ok %d\n", set_event_sink(&sink, field[1], atol(field[2])));
        } else if (strcmp(cmd, "stats") == 0) {
            printf("ok %s\n", email_server_get_stats());
        } else if (strcmp(cmd, "dropped") == 0) {
            printf("ok %llu\n", (unsigned long long)email_server_events_dropped());
        } else if (strcmp(cmd, "useradd") == 0) {
            printf("ok %d\n", email_server_user_add(ARG(1), ARG(2)));
        } else if (strcmp(cmd, "userdel") == 0) {
            printf("ok %d\n", email_server_user_remove(ARG(1)));
        } else if (strcmp(cmd, "passwd") == 0) {
            printf("ok %d\n", email_server_user_set_password(ARG(1), ARG(2)));
        } else if (strcmp(cmd, "reload") == 0) {
            printf("ok %d\n", email_server_reload_accounts());
        } else if (strcmp(cmd, "reloadaliases") == 0) {
            printf("ok %d\n", email_server_reload_aliases());
        } else if (strcmp(cmd, "authhost") == 0 && n >= 2) {
            if (strcmp(field[1], "-") == 0) {
                printf("ok %d\n", email_server_set_auth_handler(NULL, NULL, 0));
            } else if (n >= 4) {
                /* Off first, so the handler never reads the record while it changes. */
                (void)email_server_set_auth_handler(NULL, NULL, 0);
                snprintf(known.name, sizeof known.name, "%s", field[2]);
                snprintf(known.password, sizeof known.password, "%s", field[3]);
                printf("ok %d\n", email_server_set_auth_handler(on_login, &known, atoi(field[1])));
            } else {
                printf("error arguments\n");
            }
        } else if (strcmp(cmd, "dkim") == 0 && n >= 3) {
            char* key = strcmp(field[2], "-") == 0 ? NULL : read_text(field[2]);
            printf("ok %d\n", (key == NULL && strcmp(field[2], "-") != 0)
                                  ? -1
                                  : email_server_set_dkim_key(atoi(field[1]), key));
            free(key);
        } else if (strcmp(cmd, "cert") == 0 && n >= 3) {
            printf("ok %d\n", set_pem(NULL, field[1], field[2]));
        } else if (strcmp(cmd, "certfiles") == 0 && n >= 3) {
            printf("ok %d\n", email_server_set_certificate_files(field[1], field[2]));
        } else if (strcmp(cmd, "sni") == 0 && n >= 4) {
            printf("ok %d\n", set_pem(field[1], field[2], field[3]));
        } else if (strcmp(cmd, "policy") == 0 && n >= 2) {
            printf("ok %d\n", set_host_policy(&policy, field, n));
        } else if (strcmp(cmd, "exit") == 0) {
            break;
        } else {
            printf("error unknown command\n");
        }
#undef ARG
        fflush(stdout);
    }
    email_server_stop();
    (void)set_event_sink(&sink, "-", 0);
    (void)set_host_policy(&policy, NULL, 0);
    host_set_handler("-", 0);
    free(line);
    return 0;
}

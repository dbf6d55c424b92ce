/* A host program built only against the installed packages, the way a host developer
 * would: it starts and stops the server (every port off, so it needs no network), counts
 * the inbox through the server and lists it through the reader.
 * Usage: smoke_host MAILDIR USER SUBJECT   (exit status 0 when every answer is right) */
#include <stdio.h>
#include <string.h>

#include "tarnwick-email-static.h"
#include "tarnwick-mail-reader.h"

static int check(int ok, const char* what) {
    if (!ok) {
        fprintf(stderr, "smoke host: %s\n", what);
    }
    return ok ? 0 : 1;
}

int main(int argc, char** argv) {
    char opts[1024];
    if (argc != 4) {
        fprintf(stderr, "usage: smoke_host MAILDIR USER SUBJECT\n");
        return 2;
    }
    snprintf(opts, sizeof opts,
             "{\"domain\":\"smoke.test\",\"maildir\":\"%s\",\"smtp_port\":0,"
             "\"submission_port\":0,\"imap_port\":0}",
             argv[1]);
    int failed = check(email_server_status() == 0, "status before start is not 0");
    failed |= check(email_server_start(0, opts) == 0, "email_server_start failed");
    failed |= check(email_server_status() == 1, "status after start is not 1");
    failed |= check(strstr(email_server_get_config(), "\"domain\":\"smoke.test\"") != NULL,
                    "configuration does not name the domain");
    failed |= check(email_server_get_inbox_count(argv[2]) == 1, "inbox count is not 1");
    email_server_stop();
    failed |= check(email_server_status() == 0, "status after stop is not 0");

    const char* list = mail_reader_list(argv[1], argv[2], 10);
    failed |= check(list != NULL && strstr(list, argv[3]) != NULL, "reader list lacks the subject");
    mail_reader_cleanup();
    if (failed == 0) {
        printf("smoke host: both libraries answer\n");
    }
    return failed;
}

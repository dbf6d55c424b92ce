/* Asks the reader library the queries a host makes, on a mail tree named on the command line,
 * and prints each answer on its own lines: the Windows smoke test runs it under Wine against
 * the tree the Windows server wrote.
 * Usage: reader_query MAILDIR ACCOUNT WORD */
#include <stdio.h>

#include "tarnwick-mail-reader.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s MAILDIR ACCOUNT WORD\n", argv[0]);
        return 2;
    }
    printf("== accounts\n%s\n", mail_reader_accounts(argv[1]));
    printf("== list\n%s\n", mail_reader_list(argv[1], argv[2], 10));
    printf("== search\n%s\n", mail_reader_search(argv[1], argv[2], argv[3], 1, 10));
    printf("== read\n%s\n", mail_reader_read(argv[1], argv[2], 1));
    mail_reader_cleanup();
    return 0;
}

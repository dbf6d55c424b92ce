/* A tiny host program for the reader benchmark: loads the reader library, makes one request
 * and writes its answer to standard output, so a whole process can be timed and its peak RSS
 * measured, as a mail client that runs one query would be.
 * Usage: bench_reader_run <library> <mail root> <mode> [account] [limit] [query or file]
 *   mode: list | unread | subject | body | read | file | attachment
 *   account "-" means all accounts; limit 0 means the library's default (20).
 *   read takes the index as limit; file and attachment take the file name as the last
 *   argument, attachment the attachment index as limit. */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef const char* (*list_fn)(const char*, const char*, int32_t);
typedef const char* (*search_fn)(const char*, const char*, const char*, int32_t, int32_t);
typedef const char* (*file_fn)(const char*, const char*, const char*);
typedef const char* (*attachment_fn)(const char*, const char*, const char*, int32_t);

static void* need(void* lib, const char* name) {
    void* f = dlsym(lib, name);
    if (f == NULL) {
        fprintf(stderr, "missing %s\n", name);
        exit(1);
    }
    return f;
}

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: %s <lib> <root> <mode> [account] [limit] [query]\n", argv[0]);
        return 2;
    }
    void* lib = dlopen(argv[1], RTLD_NOW);
    if (lib == NULL) {
        fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    const char* root = argv[2];
    const char* mode = argv[3];
    const char* account = argc > 4 && strcmp(argv[4], "-") != 0 ? argv[4] : NULL;
    int32_t limit = argc > 5 ? (int32_t)strtol(argv[5], NULL, 10) : 20;
    const char* query = argc > 6 ? argv[6] : "invoice";
    const char* a = NULL;
    if (strcmp(mode, "list") == 0) {
        a = ((list_fn)need(lib, "mail_reader_list"))(root, account, limit);
    } else if (strcmp(mode, "unread") == 0) {
        a = ((list_fn)need(lib, "mail_reader_unread"))(root, account, limit);
    } else if (strcmp(mode, "subject") == 0 || strcmp(mode, "body") == 0) {
        a = ((search_fn)need(lib, "mail_reader_search"))(root, account, query,
                                                         strcmp(mode, "body") == 0, limit);
    } else if (strcmp(mode, "read") == 0) {
        a = ((list_fn)need(lib, "mail_reader_read"))(root, account, limit);
    } else if (strcmp(mode, "file") == 0) {
        a = ((file_fn)need(lib, "mail_reader_read_file"))(root, account, query);
    } else if (strcmp(mode, "attachment") == 0) {
        a = ((attachment_fn)need(lib, "mail_reader_attachment"))(root, account, query, limit);
    } else {
        fprintf(stderr, "unknown mode %s\n", mode);
        return 2;
    }
    if (a != NULL) {
        fputs(a, stdout);
    }
    return 0;
}

/* Times one reader request against a mail root: one warm-up call, then the best of the runs.
 * Prints "<seconds per request> <answer bytes> <peak RSS KiB>".
 * Usage: bench_reader_run <library> <mail root> list|unread|subject|body <runs> [query] */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>

typedef const char* (*list_fn)(const char*, const char*, int32_t);
typedef const char* (*search_fn)(const char*, const char*, const char*, int32_t, int32_t);

static double now_s(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
    if (argc < 5) {
        fprintf(stderr, "usage: %s <lib> <root> list|unread|subject|body <runs> [query]\n",
                argv[0]);
        return 2;
    }
    void* lib = dlopen(argv[1], RTLD_NOW);
    if (lib == NULL) {
        fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    list_fn list = (list_fn)dlsym(lib, "mail_reader_list");
    list_fn unread = (list_fn)dlsym(lib, "mail_reader_unread");
    search_fn search = (search_fn)dlsym(lib, "mail_reader_search");
    const char* root = argv[2];
    const char* mode = argv[3];
    int runs = atoi(argv[4]);
    const char* query = argc > 5 ? argv[5] : "invoice";
    double best = 1e9;
    size_t bytes = 0;
    for (int i = 0; i <= runs; i++) {
        double t0 = now_s();
        const char* a;
        if (strcmp(mode, "list") == 0) {
            a = list(root, NULL, 20);
        } else if (strcmp(mode, "unread") == 0) {
            a = unread(root, NULL, 20);
        } else if (strcmp(mode, "subject") == 0) {
            a = search(root, NULL, query, 0, 20);
        } else {
            a = search(root, NULL, query, 1, 20);
        }
        double t = now_s() - t0;
        bytes = a != NULL ? strlen(a) : 0;
        if (i > 0 && t < best) {
            best = t; /* run 0 warms the cache and the library's buffers */
        }
    }
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    printf("%.4f %zu %ld\n", best, bytes, ru.ru_maxrss);
    return 0;
}

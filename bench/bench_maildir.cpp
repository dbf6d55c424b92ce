// The mail store's side of the benchmark: deliveries and listings through the library.
//   bench_maildir deliver ROOT USER COUNT SIZE FSYNC  -> prints deliveries per second
//   bench_maildir list ROOT USER RUNS                 -> prints the best listing time in ms
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "libtwutil/tw_log.h"
#include "twmail_maildir.h"

static double now_s(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

static int deliver(const char* root, const char* user, long count, size_t size, int fsync_on) {
    char* msg = static_cast<char*>(malloc(size));
    if (msg == nullptr) {
        return 1;
    }
    memset(msg, 'x', size);
    twmail_maildir_set_fsync(fsync_on ? 1 : 0);
    if (twmail_maildir_init(root, user) != 0) {
        return 1;
    }
    double t0 = now_s();
    for (long i = 0; i < count; i++) {
        if (twmail_maildir_deliver(root, user, msg, size) != 0) {
            return 1;
        }
    }
    printf("%.0f\n", static_cast<double>(count) / (now_s() - t0));
    free(msg);
    return 0;
}

static int list(const char* root, const char* user, int runs) {
    double best = 1e9;
    int32_t count = 0;
    for (int i = 0; i < runs; i++) {
        twmail_msglist l;
        double t0 = now_s();
        if (twmail_maildir_list(root, user, &l) != 0) {
            return 1;
        }
        double ms = (now_s() - t0) * 1000.0;
        count = l.count;
        twmail_msglist_free(&l);
        best = ms < best ? ms : best;
    }
    printf("%.2f %d\n", best, count);
    return 0;
}

int main(int argc, char** argv) {
    // Per-delivery INFO lines would measure the logger, not the store.
    tw_log_set_level(TW_LOG_ERROR);
    if (argc == 7 && strcmp(argv[1], "deliver") == 0) {
        return deliver(argv[2], argv[3], atol(argv[4]), static_cast<size_t>(atol(argv[5])),
                       atoi(argv[6]));
    }
    if (argc == 5 && strcmp(argv[1], "list") == 0) {
        return list(argv[2], argv[3], atoi(argv[4]));
    }
    fprintf(stderr, "usage: bench_maildir deliver ROOT USER COUNT SIZE FSYNC | "
                    "list ROOT USER RUNS\n");
    return 2;
}

// Delivery filters: per-user rules in ROOT/USER/.filters that drop a message or file it
// into a folder, by a case-insensitive substring test on one header field. The rule file
// is read afresh at every delivery into INBOX (a batch of deliveries made together may
// remember that a user has none); the first matching rule decides.
//
//   # comment
//   if header:NAME contains "TEXT" then discard
//   if header:NAME contains "TEXT" then folder:FOLDER
#ifndef TWMAIL_FILTER_H
#define TWMAIL_FILTER_H

#include <cstddef>
#include <cstdint>

// FOLDER is cut to TWMAIL_FILTER_FOLDER_SIZE - 1 characters.
constexpr size_t TWMAIL_FILTER_FOLDER_SIZE = 128;

// Users a filter cache remembers; further users are looked up every time.
constexpr int32_t TWMAIL_FILTER_CACHE_MAX = 64;
// User names a filter cache remembers (NUL included); a longer one is never remembered.
constexpr size_t TWMAIL_FILTER_USER_SIZE = 128;

// The answer for one delivery: discard 1 drops the message; otherwise a non-empty folder
// files it there (the store validates the name; INBOX means no folder). Only one is set.
struct twmail_filter_result {
    uint8_t discard;
    char folder[TWMAIL_FILTER_FOLDER_SIZE];
};

// The users found without a rule file while one batch of deliveries is made, so the batch
// looks for each user's file once. Valid for one batch only: a file made later must be seen
// by the next delivery, so the owner zeroes the record before each batch. A zeroed record
// is an empty cache.
struct twmail_filter_cache {
    int32_t count;
    char missing[TWMAIL_FILTER_CACHE_MAX][TWMAIL_FILTER_USER_SIZE];
};

// Applies the user's rules to the message's header block. Clears result first, so any
// early return means no rule applies; a user the cache holds is known to have no rule
// file (nothing is opened), and a user found without one is added. cache may be null: no
// cache. -1 only for a null result, else 0.
int32_t twmail_filter_apply_cached(twmail_filter_cache* cache, const char* root, const char* user,
                                   const char* data, uint64_t length, twmail_filter_result* result);

#endif

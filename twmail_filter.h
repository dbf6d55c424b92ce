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

// Rule file lines are read in pieces of this size; a longer line reads as several.
constexpr size_t TWMAIL_FILTER_LINE_SIZE = 512;
// NAME may have 1 to TWMAIL_FILTER_HEADER_SIZE - 1 characters.
constexpr size_t TWMAIL_FILTER_HEADER_SIZE = 64;
// TEXT may have 1 to TWMAIL_FILTER_PATTERN_SIZE - 1 characters.
constexpr size_t TWMAIL_FILTER_PATTERN_SIZE = 256;
// FOLDER is cut to TWMAIL_FILTER_FOLDER_SIZE - 1 characters.
constexpr size_t TWMAIL_FILTER_FOLDER_SIZE = 128;
// A header value (folded lines joined) is cut to TWMAIL_FILTER_VALUE_SIZE - 1 characters,
// so a hostile header costs bounded work per rule.
constexpr size_t TWMAIL_FILTER_VALUE_SIZE = 4096;

// Users a filter cache remembers; further users are looked up every time.
constexpr int32_t TWMAIL_FILTER_CACHE_MAX = 64;
// User names a filter cache remembers (NUL included); a longer one is never remembered.
constexpr size_t TWMAIL_FILTER_USER_SIZE = 128;

constexpr int32_t TWMAIL_FILTER_DISCARD = 0;
constexpr int32_t TWMAIL_FILTER_FOLDER = 1;

// One parsed rule.
struct twmail_filter_rule {
    char header[TWMAIL_FILTER_HEADER_SIZE];   // NAME as written
    char pattern[TWMAIL_FILTER_PATTERN_SIZE]; // TEXT
    int32_t action;                           // TWMAIL_FILTER_DISCARD or TWMAIL_FILTER_FOLDER
    char folder[TWMAIL_FILTER_FOLDER_SIZE];   // FOLDER, for TWMAIL_FILTER_FOLDER
};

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
// early return means no rule applies. -1 only for a null result, else 0.
int32_t twmail_filter_apply(const char* root, const char* user, const char* data, uint64_t length,
                            twmail_filter_result* result);
// As twmail_filter_apply; a user the cache holds is known to have no rule file (nothing is
// opened), and a user found without one is added. cache may be null: no cache.
int32_t twmail_filter_apply_cached(twmail_filter_cache* cache, const char* root, const char* user,
                                   const char* data, uint64_t length, twmail_filter_result* result);
// Parses one rule line (without line end, leading white space skipped by the caller).
// 0 with rule filled, or -1 (rule zeroed) when the line is not a rule.
int32_t twmail_filter_parse_rule(const char* line, twmail_filter_rule* rule);
// Finds the first header field called name (ASCII case-insensitive) in the header block of
// data and writes its unfolded value into out (cut to out_size - 1). 1 found, 0 not found
// (out ""). A field with nothing after the colon is not found.
int32_t twmail_filter_find_header(const char* data, uint64_t length, const char* name, char* out,
                                  size_t out_size);

#endif

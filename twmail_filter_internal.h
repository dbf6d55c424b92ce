// Delivery filters' own parts: the rule reader's limits and what the unit tests call.
// Other modules see only twmail_filter.h.
#ifndef TWMAIL_FILTER_INTERNAL_H
#define TWMAIL_FILTER_INTERNAL_H

#include <cstddef>
#include <cstdint>

#include "twmail_filter.h"

// Rule file lines are read in pieces of this size; a longer line reads as several.
constexpr size_t TWMAIL_FILTER_LINE_SIZE = 512;
// NAME may have 1 to TWMAIL_FILTER_HEADER_SIZE - 1 characters.
constexpr size_t TWMAIL_FILTER_HEADER_SIZE = 64;
// TEXT may have 1 to TWMAIL_FILTER_PATTERN_SIZE - 1 characters.
constexpr size_t TWMAIL_FILTER_PATTERN_SIZE = 256;
// A header value (folded lines joined) is cut to TWMAIL_FILTER_VALUE_SIZE - 1 characters,
// so a hostile header costs bounded work per rule.
constexpr size_t TWMAIL_FILTER_VALUE_SIZE = 4096;

constexpr int32_t TWMAIL_FILTER_DISCARD = 0;
constexpr int32_t TWMAIL_FILTER_FOLDER = 1;

// One parsed rule.
struct twmail_filter_rule {
    char header[TWMAIL_FILTER_HEADER_SIZE];   // NAME as written
    char pattern[TWMAIL_FILTER_PATTERN_SIZE]; // TEXT
    int32_t action;                           // TWMAIL_FILTER_DISCARD or TWMAIL_FILTER_FOLDER
    char folder[TWMAIL_FILTER_FOLDER_SIZE];   // FOLDER, for TWMAIL_FILTER_FOLDER
};

// twmail_filter_apply_cached without a cache.
int32_t twmail_filter_apply(const char* root, const char* user, const char* data, uint64_t length,
                            twmail_filter_result* result);
// Parses one rule line (without line end, leading white space skipped by the caller).
// 0 with rule filled, or -1 (rule zeroed) when the line is not a rule.
int32_t twmail_filter_parse_rule(const char* line, twmail_filter_rule* rule);
// Finds the first header field called name (ASCII case-insensitive) in the header block of
// data and writes its unfolded value into out (cut to out_size - 1). 1 found, 0 not found
// (out ""). A field with nothing after the colon is not found.
int32_t twmail_filter_find_header(const char* data, uint64_t length, const char* name, char* out,
                                  size_t out_size);

#endif

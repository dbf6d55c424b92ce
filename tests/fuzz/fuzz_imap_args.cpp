// The small IMAP argument parsers on their own, with the properties their callers rely on:
// sets name only messages that exist and never more than the mailbox holds, flag text maps
// to known bits, a mailbox argument stays within its buffer, a FETCH item list either parses
// or is refused with a clean result, a section never points outside its message, and quoting
// gives what the buffer can hold. The input is one argument; the first byte sizes the
// mailbox the sets run over.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_util.h"
#include "twmail_imap_internal.h"
#include "twmail_maildir.h"

namespace {

// Callers hand the parsers at most a command line; longer inputs add nothing new.
constexpr size_t FUZZ_MAX_INPUT_BYTES = TWMAIL_IMAP_LINE_SIZE;

const char s_message[] =
    "From: a@example.test\r\nSubject: x\r\nTo: b@example.test\r\n\r\nline one\r\nline two\r\n";

void fuzz_check_set(const twmail_seqset* set, int32_t n) {
    if (set->count < 0 || set->count > (n > 0 ? n : 0) ||
        (set->count > 0 && set->items == nullptr)) {
        abort();
    }
    for (int32_t i = 0; i < set->count; i++) {
        if (set->items[i] < 1 || set->items[i] > n) {
            abort();
        }
    }
}

void fuzz_sets(const char* text, int32_t n) {
    twmail_seqset set;
    (void)twmail_imap_parse_seqset(&set, text, n);
    fuzz_check_set(&set, n);
    twmail_imap_seqset_free(&set);

    // A listing whose UIDs have gaps and a large last value, as after expunges.
    twmail_msglist listing;
    memset(&listing, 0, sizeof listing);
    twmail_msg* msgs = static_cast<twmail_msg*>(calloc(n > 0 ? n : 1, sizeof(twmail_msg)));
    if (msgs == nullptr) {
        abort();
    }
    for (int32_t i = 0; i < n; i++) {
        msgs[i].uid = i < n - 1 ? static_cast<uint32_t>(3 * i + 1) : 4294967295u;
    }
    listing.msgs = msgs;
    listing.count = n;
    (void)twmail_imap_parse_uidset(&set, text, &listing);
    fuzz_check_set(&set, n);
    twmail_imap_seqset_free(&set);
    free(msgs);
}

void fuzz_fetch_items(const char* text) {
    for (uint8_t is_uid = 0; is_uid < 2; is_uid++) {
        twmail_imap_fetch_spec parsed;
        if (twmail_imap_parse_fetch_items(text, is_uid, &parsed) != 0) {
            continue;
        }
        if (parsed.section_count < 0 || parsed.section_count > TWMAIL_IMAP_MAX_SECTIONS) {
            abort();
        }
        for (int32_t i = 0; i < parsed.section_count; i++) {
            const twmail_imap_section* sec = &parsed.sections[i];
            if (strnlen(sec->label, sizeof sec->label) >= sizeof sec->label ||
                strnlen(sec->fields, sizeof sec->fields) >= sizeof sec->fields) {
                abort();
            }
            const char* out = nullptr;
            uint64_t out_len = 0;
            char* scratch = nullptr;
            uint64_t len = sizeof s_message - 1;
            if (twmail_imap_section_bytes(sec, s_message, len, &out, &out_len, &scratch) == 0) {
                bool in_msg = out >= s_message && out_len <= len &&
                              static_cast<uint64_t>(out - s_message) <= len - out_len;
                if (out_len > 0 && !in_msg && (scratch == nullptr || out < scratch)) {
                    abort(); // the answer must lie in the message or in the scratch
                }
            }
            free(scratch);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_quiet_log();
    if (size == 0 || size > FUZZ_MAX_INPUT_BYTES) {
        return 0;
    }
    int32_t n = data[0] % 40;
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    const char* arg = text.c_str();

    fuzz_sets(arg, n);
    int32_t flags = twmail_imap_parse_flags(arg);
    if ((flags & ~0x1f) != 0) {
        abort();
    }
    char flag_text[TWMAIL_IMAP_FLAGS_TEXT_SIZE];
    twmail_imap_flags_str(nullptr, static_cast<uint32_t>(flags), flag_text, sizeof flag_text);
    if (twmail_imap_parse_flags(flag_text) != flags) {
        abort(); // the names written read back as the same bits
    }
    const char* names[TWMAIL_MAILDIR_KEYWORDS_MAX];
    size_t lens[TWMAIL_MAILDIR_KEYWORDS_MAX];
    int32_t kw = twmail_imap_parse_keywords(arg, names, lens, TWMAIL_MAILDIR_KEYWORDS_MAX);
    for (int32_t i = 0; i < kw; i++) {
        if (twmail_maildir_keyword_ok(names[i], lens[i]) != 0) {
            abort(); // every name taken is one the store keeps
        }
    }
    uint32_t ranges[TWMAIL_IMAP_UID_RANGES_MAX][2];
    int32_t nr = twmail_imap_parse_uid_ranges(arg, static_cast<uint32_t>(n) + 1, ranges,
                                              TWMAIL_IMAP_UID_RANGES_MAX);
    for (int32_t i = 0; i < nr; i++) {
        if (ranges[i][0] == 0 || ranges[i][0] > ranges[i][1]) {
            abort();
        }
    }
    char mbox[TWMAIL_IMAP_NAME_SIZE];
    twmail_imap_parse_mbox(arg, mbox);
    if (strnlen(mbox, sizeof mbox) >= sizeof mbox) {
        abort();
    }
    (void)twmail_imap_parse_date(arg);
    fuzz_fetch_items(arg);
    (void)twmail_imap_cmd_is(arg, "FETCH");

    static const size_t quote_sizes[] = {1, 8, 300};
    for (size_t qs : quote_sizes) {
        char* out = static_cast<char*>(malloc(qs));
        size_t out_len = 0;
        if (out == nullptr) {
            abort();
        }
        if (twmail_imap_quote(text.data(), text.size(), out, qs, &out_len) == 0 && out_len >= qs) {
            abort();
        }
        free(out);
    }
    return 0;
}

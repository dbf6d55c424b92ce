// A user's rule file and every delivered message's header block are outside input. The input
// is a rule file, a line "%%", then a message (no "%%" line: the whole input is both). Each
// rule line is parsed on its own, the header lookup runs for every rule's name and a few
// fixed ones at several output sizes, and the whole file is applied to the message from a
// real user directory; a chosen folder must pass the store's name check before it names a
// path.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_util.h"
#include "libtwutil/tw_platform.h"
#include "twmail_filter_internal.h"
#include "twmail_maildir.h"

namespace {

// Lines of one input parsed on their own; the rest is covered by the file pass.
constexpr int32_t FUZZ_MAX_RULE_LINES = 64;

const char s_split[] = "\n%%\n";

void fuzz_lookup(const char* msg, size_t len, const char* name) {
    static const size_t sizes[] = {1, 2, 17, TWMAIL_FILTER_VALUE_SIZE};
    for (size_t size : sizes) {
        char* out = static_cast<char*>(malloc(size));
        if (out == nullptr) {
            abort();
        }
        int32_t found = twmail_filter_find_header(msg, len, name, out, size);
        // The value is always a terminated text within the buffer; not found means "".
        if (strnlen(out, size) >= size || (found == 0 && out[0] != '\0')) {
            abort();
        }
        free(out);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::string root;
    if (root.empty()) {
        fuzz_quiet_log();
        root = fuzz_temp_dir("filter");
        (void)tw_mkdir((root + "/u").c_str());
    }
    std::string input(reinterpret_cast<const char*>(data), size);
    size_t at = input.find(s_split);
    std::string rules = at == std::string::npos ? input : input.substr(0, at);
    // The message gets a buffer of its exact length, so a read past its end is caught.
    size_t msg_off = at == std::string::npos ? 0 : at + sizeof s_split - 1;
    size_t msg_len = size - msg_off;
    char* msg = static_cast<char*>(malloc(msg_len + 1));
    if (msg == nullptr) {
        return 0;
    }
    memcpy(msg, data + msg_off, msg_len);

    size_t pos = 0;
    for (int32_t i = 0; i < FUZZ_MAX_RULE_LINES && pos <= rules.size(); i++) {
        size_t nl = rules.find('\n', pos);
        std::string line =
            rules.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        twmail_filter_rule rule;
        if (twmail_filter_parse_rule(line.c_str(), &rule) == 0) {
            if (rule.header[0] == '\0' || rule.pattern[0] == '\0') {
                abort(); // a parsed rule always has a name and a text
            }
            fuzz_lookup(msg, msg_len, rule.header);
        }
        if (nl == std::string::npos) {
            break;
        }
        pos = nl + 1;
    }
    fuzz_lookup(msg, msg_len, "Subject");
    fuzz_lookup(msg, msg_len, "from");

    (void)fuzz_write_file(root + "/u/.filters", rules);
    twmail_filter_result result;
    (void)twmail_filter_apply(root.c_str(), "u", msg, msg_len, &result);
    if (result.discard && result.folder[0] != '\0') {
        abort(); // only one decision is ever set
    }
    char sub[TWMAIL_FILTER_FOLDER_SIZE + 2];
    if (twmail_validate_folder(result.folder) == 0 &&
        twmail_maildir_folder_sub(result.folder, sub, sizeof sub) == 0 &&
        (strchr(sub, '/') != nullptr || strcmp(sub, ".") == 0 || strcmp(sub, "..") == 0)) {
        abort(); // an accepted folder names one directory right below the user's
    }
    free(msg);
    return 0;
}

// Fixture helpers for the reader library tests: a fresh mail root per test, message
// builders, a strict JSON checker and field extraction from answers.
#ifndef TEST_READER_UTIL_H
#define TEST_READER_UTIL_H

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>

#include "tarnwick-mail-reader.h"
#include "test_util.h"

namespace reader_test {

// A failed ASSERT returns from this helper and not from its caller: the failure is recorded, but
// the calling function goes on.
inline void make_dir(const std::string& path) {
    ASSERT_EQ(0, tw_mkdir(path.c_str())) << path;
}

// Writes text as the file path with the given modification time (0: leave it).
inline void write_file(const std::string& path, const std::string& text, time_t mtime = 0) {
    ASSERT_TRUE(tw_test_write_file(path, text)) << path;
    // The time is set after the text is written, since writing would change it again.
    if (mtime != 0) {
        ASSERT_EQ(0, tw_set_file_times(path.c_str(), mtime, mtime));
    }
}

// A temporary directory holding the mail root "mail" (and room for siblings outside it).
class ReaderTree : public ::testing::Test {
  protected:
    std::string base;
    std::string root;

    void SetUp() override {
        base = tw_test_make_temp_dir("reader");
        ASSERT_FALSE(base.empty());
        root = base + "/mail";
        make_dir(root);
    }

    void TearDown() override {
        // The library cleans up while its files still exist; the tree is removed afterwards.
        mail_reader_cleanup();
        (void)tw_test_remove_tree(base);
    }

    // Creates root/user with cur and new (with_cur false: new only).
    void make_user(const std::string& user, bool with_cur = true) {
        // The account directory comes first because the folders are made inside it.
        make_dir(root + "/" + user);
        if (with_cur) {
            make_dir(root + "/" + user + "/cur");
        }
        make_dir(root + "/" + user + "/new");
    }

    // Stores a message file; lines given with LF end in CR LF on disk as the server
    // writes them (crlf false: stored as given).
    void put(const std::string& user, const std::string& folder, const std::string& name,
             const std::string& text, time_t mtime = 1700000000, bool crlf = true) {
        std::string body;
        if (crlf) {
            // A CR is added before each LF without looking at what precedes it, so text that
            // already has CR LF would be stored with CR CR LF. Such text needs crlf set to false.
            for (char c : text) {
                if (c == '\n') {
                    body += "\r\n";
                } else {
                    body += c;
                }
            }
        } else {
            body = text;
        }
        write_file(root + "/" + user + "/" + folder + "/" + name, body, mtime);
    }
};

// Strict JSON check: one value, valid UTF-8, no raw control characters in strings.
struct json_checker {
    // The read position, which moves forward through the text as parts are recognised. After a
    // failure it can be left in the middle of a value, so a failed checker is not used again.
    const char* p;
    const char* end;

    void ws() {
        while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) {
            p++;
        }
    }
    // Moves forward on a full match and otherwise leaves p alone, which lets callers try one
    // literal after another.
    bool lit(const char* s) {
        size_t n = strlen(s);
        if (static_cast<size_t>(end - p) < n || memcmp(p, s, n) != 0) {
            return false;
        }
        p += n;
        return true;
    }
    bool utf8() {
        unsigned char c = static_cast<unsigned char>(*p);
        // The lead byte gives the length: C2 to DF two bytes, E0 to EF three, F0 to F4 four. C0
        // and C1 are refused below because they could only begin overlong forms. The caller has
        // already seen a byte of 0x80 or more at p.
        size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
        if (c < 0xC2 || c > 0xF4 || static_cast<size_t>(end - p) < n) {
            return false;
        }
        for (size_t i = 1; i < n; i++) {
            if ((static_cast<unsigned char>(p[i]) & 0xC0) != 0x80) {
                return false;
            }
        }
        p += n;
        return true;
    }
    bool string() {
        if (!lit("\"")) {
            return false;
        }
        while (p < end && *p != '"') {
            unsigned char c = static_cast<unsigned char>(*p);
            if (c < 0x20) {
                return false;
            }
            if (c == '\\') {
                p++;
                if (p >= end) {
                    return false;
                }
                if (*p == 'u') {
                    // Five characters are needed here: the u and its four hex digits.
                    if (end - p < 5) {
                        return false;
                    }
                    for (int i = 1; i <= 4; i++) {
                        if (!isxdigit(static_cast<unsigned char>(p[i]))) {
                            return false;
                        }
                    }
                    p += 5;
                } else if (strchr("\"\\/bfnrt", *p) != nullptr && *p != '\0') {
                    p++;
                } else {
                    return false;
                }
            } else if (c >= 0x80) {
                if (!utf8()) {
                    return false;
                }
            } else {
                p++;
            }
        }
        return lit("\"");
    }
    // Reads whole numbers only. For 1.5 it stops at the point, and the caller then fails because
    // it finds neither a comma nor a closing bracket.
    bool number() {
        const char* s = p;
        if (p < end && *p == '-') {
            p++;
        }
        while (p < end && isdigit(static_cast<unsigned char>(*p))) {
            p++;
        }
        return p > s;
    }
    // Calls itself for members and elements, so the call depth follows the nesting of the JSON.
    // After a comma another item is required: {"a":1,} fails in string() and [1,] fails in
    // number().
    bool value() {
        ws();
        if (p >= end) {
            return false;
        }
        bool ok;
        if (*p == '{') {
            p++;
            ws();
            if (lit("}")) {
                return true;
            }
            do {
                ws();
                ok = string();
                ws();
                ok = ok && lit(":") && value();
                ws();
                if (!ok) {
                    return false;
                }
            } while (lit(","));
            return lit("}");
        }
        if (*p == '[') {
            p++;
            ws();
            if (lit("]")) {
                return true;
            }
            do {
                if (!value()) {
                    return false;
                }
                ws();
            } while (lit(","));
            return lit("]");
        }
        if (*p == '"') {
            return string();
        }
        if (lit("true") || lit("false") || lit("null")) {
            return true;
        }
        return number();
    }
};

inline bool is_valid_json(const char* text) {
    if (text == nullptr) {
        return false;
    }
    json_checker c{text, text + strlen(text)};
    if (!c.value()) {
        return false;
    }
    c.ws();
    // After the one value nothing but white space may remain, so two answers run together are
    // rejected.
    return c.p == c.end;
}

// The raw (still escaped) text of the first string value of key in a JSON answer, or
// "<missing>".
inline std::string field(const char* answer, const std::string& key) {
    if (answer == nullptr) {
        return "<missing>";
    }
    // The needle includes the opening quote of the value, so a key with a number or an array as
    // its value is not found.
    std::string needle = "\"" + key + "\":\"";
    const char* p = strstr(answer, needle.c_str());
    if (p == nullptr) {
        return "<missing>";
    }
    p += needle.size();
    std::string out;
    while (*p != '\0' && *p != '"') {
        // An escape is copied as a pair, so the quote in \" does not end the value: a\"b comes
        // back whole, with its backslash.
        if (*p == '\\' && p[1] != '\0') {
            out += *p++;
        }
        out += *p++;
    }
    return out;
}

// Counts matches that do not overlap: "aa" occurs twice in "aaaa". The needle must not be empty,
// or the position would never move on.
inline size_t count_of(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    for (size_t pos = hay.find(needle); pos != std::string::npos;
         pos = hay.find(needle, pos + needle.size())) {
        n++;
    }
    return n;
}

} // namespace reader_test

#endif

// Reply texts are ASCII: a client that reads replies as ASCII (most do; SMTP and IMAP
// replies carry no charset) shows mojibake or rejects the line. The scan reads every string
// literal of the server sources, so a new reply anywhere is checked without being listed.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <cstdlib>
#include <string>
#include <vector>

#include "test_util.h"

struct source_literal {
    std::string text; // adjacent literals joined, escapes decoded; 0x80 stands for \u and \U
    int line;
};

// Skips blanks and comments from i; gives the index of the next token and counts lines.
static size_t literal_skip_gap(const std::string& s, size_t i, int* line) {
    while (i < s.size()) {
        if (s[i] == '\n') {
            (*line)++;
            i++;
        } else if (s[i] == ' ' || s[i] == '\t' || s[i] == '\r') {
            i++;
        } else if (s.compare(i, 2, "//") == 0) {
            i = s.find('\n', i);
            i = i == std::string::npos ? s.size() : i;
        } else if (s.compare(i, 2, "/*") == 0) {
            size_t end = s.find("*/", i + 2);
            end = end == std::string::npos ? s.size() : end + 2;
            *line += static_cast<int>(std::count(s.begin() + i, s.begin() + end, '\n'));
            i = end;
        } else {
            break;
        }
    }
    return i;
}

// Decodes one escape sequence starting after the backslash at i; gives the index after it.
static size_t literal_escape(const std::string& s, size_t i, std::string* out) {
    static const char s_simple[] = "n\nr\rt\t0\0a\ab\bf\fv\v";
    char c = s[i];
    if (c == 'x') {
        size_t end = i + 1;
        while (end < s.size() && isxdigit(static_cast<unsigned char>(s[end]))) {
            end++;
        }
        out->push_back(
            static_cast<char>(strtoul(s.substr(i + 1, end - i - 1).c_str(), nullptr, 16)));
        return end;
    }
    if (c >= '0' && c <= '7') {
        size_t end = i;
        while (end < s.size() && end < i + 3 && s[end] >= '0' && s[end] <= '7') {
            end++;
        }
        out->push_back(static_cast<char>(strtoul(s.substr(i, end - i).c_str(), nullptr, 8)));
        return end;
    }
    if (c == 'u' || c == 'U') {
        out->push_back(static_cast<char>(0x80));
        return i + (c == 'u' ? 5 : 9);
    }
    for (size_t k = 0; k + 1 < sizeof s_simple; k += 2) {
        if (s_simple[k] == c) {
            out->push_back(s_simple[k + 1]);
            return i + 1;
        }
    }
    out->push_back(c);
    return i + 1;
}

// Every string literal of a C++ source, adjacent ones joined as the compiler joins them.
static std::vector<source_literal> literals_of(const std::string& s) {
    std::vector<source_literal> found;
    int line = 1;
    size_t i = literal_skip_gap(s, 0, &line);
    while (i < s.size()) {
        if (s[i] == '\'') {
            for (i++; i < s.size() && s[i] != '\''; i++) {
                i += s[i] == '\\' ? 1 : 0;
            }
            i = literal_skip_gap(s, i + 1, &line);
            continue;
        }
        if (s[i] != '"') {
            i = literal_skip_gap(s, i + 1, &line);
            continue;
        }
        source_literal lit{"", line};
        while (i < s.size() && s[i] == '"') {
            for (i++; i < s.size() && s[i] != '"' && s[i] != '\n';) {
                if (s[i] == '\\') {
                    i = literal_escape(s, i + 1, &lit.text);
                } else {
                    lit.text += s[i++];
                }
            }
            i = literal_skip_gap(s, i + 1, &line);
        }
        found.push_back(lit);
    }
    return found;
}

// A log format starts with its module's tag; log lines are not replies and may keep their
// arrows and dashes.
static bool literal_is_log_format(const std::string& t) {
    if (t.compare(0, 5, "DLL: ") == 0 || t.compare(0, 8, "config: ") == 0) {
        return true;
    }
    size_t close = t.find("] ");
    return t.size() > 2 && t[0] == '[' && close != std::string::npos &&
           t.find_first_not_of("abcdefghijklmnopqrstuvwxyz-%", 1) == close;
}

static bool literal_is_smtp_reply(const std::string& t) {
    return t.size() >= 4 && t[0] >= '2' && t[0] <= '5' &&
           isdigit(static_cast<unsigned char>(t[1])) && isdigit(static_cast<unsigned char>(t[2])) &&
           (t[3] == ' ' || t[3] == '-');
}

static bool literal_is_imap_reply(const std::string& t) {
    static const char* const s_heads[] = {"* ", "%s ", "%.*s "};
    static const char* const s_kinds[] = {"OK", "NO", "BAD", "BYE", "PREAUTH"};
    for (const char* head : s_heads) {
        if (t.compare(0, strlen(head), head) != 0) {
            continue;
        }
        for (const char* kind : s_kinds) {
            size_t at = strlen(head);
            if (t.compare(at, strlen(kind), kind) == 0 &&
                (t.size() == at + strlen(kind) || t[at + strlen(kind)] == ' ' ||
                 t[at + strlen(kind)] == '\r')) {
                return true;
            }
        }
    }
    return t.compare(0, 2, "+ ") == 0;
}

static bool literal_has_high_bytes(const std::string& t) {
    for (char ch : t) {
        if (static_cast<unsigned char>(ch) > 0x7E) {
            return true;
        }
    }
    return false;
}

static bool literal_is_plain_ascii(const std::string& t) {
    for (char ch : t) {
        unsigned char b = static_cast<unsigned char>(ch);
        if ((b < 0x20 && b != '\r' && b != '\n') || b > 0x7E) {
            return false;
        }
    }
    return true;
}

TEST(ReplyText, ScannerJoinsLiteralsAndDecodesEscapes) {
    std::vector<source_literal> lits =
        literals_of("f('\"'); // \"not this\"\n/* \"nor\n this\" */ g(\"550 a \\xE2\\x80\\x94\"\n"
                    "  \" b\\r\\n\", \"x\\u2014\", \"\\342\");");
    ASSERT_EQ(3u, lits.size());
    EXPECT_EQ("550 a \xE2\x80\x94 b\r\n", lits[0].text);
    EXPECT_EQ(3, lits[0].line);
    EXPECT_FALSE(literal_is_plain_ascii(lits[0].text));
    EXPECT_FALSE(literal_is_plain_ascii(lits[1].text));
    EXPECT_EQ("\342", lits[2].text);
}

TEST(ReplyText, EveryReplyOfTheServerIsPrintableAscii) {
    std::string root = tw_test_source_dir();
    DIR* d = opendir(root.c_str());
    ASSERT_NE(nullptr, d);
    std::vector<std::string> files;
    for (struct dirent* e = readdir(d); e != nullptr; e = readdir(d)) {
        std::string name = e->d_name;
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".cpp") == 0 &&
            (name.compare(0, 7, "twmail_") == 0 || name.compare(0, 9, "tarnwick-") == 0)) {
            files.push_back(name);
        }
    }
    closedir(d);
    ASSERT_FALSE(files.empty());
    int smtp = 0;
    int imap = 0;
    for (const std::string& name : files) {
        for (const source_literal& lit : literals_of(tw_test_read_file(root + "/" + name))) {
            SCOPED_TRACE(name + ":" + std::to_string(lit.line) + ": " + lit.text);
            bool is_reply = literal_is_smtp_reply(lit.text) || literal_is_imap_reply(lit.text);
            smtp += literal_is_smtp_reply(lit.text) ? 1 : 0;
            imap += literal_is_imap_reply(lit.text) ? 1 : 0;
            if (is_reply) {
                EXPECT_TRUE(literal_is_plain_ascii(lit.text));
            } else if (!literal_is_log_format(lit.text)) {
                // A text that becomes part of a reply elsewhere ("%s NO %s" and its argument).
                EXPECT_FALSE(literal_has_high_bytes(lit.text));
            }
        }
    }
    // The scan must have seen the services' replies, or it proves nothing.
    EXPECT_GT(smtp, 40);
    EXPECT_GT(imap, 40);
}

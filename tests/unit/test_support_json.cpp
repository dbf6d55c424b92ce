// The strict JSON reader: which texts it takes and refuses, the decoded strings and the
// integers it gives, and the layout of the value records.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "libtwutil/tw_json.h"

namespace {

// The document points into text: it must outlive the document.
int32_t parse(const char* text, tw_json_doc* doc) {
    // The length comes from strlen, so a text with a NUL byte inside would be cut short here; the
    // row that needs one passes its size to tw_json_parse directly.
    return tw_json_parse(text, strlen(text), doc, nullptr, 0);
}

TEST(JsonParse, TakesValidTextsAndRefusesTheRest) {
    struct row {
        const char* label;
        // A std::string keeps its own length, which lets one row carry the three bytes of "{}"
        // plus a NUL.
        std::string text;
        int32_t want;
    };
    // The two depth rows nest arrays exactly to TW_JSON_MAX_DEPTH and one level further, so they
    // pin the limit from both sides.
    const row rows[] = {
        {"empty object", "{}", 0},
        {"blanks around", " \t\r\n{ \"a\" : 1 } \n", 0},
        {"nested", "{\"a\":[1,{\"b\":null},[]],\"c\":{\"d\":true}}", 0},
        {"bare scalar", "-12.5e+3", 0},
        {"bare string", "\"x\"", 0},
        {"all escapes", "\"\\\" \\\\ \\/ \\b \\f \\n \\r \\t \\u00e4\"", 0},
        {"surrogate pair", "\"\\ud83d\\ude00\"", 0},
        {"raw UTF-8", "\"m\xC3\xA4il \xF0\x9F\x98\x80\"", 0},
        {"empty text", "", -1},
        {"not json", "not json at all", -1},
        {"single quotes", "{'a':1}", -1},
        {"trailing comma", "{\"a\":1,}", -1},
        {"missing colon", "{\"a\" 1}", -1},
        {"unquoted key", "{a:1}", -1},
        {"two values", "{} {}", -1},
        {"unterminated object", "{\"a\":1", -1},
        {"unterminated string", "{\"a\":\"x}", -1},
        {"raw line feed in string", "\"a\nb\"", -1},
        {"unknown escape", "\"\\x41\"", -1},
        {"short \\u", "\"\\u00e\"", -1},
        {"lone high surrogate", "\"\\ud83d\"", -1},
        {"lone low surrogate", "\"\\ude00\"", -1},
        {"high then non-low", "\"\\ud83d\\u0041\"", -1},
        {"overlong UTF-8", "\"\xC0\xAF\"", -1},
        {"encoded surrogate", "\"\xED\xA0\x80\"", -1},
        {"above U+10FFFF", "\"\xF4\x90\x80\x80\"", -1},
        {"cut UTF-8", "\"\xE2\x82\"", -1},
        {"leading zero", "01", -1},
        {"plus sign", "+1", -1},
        {"bare fraction point", "1.", -1},
        {"empty exponent", "1e", -1},
        {"capital literal", "True", -1},
        {"cut literal", "nul", -1},
        {"NUL byte after value", std::string("{}\0", 3), -1},
        {"depth at limit",
         std::string(TW_JSON_MAX_DEPTH, '[') + std::string(TW_JSON_MAX_DEPTH, ']'), 0},
        {"depth over limit",
         std::string(TW_JSON_MAX_DEPTH + 1, '[') + std::string(TW_JSON_MAX_DEPTH + 1, ']'), -1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        tw_json_doc doc;
        char err[TW_JSON_ERROR_SIZE];
        EXPECT_EQ(r.want, tw_json_parse(r.text.data(), r.text.size(), &doc, err, sizeof err));
        if (r.want == 0) {
            // Even "{}" or a bare scalar yields one record, the root value at index 0.
            EXPECT_GT(doc.count, 0u);
        } else {
            // A refused text must leave no records behind, and the message must name the byte
            // position.
            EXPECT_EQ(nullptr, doc.values);
            EXPECT_NE(nullptr, strstr(err, "at byte")) << err;
        }
        // This also runs after a refusal, so tw_json_free has to accept the document a failed
        // parse leaves.
        tw_json_free(&doc);
    }
}

TEST(JsonParse, RefusesTextsBeyondTheLimits) {
    tw_json_doc doc;
    // The two quotes bring the text to TW_JSON_MAX_TEXT_BYTES + 2 bytes.
    std::string big = "\"" + std::string(TW_JSON_MAX_TEXT_BYTES, 'a') + "\"";
    EXPECT_EQ(-1, parse(big.c_str(), &doc));
    std::string many = "[";
    for (uint32_t i = 0; i < TW_JSON_MAX_VALUES; i++) {
        many += i > 0 ? ",0" : "0";
    }
    many += "]";
    EXPECT_EQ(-1, parse(many.c_str(), &doc)); // the array itself is one more value
    EXPECT_EQ(nullptr, doc.values);
}

// Records lie flat in document order, keys included. Here 0 is the root, 1 "a", 2 its array, 3 and
// 4 the numbers, 5 "b", 6 its object, 7 "c", 8 the 3, 9 "d" and 10 "x".
TEST(JsonParse, MembersFollowTheirObjectAsKeyValuePairs) {
    tw_json_doc doc;
    ASSERT_EQ(0, parse("{\"a\":[1,2],\"b\":{\"c\":3},\"d\":\"x\"}", &doc));
    ASSERT_EQ(tw_json_type::OBJECT, doc.values[0].type);
    // An object's count is its number of members, not of records: 3 here, although 10 records
    // follow the root.
    EXPECT_EQ(3u, doc.values[0].count);
    EXPECT_EQ(doc.count, doc.values[0].next);
    const char* keys[] = {"a", "b", "d"};
    const tw_json_type types[] = {tw_json_type::ARRAY, tw_json_type::OBJECT, tw_json_type::STRING};
    uint32_t i = 1;
    for (size_t m = 0; m < 3; m++) {
        char key[8];
        SCOPED_TRACE(keys[m]);
        ASSERT_EQ(1, tw_json_string(&doc, i, key, sizeof key));
        EXPECT_STREQ(keys[m], key);
        EXPECT_EQ(types[m], doc.values[i + 1].type);
        // A value's next is the index just past it and everything nested in it, so it lands on the
        // following key. The walk goes 1, 5, 9 and ends at 11, which equals doc.count.
        i = doc.values[i + 1].next;
    }
    EXPECT_EQ(doc.count, i);
    tw_json_free(&doc);
    // Freeing also clears the pointer, so a stale document can be told from a live one.
    EXPECT_EQ(nullptr, doc.values);
    tw_json_free(nullptr);
}

TEST(JsonString, DecodesEveryEscapeToUtf8) {
    struct row {
        const char* label;
        const char* text;
        const char* want; // null: refused
    };
    static const row rows[] = {
        {"plain", "\"abc\"", "abc"},
        {"empty", "\"\"", ""},
        {"simple escapes", "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"\\/\b\f\n\r\t"},
        {"two-byte", "\"m\\u00e4il\"", "m\xC3\xA4il"},
        {"three-byte", "\"\\u20AC\"", "\xE2\x82\xAC"},
        {"one-byte", "\"\\u0041\"", "A"},
        {"surrogate pair", "\"\\uD83D\\uDE00!\"", "\xF0\x9F\x98\x80!"},
        {"raw UTF-8 kept", "\"\xC3\xA4\"", "\xC3\xA4"},
        {"embedded NUL refused", "\"a\\u0000b\"", nullptr},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        tw_json_doc doc;
        ASSERT_EQ(0, parse(r.text, &doc));
        char out[32];
        int64_t n = tw_json_string(&doc, 0, out, sizeof out);
        if (r.want == nullptr) {
            EXPECT_EQ(-1, n);
            // The buffer starts uninitialised, so this holds only if a refused call still writes
            // an empty string.
            EXPECT_STREQ("", out);
        } else {
            EXPECT_EQ(static_cast<int64_t>(strlen(r.want)), n);
            EXPECT_STREQ(r.want, out);
        }
        tw_json_free(&doc);
    }
}

TEST(JsonString, RefusesWhatDoesNotFitOrIsNoString) {
    tw_json_doc doc;
    // Record 0 is the array, 1 "abc", 2 a letter that takes two bytes in UTF-8, and 3 the number.
    ASSERT_EQ(0, parse("[\"abc\",\"\\u00e4\",5]", &doc));
    char out[4];
    // Three bytes and the closing NUL fill the buffer exactly; one byte less is refused below
    // rather than truncated.
    EXPECT_EQ(3, tw_json_string(&doc, 1, out, sizeof out));
    char small[3];
    EXPECT_EQ(-1, tw_json_string(&doc, 1, small, sizeof small));
    EXPECT_EQ(2, tw_json_string(&doc, 2, small, sizeof small));
    char two[2];
    EXPECT_EQ(-1, tw_json_string(&doc, 2, two, sizeof two)); // no half code points
    EXPECT_EQ(-1, tw_json_string(&doc, 3, out, sizeof out));
    EXPECT_EQ(-1, tw_json_string(&doc, 0, out, sizeof out));
    // Only indexes 0 to 3 exist, and an index past the end is refused like a wrong type.
    EXPECT_EQ(-1, tw_json_string(&doc, 99, out, sizeof out));
    tw_json_free(&doc);
}

TEST(JsonInt, GivesIntegersWithinInt64Only) {
    struct row {
        const char* label;
        const char* text;
        int32_t rc;
        int64_t want;
    };
    // The spelling decides, not the value: 1.0 and 1e3 are whole numbers but are refused for their
    // fraction and exponent.
    static const row rows[] = {
        {"zero", "0", 0, 0},
        {"negative", "-42", 0, -42},
        {"int64 max", "9223372036854775807", 0, INT64_MAX},
        {"int64 min", "-9223372036854775808", 0, INT64_MIN},
        {"over int64", "9223372036854775808", -1, 0},
        {"fraction", "1.0", -1, 0},
        {"exponent", "1e3", -1, 0},
        {"string", "\"5\"", -1, 0},
        {"true", "true", -1, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        tw_json_doc doc;
        // A number over int64 still parses; its range is judged only when tw_json_int converts it.
        ASSERT_EQ(0, parse(r.text, &doc));
        int64_t n = 0;
        EXPECT_EQ(r.rc, tw_json_int(&doc, 0, &n));
        // Refused rows want 0, the value n starts with, so a failed call must not leave a partial
        // result in it.
        EXPECT_EQ(r.want, n);
        tw_json_free(&doc);
    }
}

} // namespace

// Helpers every unit test shares: a private directory under the platform's temporary
// directory, its removal, whole-file reads and writes, the source tree, counting, and a
// fixture with a directory and a log file of its own.
#ifndef TW_TEST_UTIL_H
#define TW_TEST_UTIL_H

#include <gtest/gtest.h>

#include <ftw.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "libtwutil/tw_log.h"
#include "libtwutil/tw_platform.h"

// A new directory (mode 0700) under the platform's temporary directory (TEMP, TMP, TMPDIR,
// else /tmp), its name starting with tag; "" when it cannot be made.
inline std::string tw_test_make_temp_dir(const char* tag) {
    std::string tmpl = std::string(tw_get_temp_dir()) + "/tw-" + tag + "-XXXXXX";
    const char* made = mkdtemp(&tmpl[0]);
    return made != nullptr ? std::string(made) : std::string();
}

inline int tw_test_remove_entry(const char* path, const struct stat*, int, struct FTW*) {
    return remove(path);
}

// Removes path and everything below it; links are removed, never followed. 0, or -1 when
// something stayed (or path was missing).
inline int tw_test_remove_tree(const std::string& path) {
    return path.empty() ? -1 : nftw(path.c_str(), tw_test_remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

// The whole file as bytes; "" when it cannot be read.
inline std::string tw_test_read_file(const std::string& path) {
    std::string out;
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return out;
    }
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
        out.append(buf, n);
    }
    fclose(f);
    return out;
}

// Replaces the file's contents with bytes (creating it). false when it cannot be written.
inline bool tw_test_write_file(const std::string& path, const std::string& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) {
        return false;
    }
    bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return fclose(f) == 0 && ok;
}

// The repository's top directory: the one the test runner names, else the one this header
// was compiled from.
inline std::string tw_test_source_dir() {
    const char* dir = getenv("TW_TEST_SOURCE_DIR");
    if (dir != nullptr && dir[0] != '\0') {
        return dir;
    }
    std::string here = __FILE__; // .../tests/unit/test_util.h
    for (int i = 0; i < 3; i++) {
        here = here.substr(0, here.rfind('/'));
    }
    return here;
}

// Occurrences of needle in text, overlapping ones included.
inline size_t tw_test_count(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        n++;
    }
    return n;
}

// A fresh directory and a log file in it per test; the log level is raised to DEBUG so
// DEBUG lines can be checked too, and put back afterwards.
struct TempDirTest : ::testing::Test {
    std::string dir;
    std::string log_path;
    uint32_t old_level = TW_LOG_INFO;

    void SetUp() override {
        dir = tw_test_make_temp_dir("unit");
        ASSERT_FALSE(dir.empty());
        log_path = dir + "/test.log";
        ASSERT_EQ(0, tw_log_set_file(log_path.c_str()));
        old_level = tw_log_get_level();
        tw_log_set_level(TW_LOG_DEBUG);
    }
    void TearDown() override {
        tw_log_set_level(old_level);
        (void)tw_log_set_file(nullptr);
        (void)tw_test_remove_tree(dir);
    }
    std::string path(const char* name) const {
        return dir + "/" + name;
    }
    std::string log() const {
        return tw_test_read_file(log_path);
    }
    // Starts the log afresh, so a check sees only the lines of the step under test.
    void clear_log() const {
        tw_test_write_file(log_path, "");
    }
};

#endif

// Helpers every unit test shares: a private directory under the platform's temporary
// directory, its removal, whole-file reads and writes, the source tree, counting, and a
// fixture with a directory and a log file of its own.
#ifndef TW_TEST_UTIL_H
#define TW_TEST_UTIL_H

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif
#include <string>
#include <system_error>

#include "libtwutil/tw_log.h"
#include "libtwutil/tw_platform.h"

// A new directory (mode 0700) under the platform's temporary directory (TEMP, TMP, TMPDIR,
// else /tmp), its name starting with tag; "" when it cannot be made.
inline std::string tw_test_make_temp_dir(const char* tag) {
    for (int attempt = 0; attempt < 100; attempt++) {
        char name[64];
        (void)tw_str_format(name, sizeof name, "/tw-%s-%08x", tag, tw_random_u32());
        std::string dir = std::string(tw_get_temp_dir()) + name;
        std::error_code ec;
        if (std::filesystem::create_directory(dir, ec) && !ec) {
            std::filesystem::permissions(dir, std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::replace, ec);
            return dir;
        }
    }
    return std::string();
}

// Removes path and everything below it; links are removed, never followed. 0, or -1 when
// something stayed (or path was missing).
inline int tw_test_remove_tree(const std::string& path) {
    std::error_code ec;
    if (path.empty() || std::filesystem::remove_all(path, ec) == 0 || ec) {
        return -1;
    }
    return 0;
}

// A symbolic link at to target (a symbolic-link reparse point on Windows). 0 or -1.
inline int tw_test_symlink(const std::string& target, const std::string& at) {
    std::error_code ec;
    std::filesystem::create_symlink(target, at, ec);
    return ec ? -1 : 0;
}

// A FIFO at path: 0, or -1 where the system has none (Windows).
inline int tw_test_mkfifo(const std::string& path) {
#ifdef _WIN32
    (void)path;
    return -1;
#else
    return mkfifo(path.c_str(), 0600);
#endif
}

// Whether file modes keep this process from reading a file: not for root, nor on Windows,
// where the directory's access rules decide.
inline bool tw_test_modes_bind(void) {
#ifdef _WIN32
    return false;
#else
    return geteuid() != 0;
#endif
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

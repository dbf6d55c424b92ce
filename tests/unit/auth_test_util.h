// Small fixtures shared by the accounts, aliases and TLS tests: a private temporary directory
// per test, file helpers, and a log file in that directory to read lines back from.
#ifndef AUTH_TEST_UTIL_H
#define AUTH_TEST_UTIL_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "libtwutil/tw_log.h"

inline std::string tw_test_make_temp_dir(const char* tag) {
    std::string tmpl = std::string("/tmp/tw-") + tag + "-XXXXXX";
    char* d = mkdtemp(&tmpl[0]);
    return d != nullptr ? std::string(d) : std::string();
}

inline void tw_test_write_file(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

inline std::string tw_test_read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline size_t tw_test_count(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        n++;
    }
    return n;
}

// A fresh directory and log file per test; the log level is raised to DEBUG so DEBUG lines
// can be checked too.
struct TempDirTest : ::testing::Test {
    std::string dir;
    std::string log_path;
    uint32_t old_level = TW_LOG_INFO;

    void SetUp() override {
        dir = tw_test_make_temp_dir("sec");
        ASSERT_FALSE(dir.empty());
        log_path = dir + "/test.log";
        ASSERT_EQ(0, tw_log_set_file(log_path.c_str()));
        old_level = tw_log_get_level();
        tw_log_set_level(TW_LOG_DEBUG);
    }
    void TearDown() override {
        tw_log_set_level(old_level);
        (void)tw_log_set_file(nullptr);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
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

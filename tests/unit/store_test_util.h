// Fixture pieces shared by the mail-store tests: a fresh temporary mail root per test with
// the log pointed into it, and small builders for files and directories.
#ifndef STORE_TEST_UTIL_H
#define STORE_TEST_UTIL_H

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "libtwutil/tw_log.h"
#include "libtwutil/tw_platform.h"
#include "test_util.h"
#include "twmail_maildir.h"

// A temporary directory holding the mail root "mail" and the log file "test.log".
struct store_fixture : ::testing::Test {
    char base[TWMAIL_MAILDIR_PATH_SIZE];
    char root[TWMAIL_MAILDIR_PATH_SIZE];
    char log_path[TWMAIL_MAILDIR_PATH_SIZE];

    void SetUp() override {
        std::string made = tw_test_make_temp_dir("store");
        ASSERT_FALSE(made.empty());
        ASSERT_EQ(0, tw_str_copy(base, sizeof base, made.c_str()));
        ASSERT_EQ(0, tw_str_format(root, sizeof root, "%s/mail", base));
        ASSERT_EQ(0, tw_mkdir(root));
        ASSERT_EQ(0, tw_str_format(log_path, sizeof log_path, "%s/test.log", base));
        ASSERT_EQ(0, tw_log_set_file(log_path));
        tw_log_set_level(TW_LOG_DEBUG);
    }
    void TearDown() override {
        (void)tw_log_set_file(nullptr);
        tw_log_set_level(TW_LOG_INFO);
        EXPECT_EQ(0, tw_test_remove_tree(base));
    }

    // ROOT/rel.
    std::string path(const std::string& rel) const {
        return std::string(root) + "/" + rel;
    }
    // Everything logged since the test began.
    std::string log_text() const {
        return tw_test_read_file(log_path);
    }
    bool logged(const std::string& text) const {
        return log_text().find(text) != std::string::npos;
    }
};

// Makes every missing directory of ROOT/rel.
inline void make_dirs(const std::string& dir) {
    for (size_t i = 1; i <= dir.size(); i++) {
        if (i == dir.size() || dir[i] == '/') {
            (void)tw_mkdir(dir.substr(0, i).c_str());
        }
    }
}

// Writes a file (making its directories) with the given bytes.
inline void write_file(const std::string& file, const std::string& bytes) {
    make_dirs(file.substr(0, file.rfind('/')));
    ASSERT_TRUE(tw_test_write_file(file, bytes)) << file;
}

#endif

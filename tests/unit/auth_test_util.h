// The fixture shared by the accounts, aliases and TLS tests: a private temporary directory
// per test and a log file in that directory to read lines back from.
#ifndef AUTH_TEST_UTIL_H
#define AUTH_TEST_UTIL_H

#include <gtest/gtest.h>

#include <string>

#include "libtwutil/tw_log.h"
#include "test_util.h"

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

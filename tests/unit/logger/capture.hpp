#pragma once
// Helpers of the logger tests: the shared standard-output capture, and running a set-up in a
// process of its own, since only the first set-up of a process installs anything.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "support/capture_stdout.hpp"

namespace logger_test {

using sentrel::testing::captured_stdout;
using sentrel::testing::without_colours;

// The time that starts every line, and the space after it.
inline const std::string line_start = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z )";

// Runs `body` in a new process, which must end with status 0 (no failed expectation) and write
// on standard error what `stderr_pattern` matches.
template <typename Body>
void expect_in_own_process(Body body, const char* stderr_pattern) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            body();
            std::fflush(stdout);
            std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), stderr_pattern);
}

}  // namespace logger_test

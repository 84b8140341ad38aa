#pragma once
// Helpers of the logger tests: capturing standard output, and running a set-up in a process of
// its own, since only the first set-up of a process installs anything.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <string>

namespace logger_test {

// Runs `emit` with standard output redirected into a pipe and returns what it wrote.
template <typename F>
std::string captured_stdout(F emit) {
    int pipe_ends[2];
    EXPECT_EQ(::pipe(pipe_ends), 0);
    const int saved = ::dup(STDOUT_FILENO);
    ::dup2(pipe_ends[1], STDOUT_FILENO);
    emit();
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    ::close(pipe_ends[1]);
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_ends[0]);
    return out;
}

inline std::string without_colours(const std::string& text) {
    return std::regex_replace(text, std::regex("\x1b\\[[0-9]+m"), "");
}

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

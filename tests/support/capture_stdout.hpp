#pragma once
// Standard output as a test sees it. Header-only, so that the tests of the libraries can use
// it without the server.

#include <unistd.h>

#include <cstdio>
#include <regex>
#include <stdexcept>
#include <string>

namespace sentrel::testing {

// What `run` wrote to standard output (C stdio and the descriptor alike). A file rather than a
// pipe takes it in, so that output beyond a pipe's buffer cannot block the writer.
template <class F>
std::string captured_stdout(F&& run) {
    std::FILE* sink = std::tmpfile();
    if (sink == nullptr) throw std::runtime_error("no temporary file for standard output");
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    ::dup2(::fileno(sink), STDOUT_FILENO);
    run();
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    std::string out;
    std::rewind(sink);
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, sink)) > 0;) out.append(buffer, n);
    std::fclose(sink);
    return out;
}

// The text without terminal colour codes.
inline std::string without_colours(const std::string& text) {
    return std::regex_replace(text, std::regex("\x1b\\[[0-9;]*m"), "");
}

}  // namespace sentrel::testing

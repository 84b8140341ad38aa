#include "server/secret_line.hpp"

#include <termios.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <optional>

#include <fmt/format.h>

namespace sentrel::server {
namespace {

// The terminal's settings before the prompt, for the signal handler below.
termios terminal_before_prompt{};

// A signal that ends the command at the prompt (Ctrl-C) would leave the terminal without echo:
// it is given back first, then the signal takes its default course.
void restore_terminal_and_end(int signal_number) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &terminal_before_prompt);
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
}

constexpr std::array<int, 4> ending_signals{SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Turns the terminal's echo off for its lifetime, and gives it back when a signal ends the
// process meanwhile.
class EchoOff {
public:
    EchoOff() : active_(::tcgetattr(STDIN_FILENO, &terminal_before_prompt) == 0) {
        if (!active_) return;
        struct sigaction restoring {};
        restoring.sa_handler = restore_terminal_and_end;
        sigemptyset(&restoring.sa_mask);
        for (std::size_t i = 0; i < ending_signals.size(); ++i) {
            ::sigaction(ending_signals[i], &restoring, &previous_[i]);
        }
        termios quiet = terminal_before_prompt;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    ~EchoOff() {
        if (!active_) return;
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &terminal_before_prompt);
        for (std::size_t i = 0; i < ending_signals.size(); ++i) ::sigaction(ending_signals[i], &previous_[i], nullptr);
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    bool active_;
    std::array<struct sigaction, ending_signals.size()> previous_{};
};

}  // namespace

std::expected<crypto::SecretBuffer, std::string> read_secret_line(std::string_view prompt) {
    const bool terminal = ::isatty(STDIN_FILENO) == 1;
    std::optional<EchoOff> echo_off;
    // Echo goes off before the prompt shows: what is typed in answer is never echoed, nor
    // flushed away as typed ahead.
    if (terminal) {
        echo_off.emplace();
        std::fputs(std::string(prompt).c_str(), stderr);
        std::fflush(stderr);
    }
    crypto::SecretBuffer line(max_secret_line_bytes + 1);
    std::size_t length = 0;
    bool ended = false;
    for (int c = std::getchar(); c != EOF; c = std::getchar()) {
        if (c == '\n') {
            ended = true;
            break;
        }
        if (length == line.size()) break;
        line.data()[length++] = static_cast<std::uint8_t>(c);
    }
    if (terminal) std::fputs("\n", stderr);
    if (length > max_secret_line_bytes) {
        return std::unexpected(fmt::format("the password is longer than {} bytes", max_secret_line_bytes));
    }
    if (!ended && length == 0 && std::ferror(stdin)) return std::unexpected(std::string("standard input cannot be read"));
    if (length > 0 && line.data()[length - 1] == '\r') --length;
    line.truncate(length);
    return line;
}

std::expected<crypto::SecretBuffer, std::string> read_new_secret(std::string_view prompt,
                                                                 std::string_view repeat_prompt) {
    auto first = read_secret_line(prompt);
    if (!first || ::isatty(STDIN_FILENO) != 1) return first;
    auto again = read_secret_line(repeat_prompt);
    if (!again) return again;
    if (first->view() != again->view()) {
        return std::unexpected(std::string("the two passwords typed differ; nothing was changed"));
    }
    return first;
}

}  // namespace sentrel::server

/*
 * Forks and executes a program whose directory, environment and standard streams are set up in the
 * child, and waits for or kills a child by its pid. The parent gets the pid at once, so a failed
 * set-up shows only in the exit status. Once a wait has returned a status or kill_child() has run,
 * the child is reaped and its pid must not be used again.
 */
#include "support/spawn_sentrel.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace sentrel::testing {

pid_t spawn_sentrel(const SpawnRequest& request) {
    const std::string program = request.program.empty() ? std::string(SENTREL_BINARY) : request.program.string();
    // The array borrows the characters of program and of the request's strings, and execv() needs
    // the closing null pointer.
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& argument : request.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    // The parent leaves here, also with -1 when the fork failed.
    if (pid != 0) return pid;
    // The child: 126 when the set-up failed, 127 when the binary could not be run.
    if (::chdir(request.working_dir.c_str()) != 0) ::_exit(126);
    // Every server a test starts checks that one loop's state is touched only on it.
    ::setenv("SENTREL_LOOP_CHECKS", "1", 1);
    // Set last, so the request can override inherited values and the one above.
    for (const auto& [name, value] : request.environment) ::setenv(name.c_str(), value.c_str(), 1);
    // Opened after chdir(), so a relative path is taken from working_dir.
    const int out = ::open(request.stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(request.stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0 || ::dup2(out, STDOUT_FILENO) < 0 || ::dup2(err, STDERR_FILENO) < 0) ::_exit(126);
    if (!request.stdin_file.empty()) {
        const int in = ::open(request.stdin_file.c_str(), O_RDONLY);
        if (in < 0 || ::dup2(in, STDIN_FILENO) < 0) ::_exit(126);
    }
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
}

std::optional<int> wait_for_child(pid_t pid, std::chrono::milliseconds limit) {
    constexpr auto poll_interval = std::chrono::milliseconds(10);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        // Checked before the deadline, so even a limit of zero looks once.
        if (::waitpid(pid, &status, WNOHANG) == pid) return status;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(poll_interval);
    }
}

void kill_child(pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

}  // namespace sentrel::testing

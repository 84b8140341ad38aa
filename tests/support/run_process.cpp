#include "support/run_process.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>
#include <fstream>
#include <sstream>

namespace sentrel::testing {
namespace {

std::string slurp(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

ProcessOutcome run_sentrel(const std::filesystem::path& working_dir, const std::vector<std::string>& arguments,
                           const std::map<std::string, std::string>& environment) {
    const auto out_file = working_dir / ".stdout";
    const auto err_file = working_dir / ".stderr";
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::chdir(working_dir.c_str()) != 0) ::_exit(127);
        const int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(err, STDERR_FILENO);
        for (const auto& [name, value] : environment) ::setenv(name.c_str(), value.c_str(), 1);
        std::vector<char*> argv{const_cast<char*>(SENTREL_BINARY)};
        for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        ::execv(SENTREL_BINARY, argv.data());
        ::_exit(127);
    }
    // A process that does not end by itself within the deadline is killed and reported as -1.
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ProcessOutcome outcome;
    outcome.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    outcome.stdout_text = slurp(out_file);
    outcome.stderr_text = slurp(err_file);
    std::filesystem::remove(out_file);
    std::filesystem::remove(err_file);
    return outcome;
}

}  // namespace sentrel::testing

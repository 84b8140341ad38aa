/*
 * Runs the binary once to its end: optional input goes to a file, the child is spawned with its
 * output redirected into files, and these are read back and removed once the child has been
 * reaped. The file names are fixed within the working directory, so runs that overlap need
 * different directories.
 */
#include "support/run_process.hpp"

#include <sys/wait.h>

#include <fstream>

#include "support/read_file.hpp"
#include "support/spawn_sentrel.hpp"

namespace sentrel::testing {

ProcessOutcome run_sentrel(const std::filesystem::path& working_dir, const std::vector<std::string>& arguments,
                           const std::map<std::string, std::string>& environment,
                           const std::optional<std::string>& stdin_text) {
    const SpawnRequest request{.working_dir = working_dir,
                               .arguments = arguments,
                               .environment = environment,
                               .stdout_file = working_dir / ".stdout",
                               .stderr_file = working_dir / ".stderr",
                               .stdin_file = stdin_text ? working_dir / ".stdin" : std::filesystem::path()};
    // Must come before the spawn, since the child opens this file. The temporary stream closes,
    // and so flushes, at the end of the statement.
    if (stdin_text) std::ofstream(request.stdin_file, std::ios::binary) << *stdin_text;
    const pid_t pid = spawn_sentrel(request);
    // A process that does not end by itself within the deadline is killed and reported as -1.
    ProcessOutcome outcome;
    if (const auto status = wait_for_child(pid, std::chrono::seconds(30))) {
        // A child ended by a signal has no exit code and is reported as -1 too.
        outcome.exit_status = WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    } else {
        kill_child(pid);
    }
    outcome.stdout_text = read_whole_file(request.stdout_file);
    outcome.stderr_text = read_whole_file(request.stderr_file);
    std::filesystem::remove(request.stdout_file);
    std::filesystem::remove(request.stderr_file);
    if (stdin_text) std::filesystem::remove(request.stdin_file);
    return outcome;
}

}  // namespace sentrel::testing

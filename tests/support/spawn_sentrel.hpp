#pragma once
// Starting the built sentrel binary as a child process, and waiting for children.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sentrel::testing {

struct SpawnRequest {
    std::filesystem::path working_dir;
    std::vector<std::string> arguments;
    // Added to the inherited environment.
    std::map<std::string, std::string> environment;
    std::filesystem::path stdout_file;
    std::filesystem::path stderr_file;
    // The standard input; empty: the test's own.
    std::filesystem::path stdin_file{};
    // Another build of the program (an unpacked package); empty: build/sentrel.
    std::filesystem::path program{};
};

// Starts the program with its standard output and error in the two files.
pid_t spawn_sentrel(const SpawnRequest& request);

// The child's wait status once it has ended, or nullopt when it still runs after `limit`.
std::optional<int> wait_for_child(pid_t pid, std::chrono::milliseconds limit);

// Kills the child and reaps it.
void kill_child(pid_t pid);

}  // namespace sentrel::testing

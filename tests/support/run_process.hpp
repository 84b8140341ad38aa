#pragma once
// Runs the built sentrel binary to completion and collects what it printed.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace sentrel::testing {

struct ProcessOutcome {
    int exit_status = -1;
    std::string stdout_text;
    std::string stderr_text;
};

// Runs build/sentrel with `arguments` in `working_dir`, with `environment` added to the
// current environment.
ProcessOutcome run_sentrel(const std::filesystem::path& working_dir, const std::vector<std::string>& arguments,
                           const std::map<std::string, std::string>& environment = {});

}  // namespace sentrel::testing

#pragma once
// Runs the built sentrel binary to completion and collects what it printed.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sentrel::testing {

struct ProcessOutcome {
    int exit_status = -1;
    std::string stdout_text;
    std::string stderr_text;
};

// Runs build/sentrel with `arguments` in `working_dir`, with `environment` added to the
// current environment and, when given, `stdin_text` as its standard input.
ProcessOutcome run_sentrel(const std::filesystem::path& working_dir, const std::vector<std::string>& arguments,
                           const std::map<std::string, std::string>& environment = {},
                           const std::optional<std::string>& stdin_text = std::nullopt);

}  // namespace sentrel::testing

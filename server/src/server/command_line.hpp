#pragma once
// The program's command line: the options, their arguments and the usage text.

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace sentrel::server {

// Serve with the configuration file (the default when no argument is given).
struct RunCommand {
    std::string config_path;
};
struct HelpCommand {};
struct VersionCommand {};
// Read the configuration, load its keys and open both stores, changing nothing.
struct CheckConfigCommand {
    std::string config_path;
};
// Set the administration-realm password of a super administrator, read from standard input.
struct ResetAdminPasswordCommand {
    std::string config_path;
    std::string admin_id;
};

// Copy the SQLite database files of the configuration's stores into a directory.
struct BackupCommand {
    std::string config_path;
    std::string dir;
};

// Copy every record of the stores of one configuration into the empty stores of another.
struct CopyStoresCommand {
    std::string from_config_path;
    std::string to_config_path;
};

using Command = std::variant<RunCommand, HelpCommand, VersionCommand, CheckConfigCommand, ResetAdminPasswordCommand,
                             BackupCommand, CopyStoresCommand>;

inline constexpr std::string_view default_config_path = "sentrel.toml";

// The arguments after the program name; the error tells what is wrong with them.
std::expected<Command, std::string> parse_command_line(std::span<const std::string_view> arguments);

// The text of --help.
std::string usage_text(std::string_view program);

}  // namespace sentrel::server

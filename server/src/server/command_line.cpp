/*
 * Turns the argument list into exactly one command value, or into an error text for the caller to
 * print. The first argument alone picks the command. For the named options, a shared check of the
 * operand count runs before any operand is read, so the indexing that follows stays in range.
 * Nothing here opens a file or tests a path: the operands are copied into the command as given.
 * The help text is kept apart from the parser, so the two have to be changed together.
 */
#include "server/command_line.hpp"

#include <fmt/format.h>

namespace sentrel::server {
namespace {

using Unexpected = std::unexpected<std::string>;

// The operands that an option takes, or an error naming what is missing or extra.
std::expected<void, std::string> expect_operands(std::span<const std::string_view> arguments, std::size_t wanted,
                                                 std::string_view option, std::string_view operands) {
    // The option itself is element 0, so the span must not be empty: the unsigned subtraction
    // would wrap round. The parser returns early on an empty list, which keeps this true.
    const std::size_t given = arguments.size() - 1;
    // For {"--backup", "a.toml"} with two operands wanted, one is given and the text is "--backup
    // needs CONFIG DIR".
    if (given < wanted) return Unexpected(fmt::format("{} needs {}", option, operands));
    // Element wanted + 1 is the first one too many. For {"--check-config", "a.toml", "b"} with one
    // wanted, that is element 2, so the message names 'b'.
    if (given > wanted) return Unexpected(fmt::format("unexpected argument '{}' after {} {}", arguments[wanted + 1], option, operands));
    return {};
}

}  // namespace

// The tests run from exact option names to the general dash test and end with a plain path. The
// commands own their strings, so they stay valid after the argument views are gone.
std::expected<Command, std::string> parse_command_line(std::span<const std::string_view> arguments) {
    if (arguments.empty()) return RunCommand{std::string(default_config_path)};
    const std::string_view first = arguments.front();
    if (first == "--help" || first == "-h") {
        // The error is wrapped again because the check returns an expected of void and this
        // function an expected of Command; only the text carries over.
        if (auto checked = expect_operands(arguments, 0, first, ""); !checked) return Unexpected(checked.error());
        return HelpCommand{};
    }
    if (first == "--version" || first == "-V") {
        if (auto checked = expect_operands(arguments, 0, first, ""); !checked) return Unexpected(checked.error());
        return VersionCommand{};
    }
    if (first == "--check-config") {
        if (auto checked = expect_operands(arguments, 1, first, "FILE"); !checked) return Unexpected(checked.error());
        return CheckConfigCommand{std::string(arguments[1])};
    }
    if (first == "--reset-admin-password") {
        if (auto checked = expect_operands(arguments, 2, first, "CONFIG USER"); !checked) {
            return Unexpected(checked.error());
        }
        // Both members are strings filled by position, so swapped operands would still compile.
        // The order has to match the struct and the "CONFIG USER" text.
        return ResetAdminPasswordCommand{std::string(arguments[1]), std::string(arguments[2])};
    }
    if (first == "--backup") {
        if (auto checked = expect_operands(arguments, 2, first, "CONFIG DIR"); !checked) return Unexpected(checked.error());
        return BackupCommand{std::string(arguments[1]), std::string(arguments[2])};
    }
    if (first == "--copy-stores") {
        if (auto checked = expect_operands(arguments, 2, first, "FROM TO"); !checked) return Unexpected(checked.error());
        // The source comes first and the destination second, as in the struct and in the usage
        // text.
        return CopyStoresCommand{std::string(arguments[1]), std::string(arguments[2])};
    }
    // "--" ends the options, for a configuration file whose name starts with a dash.
    if (first == "--") {
        // Only a missing path is an error here. {"--", "-x.toml"} runs with "-x.toml", which the
        // dash test below would otherwise refuse as an unknown option.
        if (arguments.size() < 2) return Unexpected(std::string("-- needs CONFIG"));
        return RunCommand{std::string(arguments[1])};
    }
    // Must stay after every known option and after "--", since those start with a dash too. A
    // mistyped option is reported here instead of being taken for a file name.
    if (first.starts_with('-')) return Unexpected(fmt::format("unknown option '{}'", first));
    // Arguments after the configuration file are ignored, as they always were.
    return RunCommand{std::string(first)};
}

// {0} is the program name, repeated on each usage line, and {1} is the default configuration path.
// The literal is a format string, so a brace meant to be printed has to be doubled.
std::string usage_text(std::string_view program) {
    return fmt::format(
        "Usage: {0} [CONFIG]\n"
        "       {0} --check-config CONFIG\n"
        "       {0} --reset-admin-password CONFIG USER\n"
        "       {0} --backup CONFIG DIR\n"
        "       {0} --copy-stores FROM TO\n"
        "       {0} --help | --version\n"
        "\n"
        "Runs the authentication server with the configuration file CONFIG ({1} by default).\n"
        "\n"
        "Options:\n"
        "  --check-config CONFIG   read CONFIG, load its keys and open both stores without\n"
        "                          changing them; prints \"configuration OK\" and exits 0, or\n"
        "                          prints the error that start-up would print and exits 1\n"
        "  --reset-admin-password CONFIG USER\n"
        "                          set a new password (asked twice at a terminal, else one\n"
        "                          line of standard input) on the administration realm \"_\"\n"
        "                          credential of the super administrator USER (created\n"
        "                          when USER has none)\n"
        "  --backup CONFIG DIR     copy each SQLite database file of CONFIG's stores into\n"
        "                          DIR under its own name (mode 0600), consistent while the\n"
        "                          server runs, and print the copies' names; a store on\n"
        "                          PostgreSQL, MySQL or Redis is named with its tool\n"
        "                          (pg_dump, mariadb-dump, BGSAVE) and the exit status is 1\n"
        "  --copy-stores FROM TO   copy every record of the stores of configuration FROM\n"
        "                          (credentials, machine roles and tokens, sessions, login\n"
        "                          throttle counts) unchanged into the stores of\n"
        "                          configuration TO, of any backends, and print the counts;\n"
        "                          both schemas are brought up first, and TO's stores must\n"
        "                          hold no records. Stop every instance first\n"
        "  -h, --help              print this text and exit\n"
        "  -V, --version           print the version and exit\n"
        "  --                      the next argument is CONFIG, even if it starts with '-'\n"
        "\n"
        "Environment:\n"
        "  SENTREL_INITIAL_ADMIN_PASSWORD  password of the administrator \"admin\" that the\n"
        "                                  first start creates in an empty credential store\n"
        "  (dev_seed.admin_password_env)   the variable that this key names, if set\n"
        "  HTTPS_PROXY, https_proxy, NO_PROXY, no_proxy\n"
        "                                  proxy of the identity providers' key-set downloads\n"
        "                                  when proxy_params is not set\n"
        "\n"
        "Exit status: 0 on success, 1 on a failure, 2 on a wrong command line.\n",
        program, default_config_path);
}

}  // namespace sentrel::server

// Entry point: reads the command line and the configuration, sets up logging and runs the
// server until it stops, or runs one of the maintenance commands.

#include <malloc.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <exception>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "base/text_file.hpp"
#include "config/server_params.hpp"
#include "runtime/process_pools.hpp"
#include "runtime/usable_cores.hpp"
#include "sentrel_client/codec/toml_reader.hpp"
#include "server/admin_password_reset.hpp"
#include "server/command_line.hpp"
#include "server/logging_setup.hpp"
#include "server/secret_line.hpp"
#include "server/sentrel.hpp"
#include "vantor_logger/debug_text.hpp"
#include "vantor_logger/logger.hpp"

namespace {

namespace log = vantor_logger;
namespace srv = sentrel::server;
using sentrel::config::ServerParams;
using Outcome = std::expected<void, std::string>;

constexpr std::string_view LOG_TARGET = "sentrel::main";
constexpr std::string_view program_name = "sentrel";

// The parsed configuration, and the logging it set up, which lasts as long as this record.
struct Configuration {
    std::shared_ptr<const ServerParams> params;
    log::LoggingGuards logging;
};

// Reads and parses the configuration; `ignored` gets the keys that name no setting.
std::expected<ServerParams, std::string> read_configuration(const std::string& path,
                                                            std::vector<sentrel_client::codec::IgnoredTomlKey>* ignored) {
    auto text = sentrel::base::read_text_file(path);
    if (!text) return std::unexpected(fmt::format("Failed to read configuration file '{}': {}", path, text.error()));
    auto params = sentrel::config::read_server_params(*text, ignored);
    if (!params) return std::unexpected(fmt::format("Failed to parse configuration file '{}': {}", path, params.error()));
    return std::move(*params);
}

// Reads and parses the configuration, then starts logging as it says; each key that names no
// setting is reported once logging runs.
std::expected<Configuration, std::string> load_configuration(const std::string& path) {
    std::vector<sentrel_client::codec::IgnoredTomlKey> ignored;
    auto params = read_configuration(path, &ignored);
    if (!params) return std::unexpected(std::move(params.error()));

    const char* no_color = std::getenv("NO_COLOR");
    log::LoggingGuards logging = log::tracing_init(sentrel::server::tracing_config(
        params->log.value_or(sentrel::config::LogConfig{}), ::isatty(STDOUT_FILENO) == 1,
        no_color != nullptr && *no_color != '\0'));
    log::info(LOG_TARGET, "main", {}, "Configuration loaded successfully from: {}", path);
    for (const auto& unknown : ignored) {
        if (unknown.table.empty()) {
            log::warn(LOG_TARGET, "main", {}, "unknown configuration key '{}' at the top level ignored", unknown.key);
        } else {
            log::warn(LOG_TARGET, "main", {}, "unknown configuration key '{}' in table '{}' ignored", unknown.key,
                      unknown.table);
        }
    }
    return Configuration{std::make_shared<const ServerParams>(std::move(*params)), std::move(logging)};
}

std::string server_error(const sentrel_client::error::AuthError& error) {
    return fmt::format("Authentication server error: {}", error.message());
}

boost::asio::awaitable<Outcome> run(sentrel::runtime::ProcessPools& pools, std::string path) {
    auto configuration = load_configuration(path);
    if (!configuration) co_return std::unexpected(std::move(configuration.error()));
    auto outcome = co_await srv::start_sentrel(pools, std::move(configuration->params));
    if (!outcome) co_return std::unexpected(server_error(outcome.error()));
    log::info(LOG_TARGET, "main", {}, "Stopped");
    co_return Outcome{};
}

boost::asio::awaitable<Outcome> check_config(sentrel::runtime::ProcessPools& pools, std::string path) {
    auto configuration = load_configuration(path);
    if (!configuration) co_return std::unexpected(std::move(configuration.error()));
    auto outcome = co_await srv::check_sentrel(pools, std::move(configuration->params));
    if (!outcome) co_return std::unexpected(server_error(outcome.error()));
    std::puts("configuration OK");
    co_return Outcome{};
}

boost::asio::awaitable<Outcome> reset_admin_password(sentrel::runtime::ProcessPools& pools,
                                                     srv::ResetAdminPasswordCommand command) {
    auto configuration = load_configuration(command.config_path);
    if (!configuration) co_return std::unexpected(std::move(configuration.error()));
    auto database = co_await srv::open_credential_store(pools, *configuration->params);
    if (!database) co_return std::unexpected(server_error(database.error()));
    // Open for the whole run: the sessions that the old password granted end with it.
    auto sessions = co_await srv::open_session_store(*configuration->params);
    if (!sessions) co_return std::unexpected(server_error(sessions.error()));
    const auto password = srv::read_new_secret(fmt::format("New password for '{}': ", command.admin_id),
                                               "The same password again: ");
    if (!password) co_return std::unexpected(password.error());
    auto username = co_await srv::reset_admin_password(pools.cpu, **database, **sessions, command.admin_id, password->view(),
                                                       configuration->params->min_password_length);
    if (!username) co_return std::unexpected(std::move(username.error()));
    std::fputs(fmt::format("password of super administrator '{}' set on its credential '{}' of realm \"_\"\n",
                           command.admin_id, *username)
                   .c_str(),
               stdout);
    co_return Outcome{};
}

boost::asio::awaitable<Outcome> back_up(srv::BackupCommand command) {
    auto configuration = load_configuration(command.config_path);
    if (!configuration) co_return std::unexpected(std::move(configuration.error()));
    co_return srv::back_up_stores(*configuration->params, command.dir);
}

// Logs as the source's configuration says; the target's gives only its stores.
boost::asio::awaitable<Outcome> copy_stores(sentrel::runtime::ProcessPools& pools, srv::CopyStoresCommand command) {
    auto from = load_configuration(command.from_config_path);
    if (!from) co_return std::unexpected(std::move(from.error()));
    auto to = read_configuration(command.to_config_path, nullptr);
    if (!to) co_return std::unexpected(std::move(to.error()));
    co_return co_await srv::copy_stores(pools, *from->params, *to, ::isatty(STDERR_FILENO) == 1);
}

// The runtime only starts things and keeps time (upkeep, the collector, caches' cleanup): its work
// waits on stores and pools, never on a core. Each thread of it would keep a stack and an
// allocator cache of its own resident, so it does not grow with the cores.
constexpr std::size_t runtime_threads = 2;

// Runs the task on a runtime of its own, with the process's pools; returns the exit status, printing the failure.
int run_task(const std::function<boost::asio::awaitable<Outcome>(sentrel::runtime::ProcessPools&)>& task) {
    // Declared first, so the pools stop after the runtime and the servers that post to them.
    std::optional<sentrel::runtime::ProcessPools> pools;
    std::optional<boost::asio::thread_pool> runtime;
    try {
        pools.emplace();
        runtime.emplace(runtime_threads);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Failed building the Runtime: %s\n", error.what());
        return 101;
    }

    Outcome outcome;
    try {
        outcome = boost::asio::co_spawn(*runtime, task(*pools), boost::asio::use_future).get();
    } catch (const std::exception& error) {
        outcome = std::unexpected(fmt::format("unexpected exception: {}", error.what()));
    } catch (...) {
        outcome = std::unexpected(std::string("unexpected exception of an unknown type"));
    }
    // Ends the background tasks still running.
    runtime->stop();
    runtime->join();

    if (!outcome) {
        const std::string line = "Error: " + vantor_logger::debug_quoted(outcome.error()) + "\n";
        std::fputs(line.c_str(), stderr);
        return 1;
    }
    return 0;
}

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
// Clang before 17 deduces no template arguments of an aggregate from its bases.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

int main(int argc, char** argv) {
    // A closed standard output (a log pipe that went away) or a peer that hung up is an error of
    // that one write, never the end of the process.
    std::signal(SIGPIPE, SIG_IGN);
    // glibc gives every thread that allocates an arena of its own, up to eight per core, and an
    // arena keeps pages of what was freed in it. After a load, each database and hashing thread
    // would hold one; one arena per core is enough for the event loops, which do most allocating.
    mallopt(M_ARENA_MAX, static_cast<int>(sentrel::runtime::usable_cores()));

    const std::vector<std::string_view> arguments(argv + std::min(argc, 1), argv + argc);
    const auto command = srv::parse_command_line(arguments);
    if (!command) {
        std::fputs(fmt::format("{0}: {1}\nTry '{0} --help' for more information.\n", program_name, command.error())
                       .c_str(),
                   stderr);
        return 2;
    }
    return std::visit(
        Overloaded{
            [](const srv::HelpCommand&) {
                std::fputs(srv::usage_text(program_name).c_str(), stdout);
                return 0;
            },
            [](const srv::VersionCommand&) {
                std::fputs(fmt::format("{} {}\n", program_name, SENTREL_VERSION).c_str(), stdout);
                return 0;
            },
            [](const srv::RunCommand& run_command) { return run_task([&](auto& pools) { return run(pools, run_command.config_path); }); },
            [](const srv::CheckConfigCommand& check) {
                return run_task([&](auto& pools) { return check_config(pools, check.config_path); });
            },
            [](const srv::ResetAdminPasswordCommand& reset) {
                return run_task([&](auto& pools) { return reset_admin_password(pools, reset); });
            },
            [](const srv::BackupCommand& backup) { return run_task([&](auto&) { return back_up(backup); }); },
            [](const srv::CopyStoresCommand& copy) { return run_task([&](auto& pools) { return copy_stores(pools, copy); }); },
        },
        *command);
}

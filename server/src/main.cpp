// Entry point: reads the configuration, sets up logging and runs the server until it stops.

#include <malloc.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "server/logging_setup.hpp"
#include "server/parameters/server_params.hpp"
#include "server/sentrel.hpp"
#include "server/text_file.hpp"
#include "vantor_logger/debug_text.hpp"
#include "vantor_logger/logger.hpp"

namespace {

namespace log = vantor_logger;
using sentrel::server::parameters::ServerParams;

constexpr std::string_view LOG_TARGET = "sentrel::main";

// The main task; its failure is the one message the process prints.
boost::asio::awaitable<std::expected<void, std::string>> run(std::string path) {
    auto text = sentrel::read_text_file(path);
    if (!text) co_return std::unexpected(fmt::format("Failed to read configuration file '{}': {}", path, text.error()));
    auto params = sentrel::server::parameters::read_server_params(*text);
    if (!params) co_return std::unexpected(fmt::format("Failed to parse configuration file '{}': {}", path, params.error()));

    const char* no_color = std::getenv("NO_COLOR");
    const log::LoggingGuards logging = log::tracing_init(sentrel::server::tracing_config(
        params->log.value_or(sentrel::server::parameters::LogConfig{}), ::isatty(STDOUT_FILENO) == 1,
        no_color != nullptr && *no_color != '\0'));
    log::info(LOG_TARGET, "main", {}, "Configuration loaded successfully from: {}", path);

    auto outcome = co_await sentrel::server::start_sentrel(std::make_shared<const ServerParams>(std::move(*params)));
    if (!outcome) co_return std::unexpected(fmt::format("Authentication server error: {}", outcome.error().message()));
    co_return std::expected<void, std::string>{};
}

}  // namespace

int main(int argc, char** argv) {
    // A closed standard output (a log pipe that went away) or a peer that hung up is an error of
    // that one write, never the end of the process.
    std::signal(SIGPIPE, SIG_IGN);
    // glibc gives every thread that allocates an arena of its own, up to eight per core, and an
    // arena keeps pages of what was freed in it. After a load, each database and hashing thread
    // would hold one; one arena per core is enough for the event loops, which do most allocating.
    mallopt(M_ARENA_MAX, static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
    const std::string path = argc > 1 ? argv[1] : "sentrel.toml";

    std::optional<boost::asio::thread_pool> runtime;
    try {
        runtime.emplace(std::max(2u, std::thread::hardware_concurrency()));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Failed building the Runtime: %s\n", error.what());
        return 101;
    }

    std::expected<void, std::string> outcome;
    try {
        outcome = boost::asio::co_spawn(*runtime, run(path), boost::asio::use_future).get();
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

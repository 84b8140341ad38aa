/*
 * Builds the process's logging from a config. The filter and the outputs (stdout, rolling file,
 * syslog, OTLP) are gathered first, then moved into one LayeredSubscriber that becomes the global
 * default. An output that fails to open does not stop the set-up. What must outlive the call goes
 * into the returned LoggingGuards, whose destructor shuts the OTLP providers down and releases the
 * file writer, so the caller has to hold them for as long as it logs.
 */
#include "vantor_logger/tracing_init.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "layered_subscriber.hpp"
#include "syslog_output.hpp"

namespace vantor_logger {
namespace {

std::atomic<bool> initialized{false};

// Goes straight to stderr, since these failures occur before a subscriber is installed.
void print_error(std::string_view line) { std::fputs(fmt::format("{}\n", line).c_str(), stderr); }

// A filter in the config wins, and the environment is then not read; an unset variable counts as
// an empty filter.
LevelFilter filter_from(const TracingConfig& config) {
    if (config.log_filter) return LevelFilter::parse(*config.log_filter);
    const char* from_env = std::getenv("SENTREL_LOG");
    return LevelFilter::parse(from_env ? from_env : "");
}

// The directive targets that no known target starts with; none when no targets are known.
std::vector<std::string> unknown_targets(const LevelFilter& filter, const std::vector<std::string>& known) {
    std::vector<std::string> unknown;
    if (known.empty()) return unknown;
    for (std::string& target : filter.targets()) {
        // Compares plain text, not path segments: the directive "net" is found through a known
        // target "network::http".
        const bool found =
            std::ranges::any_of(known, [&](const std::string& name) { return name.starts_with(target); });
        if (!found) unknown.push_back(std::move(target));
    }
    return unknown;
}

std::optional<NonBlockingWriter> open_rolling_log(const RollingLogConfig& rolling, LoggingGuards& guards) {
    struct stat metadata{};
    if (::stat(rolling.directory.c_str(), &metadata) != 0) {
        std::error_code error;
        std::filesystem::create_directories(rolling.directory, error);
        // A failure is reported but does not end the function; the appender is still made for that
        // directory.
        if (error) {
            print_error(
                fmt::format("Failed to create log directory {}: {}", rolling.directory.string(), error.message()));
        }
    }
    auto [writer, guard] = non_blocking(RollingFileAppender(rolling.directory, rolling.file_name_prefix));
    guards.file_writer_guard.emplace(std::move(guard));
    // A structured binding is not moved implicitly on return, hence the explicit move.
    return std::move(writer);
}

Resource resource_of(const TracingConfig& config, const OtlpConfig& otlp) {
    Resource resource;
    resource.attributes.emplace_back("service.name", config.service_name);
    if (otlp.service_version) resource.attributes.emplace_back("service.version", *otlp.service_version);
    if (otlp.environment) resource.attributes.emplace_back("deployment.environment.name", *otlp.environment);
    return resource;
}

// Metrics depend on tracing: when the tracer provider fails, no meter provider is tried. A failing
// meter provider leaves tracing in place.
void start_otlp(const TracingConfig& config, const OtlpConfig& otlp, Outputs& outputs, LoggingGuards& guards) {
    const Resource resource = resource_of(config, otlp);
    auto tracer = new_tracer_provider(otlp.endpoint, resource);
    if (!tracer) {
        print_error(fmt::format("Failed to initialise OTLP span exporter: {}", tracer.error().text()));
        return;
    }
    set_global_tracer_provider(*tracer);
    outputs.tracer = *tracer;
    outputs.tracer_scope = config.service_name;
    // The move comes last because the statements above still read the pointer.
    guards.tracer_provider = std::move(*tracer);
    if (!otlp.enable_metering) return;
    auto meter = new_meter_provider(otlp.endpoint, resource);
    if (!meter) {
        print_error(fmt::format("Failed to initialise OTLP metric exporter: {}", meter.error().text()));
        return;
    }
    set_global_meter_provider(*meter);
    guards.meter_provider = std::move(*meter);
}

// Taking each pointer out with exchange makes a second call do nothing. That matters when
// installing fails: tracing_init calls this, and the destructor of the returned guards calls it
// again.
void shut_down_providers(LoggingGuards& guards) {
    if (auto tracer = std::exchange(guards.tracer_provider, nullptr)) tracer->shutdown();
    if (auto meter = std::exchange(guards.meter_provider, nullptr)) meter->shutdown();
}

}  // namespace

LoggingGuards::~LoggingGuards() {
    shut_down_providers(*this);
    file_writer_guard.reset();
}

LoggingGuards tracing_init(const TracingConfig& config) {
    LoggingGuards guards;
    // The exchange lets one caller through; a later or concurrent one gets empty guards and
    // changes nothing.
    if (initialized.exchange(true)) return guards;

    LevelFilter filter = filter_from(config);
    // Must run before the filter is moved into the subscriber below.
    const std::vector<std::string> unknown = unknown_targets(filter, config.known_targets);
    Outputs outputs;
    if (!config.no_stdout) outputs.stdout_ansi_colors = config.ansi_colors;
    outputs.json = config.line_format == LineFormat::Json;
    if (config.rolling_log) outputs.file = open_rolling_log(*config.rolling_log, guards);
    if (config.with_syslog) {
        outputs.syslog = open_syslog(config.service_name, config.syslog_socket);
        // Reported only when a socket path was configured; otherwise a refused syslog goes without
        // a message.
        if (!outputs.syslog && !config.syslog_socket.empty())
            print_error(fmt::format("Failed to open the syslog socket {}", config.syslog_socket.string()));
    }
    if (config.otlp) start_otlp(config, *config.otlp, outputs, guards);

    auto installed = set_global_default(std::make_unique<LayeredSubscriber>(std::move(filter), std::move(outputs)));
    if (!installed) {
        shut_down_providers(guards);
        // Clears the flag so that a later call may try again.
        initialized.store(false);
        print_error(fmt::format("Failed to initialise tracing: {}", installed.error()));
        return guards;
    }
    // Past the filter, which such a directive may have turned off altogether.
    for (const std::string& target : unknown) {
        write_event(Level::Warn, "vantor_logger::tracing_init", std::source_location::current(), "tracing_init",
                    {{"directive", target}}, "log filter directive names neither a level nor a known target");
    }
    return guards;
}

void log_init(std::optional<std::string_view> filter) {
    TracingConfig config;
    if (filter) config.log_filter = std::string(*filter);
    // The returned guards are destroyed at the end of this statement, so whatever they hold is
    // shut down here.
    tracing_init(config);
}

}  // namespace vantor_logger

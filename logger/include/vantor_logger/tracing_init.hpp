#pragma once
// The general logging set-up: the level filter, standard output, and on request a daily log
// file, syslog and OTLP export of spans and metrics.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vantor_logger/otlp.hpp"
#include "vantor_logger/rolling_file.hpp"

namespace vantor_logger {

struct OtlpConfig {
    std::string endpoint{};
    std::optional<std::string> service_version{};
    std::optional<std::string> environment{};
    bool enable_metering = false;
};

struct RollingLogConfig {
    std::filesystem::path directory{};
    std::string file_name_prefix{};
};

// Text: the line layout of every output. Json: one JSON object per line (json_line.hpp).
enum class LineFormat { Text, Json };

struct TracingConfig {
    std::string service_name{};  // syslog identity, OTLP service.name and tracer scope
    std::optional<OtlpConfig> otlp{};
    std::optional<RollingLogConfig> rolling_log{};
    std::optional<std::string> log_filter{};  // absent: taken from SENTREL_LOG
    bool no_stdout = false;
    bool with_syslog = false;
    bool ansi_colors = true;
    LineFormat line_format = LineFormat::Text;
    // Where syslog lines go: empty for the C library's syslog, else a datagram socket path.
    std::filesystem::path syslog_socket{};
    // The targets the program logs under. When given, a filter directive naming neither a level
    // nor one of them (or a prefix of one) is reported in a WARN line once logging is set up.
    std::vector<std::string> known_targets{};
};

// What the optional outputs need to keep working. Destroying it shuts down the tracer provider,
// then the meter provider, then flushes and stops the file writer.
struct LoggingGuards {
    std::optional<WorkerGuard> file_writer_guard;
    std::shared_ptr<TracerProvider> tracer_provider;
    std::shared_ptr<MeterProvider> meter_provider;

    LoggingGuards() = default;
    LoggingGuards(LoggingGuards&&) noexcept = default;
    LoggingGuards& operator=(LoggingGuards&&) = delete;
    ~LoggingGuards();
};

// Installs logging once per process; later calls return empty guards and change nothing. Never
// fails: problems are reported on standard error and the outputs that could be built are used.
LoggingGuards tracing_init(const TracingConfig& config);

}  // namespace vantor_logger

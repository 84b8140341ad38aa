/*
 * Writes events as text lines to standard output, behind a filter that is set up at most once per
 * process. tracing_init builds the Subscriber and publishes a pointer to it; enabled and
 * write_event load that pointer, and while it is null nothing is logged. write_event puts the
 * whole line together in memory first, then write_all sends it out under a lock, so threads
 * contend for the output and not for the formatting.
 */
#include "vantor_logger/logger.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>

#include "filter.hpp"
#include "vantor_logger/debug_text.hpp"

namespace vantor_logger {
namespace {

// Not changed after it is published, which lets threads read it without a lock.
struct Subscriber {
    LevelFilter filter;
    bool ansi_colors = true;
};

// Claims the right to initialize. It is separate from installed because it is set before the
// subscriber exists, and readers must not take it as a sign that one is ready.
std::atomic<bool> initialized{false};
// Written once before `installed` is published, read-only afterwards.
std::unique_ptr<Subscriber> subscriber;
std::atomic<const Subscriber*> installed{nullptr};
// Held for a whole line, including the repeated writes that a partial write needs.
std::mutex stdout_lock;

constexpr std::string_view dim_on = "\x1b[2m";
constexpr std::string_view reset = "\x1b[0m";

std::string_view level_text(Level level) {
    switch (level) {
        case Level::Trace: return "TRACE";
        case Level::Debug: return "DEBUG";
        case Level::Info: return " INFO";
        case Level::Warn: return " WARN";
        case Level::Error: return "ERROR";
    }
    return "";
}

std::string_view level_colour(Level level) {
    switch (level) {
        case Level::Trace: return "\x1b[35m";
        case Level::Debug: return "\x1b[34m";
        case Level::Info: return "\x1b[32m";
        case Level::Warn: return "\x1b[33m";
        case Level::Error: return "\x1b[31m";
    }
    return "";
}

// Threads are numbered in the order in which they first log, from 1.
std::uint64_t thread_number() {
    static std::atomic<std::uint64_t> next{1};
    thread_local const std::uint64_t number = next.fetch_add(1);
    return number;
}

// Reads the clock itself, so the time shown is that of formatting the line.
void append_time(std::string& line) {
    const auto now = std::chrono::system_clock::now();
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(micros / 1'000'000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    line += fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", utc.tm_year + 1900, utc.tm_mon + 1,
                        utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, micros % 1'000'000);
}

void append_dimmed(std::string& line, std::string_view text, bool ansi) {
    if (ansi) line += dim_on;
    line += text;
    if (ansi) line += reset;
}

void append_value(std::string& line, const Field::Value& value) {
    std::visit(
        [&line]<typename V>(const V& v) {
            // Strings go through the debug quoting, Display adds its text unchanged, and other
            // values take fmt's default form, so an unsigned 42 prints as 42.
            if constexpr (std::is_same_v<V, std::string_view> || std::is_same_v<V, std::string>) {
                append_debug_quoted(line, v);
            } else if constexpr (std::is_same_v<V, Display>) {
                line += v.text;
            } else {
                line += fmt::format("{}", v);
            }
        },
        value);
}

void write_all(std::string_view text) {
    const std::lock_guard guard(stdout_lock);
    // A write may take part of the text: if 60 of 100 bytes go out, the loop goes on with the last
    // 40. A result of zero or less ends the call and drops the rest.
    while (!text.empty()) {
        const ssize_t written = ::write(STDOUT_FILENO, text.data(), text.size());
        if (written <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

}  // namespace

void tracing_init(const TracingConfig& config) {
    // The exchange lets one caller through even when several threads arrive together; later calls
    // return without looking at their config.
    if (initialized.exchange(true)) return;
    std::string directives;
    // A filter in the config wins over the environment, even when it is an empty string. With
    // neither, the parser gets an empty string.
    if (config.log_filter) {
        directives = *config.log_filter;
    } else if (const char* from_env = std::getenv("SENTREL_LOG")) {
        directives = from_env;
    }
    // Installs nothing, so enabled stays false. The call still counts as the one initialization,
    // and a later call cannot turn the output on.
    if (config.no_stdout) return;
    subscriber = std::make_unique<Subscriber>(Subscriber{LevelFilter::parse(directives), config.ansi_colors});
    // The release store pairs with the acquire loads in enabled and write_event: a thread that
    // sees the pointer also sees the finished filter behind it.
    installed.store(subscriber.get(), std::memory_order_release);
}

void log_init(std::optional<std::string_view> filter) {
    TracingConfig config;
    if (filter) config.log_filter = std::string(*filter);
    tracing_init(config);
}

bool enabled(Level level, std::string_view target) {
    const Subscriber* current = installed.load(std::memory_order_acquire);
    return current && current->filter.enabled(level, target);
}

void write_event(Level level, std::string_view target, const std::source_location& where,
                 std::string_view fn_name, Fields fields, std::string_view message) {
    const Subscriber* current = installed.load(std::memory_order_acquire);
    // Only the installation is checked here, not the level; a caller that wants filtering asks
    // enabled first.
    if (!current) return;
    const bool ansi = current->ansi_colors;

    std::string line;
    line.reserve(160 + message.size());
    if (ansi) line += dim_on;
    append_time(line);
    if (ansi) line += reset;
    line += ' ';
    if (ansi) line += level_colour(level);
    line += level_text(level);
    if (ansi) line += reset;
    // Pads to two digits: thread 7 shows as ThreadId(07), while 123 keeps all its digits.
    line += fmt::format(" ThreadId({:02}) ", thread_number());
    append_dimmed(line, target, ansi);
    append_dimmed(line, ":", ansi);
    line += ' ';
    append_dimmed(line, where.file_name(), ansi);
    append_dimmed(line, ":", ansi);
    append_dimmed(line, fmt::format("{}", where.line()), ansi);
    append_dimmed(line, ":", ansi);
    line += ' ';

    // Fields come before the message; fn_name is always the first field.
    line += "fn_name=";
    append_debug_quoted(line, fn_name);
    for (const Field& field : fields) {
        line += ' ';
        line += field.name();
        line += '=';
        append_value(line, field.value());
    }
    if (!message.empty()) {
        line += ' ';
        line += message;
    }
    line += '\n';
    write_all(line);
}

}  // namespace vantor_logger

/*
 * Builds the text line of an event and the smaller pieces other code shares: the UTC timestamp,
 * the bare level name and the name=value list. format_line appends its parts left to right to one
 * string, and append_styled wraps a part in colour codes only when the style asks for them. Values
 * go through append_value both here and in append_fields_text, so event fields and span fields
 * look alike.
 */
#include "line_format.hpp"

#include <atomic>
#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "vantor_logger/debug_text.hpp"

namespace vantor_logger {
namespace {

constexpr std::string_view dim_on = "\x1b[2m";
constexpr std::string_view bold_on = "\x1b[1m";
constexpr std::string_view reset = "\x1b[0m";

// INFO and WARN carry a leading space so that each level fills five characters and the columns
// after it line up.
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

}  // namespace

// Strips the padding of level_text: " INFO" becomes "INFO", and "ERROR" stays as it is.
std::string_view level_name(Level level) {
    const std::string_view text = level_text(level);
    return text.substr(text.find_first_not_of(' '));
}

std::string utc_timestamp(std::chrono::system_clock::time_point time) {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
    // One microsecond count gives both parts: 1'500'000 is second 1 with the fraction 500000,
    // printed as .500000.
    const std::time_t seconds = static_cast<std::time_t>(micros / 1'000'000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", utc.tm_year + 1900, utc.tm_mon + 1,
                       utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, micros % 1'000'000);
}

namespace {

// Each styled part ends with its own reset, so no style runs on into the text after it.
void append_styled(std::string& line, std::string_view text, std::string_view style, bool ansi) {
    if (ansi) line += style;
    line += text;
    if (ansi) line += reset;
}

// The held type picks the form at compile time: strings are escaped and quoted, Display text is
// escaped without quotes, and the rest take fmt's default form.
void append_value(std::string& line, const Field::Value& value) {
    std::visit(
        [&line]<typename V>(const V& v) {
            if constexpr (std::is_same_v<V, std::string_view> || std::is_same_v<V, std::string>) {
                append_escaped(line, v, Quoting::Quoted);
            } else if constexpr (std::is_same_v<V, Display>) {
                append_escaped(line, v.text, Quoting::Bare);
            } else {
                line += fmt::format("{}", v);
            }
        },
        value);
}

void append_field(std::string& out, const Field& field) {
    out += field.name();
    out += '=';
    append_value(out, field.value());
}

}  // namespace

void append_fields_text(std::string& out, Fields fields) {
    const std::size_t start = out.size();
    for (const Field& field : fields) {
        // Compares with the starting length, not with zero, since out may already hold text. The
        // first field gets no space before it; later ones do, as each field adds at least its
        // equals sign.
        if (out.size() > start) out += ' ';
        append_field(out, field);
    }
}

std::string format_line(const Event& event, std::span<const SpanData* const> spans, LineStyle style) {
    const bool ansi = style.ansi_colors;
    std::string line;
    line.reserve(160 + event.message.size());
    append_styled(line, utc_timestamp(event.time), dim_on, ansi);
    line += ' ';
    append_styled(line, level_text(event.level), level_colour(event.level), ansi);
    line += ' ';
    if (style.thread_and_location) line += fmt::format("ThreadId({:02}) ", thread_number());
    // Spans outer and inner give "outer:inner: " before the target; with no spans, the extra space
    // is left out too.
    for (const SpanData* span : spans) {
        append_styled(line, span->name, bold_on, ansi);
        line += ':';
    }
    if (!spans.empty()) line += ' ';
    append_styled(line, event.target, dim_on, ansi);
    append_styled(line, ":", dim_on, ansi);
    if (style.thread_and_location) {
        line += ' ';
        append_styled(line, event.where.file_name(), dim_on, ansi);
        append_styled(line, ":", dim_on, ansi);
        append_styled(line, fmt::format("{}", event.where.line()), dim_on, ansi);
        append_styled(line, ":", dim_on, ansi);
    }
    line += ' ';

    // Fields come before the message; fn_name is always the first field.
    line += "fn_name=";
    append_escaped(line, event.fn_name, Quoting::Quoted);
    for (const Field& field : event.fields) {
        line += ' ';
        append_field(line, field);
    }
    if (!event.message.empty()) {
        line += ' ';
        line += event.message;
    }
    for (const SpanData* span : spans) {
        // A span without fields is skipped, which avoids a double space.
        if (span->fields_text.empty()) continue;
        line += ' ';
        append_styled(line, span->fields_text, dim_on, ansi);
    }
    line += '\n';
    return line;
}

}  // namespace vantor_logger

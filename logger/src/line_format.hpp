#pragma once
// The line layout shared by every output: time, level, [thread id,] span names, target,
// [file and line,] then the fields before the message and the fields of the spans.

#include <chrono>
#include <span>
#include <string>

#include "vantor_logger/subscriber.hpp"

namespace vantor_logger {

struct LineStyle {
    bool ansi_colors;
    bool thread_and_location;  // standard output shows them; the file and syslog do not
};

// One line, ending in a line feed.
std::string format_line(const Event& event, std::span<const SpanData* const> spans, LineStyle style);

// The event time as lines show it: UTC, microseconds, "2026-01-02T03:04:05.000006Z".
std::string utc_timestamp(std::chrono::system_clock::time_point time);
// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level level);

// `name=value` pairs separated by spaces: texts quoted with escapes, other values plain.
void append_fields_text(std::string& out, Fields fields);

}  // namespace vantor_logger

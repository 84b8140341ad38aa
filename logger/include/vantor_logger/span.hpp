#pragma once
// Spans: named stretches of work that events lie in. A span is entered on the thread that makes
// it and left when it is destroyed there, so spans nest as scopes do; the lines of events inside
// it carry its name and fields, and an OTLP trace export receives it when it ends. A span must
// end on the thread that made it: do not hold one across a co_await that may resume elsewhere.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "vantor_logger/logger.hpp"

namespace vantor_logger {

// A field value a span keeps after the logging call has returned.
using AttributeValue = std::variant<std::string, std::int64_t, double, bool>;

// What a span stands for, as a trace shows it: work of this process, a request it serves, or a
// call it makes to another service (a store).
enum class SpanKind : std::uint8_t { Internal, Server, Client };

struct SpanData {
    Level level = Level::Info;
    SpanKind kind = SpanKind::Internal;
    std::string target;
    std::string name;
    std::string fields_text;  // the fields as lines show them; empty without fields
    std::vector<std::pair<std::string, AttributeValue>> attributes;
    std::array<std::uint8_t, 16> trace_id{};
    std::array<std::uint8_t, 8> span_id{};
    std::optional<std::array<std::uint8_t, 8>> parent_span_id;
    std::chrono::system_clock::time_point start;
};

class Span {
public:
    Span(Level level, std::string_view target, std::string_view name, Fields fields = {});
    ~Span();
    Span(const Span&) = delete;
    Span& operator=(const Span&) = delete;

private:
    std::optional<SpanData> data_;
};

// The spans the calling thread is in, outermost first.
std::span<const SpanData* const> current_spans();

}  // namespace vantor_logger

#pragma once
// Traces of work that crosses turns of an event loop, such as a request served by coroutines.
// Its spans go to the trace export alone (log lines do not show them), may end on any thread,
// and take their parent from a context handed on explicitly: the work that runs on a thread
// sets the context it belongs to, and the spans it starts there hang from it.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vantor_logger/span.hpp"

namespace vantor_logger {

struct TraceContext {
    std::array<std::uint8_t, 16> trace_id{};
    std::array<std::uint8_t, 8> span_id{};
};

// A W3C `traceparent` value, "00-<32 hex digits>-<16 hex digits>-<2 hex digits>" (a later
// version may append fields). Nothing for any other text, version ff, or ids of all zeroes.
std::optional<TraceContext> parse_traceparent(std::string_view value);

// Whether spans are exported at all; while they are not, no `ExportedSpan` need be made.
bool traces_exported();

class ExportedSpan {
public:
    // A span under `parent`, or the first of a new trace.
    ExportedSpan(std::string_view name, SpanKind kind, const std::optional<TraceContext>& parent);
    // Ends the span and hands it to the export.
    ~ExportedSpan();
    ExportedSpan(const ExportedSpan&) = delete;
    ExportedSpan& operator=(const ExportedSpan&) = delete;

    TraceContext context() const { return {data_.trace_id, data_.span_id}; }
    void rename(std::string name) { data_.name = std::move(name); }
    void set_attribute(std::string_view key, AttributeValue value);

private:
    SpanData data_;
};

// The context of the work running on this thread now, as last set here.
std::optional<TraceContext> current_trace_context();
void set_current_trace_context(const std::optional<TraceContext>& context);

}  // namespace vantor_logger

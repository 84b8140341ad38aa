/*
 * Reads W3C traceparent values, keeps a trace context for each thread and times spans for export.
 * A context, whether parsed or read from the thread, is handed to an ExportedSpan as its parent;
 * the span collects attributes while it lives, and its destructor passes the result to the global
 * subscriber. The span does not read the thread's context itself.
 */
#include "vantor_logger/trace_context.hpp"

#include <chrono>

#include "dispatch.hpp"
#include "span_ids.hpp"

namespace vantor_logger {
namespace {

// One slot per thread, empty at first: a context set on one thread is not seen on another.
thread_local std::optional<TraceContext> current;

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;  // upper case is no valid traceparent
}

// Reads 2 * N characters without a bounds check, so the caller must pass that many. "4b" gives 4 *
// 16 + 11 = 75.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> hex_bytes(std::string_view text) {
    std::array<std::uint8_t, N> bytes{};
    for (std::size_t i = 0; i < N; ++i) {
        const int high = hex_digit(text[2 * i]);
        const int low = hex_digit(text[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return bytes;
}

template <std::size_t N>
bool all_zero(const std::array<std::uint8_t, N>& bytes) {
    return bytes == std::array<std::uint8_t, N>{};
}

}  // namespace

std::optional<TraceContext> parse_traceparent(std::string_view value) {
    // version "-" trace id "-" parent id "-" flags
    constexpr std::size_t length = 55;
    // The length test comes first, as it makes the three index reads valid: 2 + 1 + 32 + 1 + 16 +
    // 1 + 2 = 55.
    if (value.size() < length || value[2] != '-' || value[35] != '-' || value[52] != '-') return std::nullopt;
    const auto version = hex_bytes<1>(value.substr(0, 2));
    if (!version || (*version)[0] == 0xff) return std::nullopt;
    // Version 00 is exactly this long; a later one may carry more after a dash.
    if ((*version)[0] == 0 ? value.size() != length : value.size() > length && value[length] != '-') return std::nullopt;
    const auto trace_id = hex_bytes<16>(value.substr(3, 32));
    const auto span_id = hex_bytes<8>(value.substr(36, 16));
    // The flags must be valid hexadecimal, but their value is not kept.
    if (!trace_id || !span_id || !hex_bytes<1>(value.substr(53, 2)) || all_zero(*trace_id) || all_zero(*span_id))
        return std::nullopt;
    return TraceContext{*trace_id, *span_id};
}

ExportedSpan::ExportedSpan(std::string_view name, SpanKind kind, const std::optional<TraceContext>& parent) {
    data_.kind = kind;
    data_.name = name;
    if (parent) {
        data_.trace_id = parent->trace_id;
        data_.parent_span_id = parent->span_id;
    } else {
        data_.trace_id = random_id<16>();
    }
    data_.span_id = random_id<8>();
    data_.start = std::chrono::system_clock::now();
}

ExportedSpan::~ExportedSpan() {
    const auto end = std::chrono::system_clock::now();
    // Without a global subscriber the span is dropped.
    if (const Subscriber* subscriber = global_subscriber()) subscriber->on_span_close(std::move(data_), end);
}

void ExportedSpan::set_attribute(std::string_view key, AttributeValue value) {
    data_.attributes.emplace_back(std::string(key), std::move(value));
}

std::optional<TraceContext> current_trace_context() { return current; }

void set_current_trace_context(const std::optional<TraceContext>& context) { current = context; }

}  // namespace vantor_logger

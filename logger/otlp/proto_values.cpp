/*
 * Copies the library's records into protobuf messages for the exporters. Text goes through
 * valid_utf8, since a proto3 string must hold valid UTF-8, while ids are copied as raw bytes. The
 * fill functions append to the attributes of the message they are given, so it should start empty.
 */
#include "proto_values.hpp"

#include "vantor_logger/debug_text.hpp"

namespace vantor_logger::otlp {
namespace {

using opentelemetry::proto::common::v1::AnyValue;

void fill_value(AnyValue& out, const AttributeValue& value) {
    std::visit(
        [&out]<typename V>(const V& v) {
            if constexpr (std::is_same_v<V, std::string>) {
                out.set_string_value(valid_utf8(v));
            } else if constexpr (std::is_same_v<V, std::int64_t>) {
                out.set_int_value(v);
            } else if constexpr (std::is_same_v<V, double>) {
                out.set_double_value(v);
            } else {
                // Takes each type not named above, so a new alternative in AttributeValue needs
                // its own branch, or it is sent as a bool if it converts to one.
                out.set_bool_value(v);
            }
        },
        value);
}

opentelemetry::proto::trace::v1::Span::SpanKind kind_of(SpanKind kind) {
    using Span = opentelemetry::proto::trace::v1::Span;
    switch (kind) {
        case SpanKind::Server: return Span::SPAN_KIND_SERVER;
        case SpanKind::Client: return Span::SPAN_KIND_CLIENT;
        case SpanKind::Internal: break;
    }
    return Span::SPAN_KIND_INTERNAL;
}

// The id's elements must be one byte wide, as size() is used as the byte count.
template <typename Id>
std::string bytes_of(const Id& id) {
    return std::string(reinterpret_cast<const char*>(id.data()), id.size());
}

}  // namespace

std::uint64_t unix_nanos(std::chrono::system_clock::time_point when) {
    // The clock's tick differs between platforms, hence the cast: 1.5 s after the start of 1970
    // gives 1500000000. An earlier time would wrap to a huge number.
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count());
}

void fill_resource(opentelemetry::proto::resource::v1::Resource& out, const Resource& resource) {
    for (const auto& [key, value] : resource.attributes) {
        auto* attribute = out.add_attributes();
        attribute->set_key(valid_utf8(key));
        attribute->mutable_value()->set_string_value(valid_utf8(value));
    }
}

void fill_span(opentelemetry::proto::trace::v1::Span& out, const FinishedSpan& span) {
    const SpanData& data = span.data;
    out.set_trace_id(bytes_of(data.trace_id));
    out.set_span_id(bytes_of(data.span_id));
    // A root span has no parent, and the field then stays empty.
    if (data.parent_span_id) out.set_parent_span_id(bytes_of(*data.parent_span_id));
    out.set_name(valid_utf8(data.name));
    out.set_kind(kind_of(data.kind));
    out.set_start_time_unix_nano(unix_nanos(data.start));
    out.set_end_time_unix_nano(unix_nanos(span.end));
    for (const auto& [key, value] : data.attributes) {
        auto* attribute = out.add_attributes();
        attribute->set_key(valid_utf8(key));
        fill_value(*attribute->mutable_value(), value);
    }
}

}  // namespace vantor_logger::otlp

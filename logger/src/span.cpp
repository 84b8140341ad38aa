/*
 * Records a span from construction to destruction and hands it to the subscriber at the end. A
 * per-thread stack of open spans links the two: a new span takes its trace and parent from the
 * top, and current_spans shows the stack to other code.
 */
#include "vantor_logger/span.hpp"

#include <vector>

#include "dispatch.hpp"
#include "line_format.hpp"
#include "span_ids.hpp"

namespace vantor_logger {
namespace {

// Outermost first. It points into the Span objects, so a Span must stay in place and end on the
// thread that began it.
thread_local std::vector<const SpanData*> entered;

AttributeValue attribute_value(const Field::Value& value) {
    return std::visit(
        []<typename V>(const V& v) -> AttributeValue {
            if constexpr (std::is_same_v<V, std::string_view> || std::is_same_v<V, std::string>) {
                return std::string(v);
            } else if constexpr (std::is_same_v<V, Display>) {
                return v.text;
            } else if constexpr (std::is_same_v<V, std::uint64_t>) {
                // OTLP integers are signed; larger counts are kept in their text form.
                if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::to_string(v);
                return static_cast<std::int64_t>(v);
            } else {
                return v;
            }
        },
        value);
}

}  // namespace

Span::Span(Level level, std::string_view target, std::string_view name, Fields fields) {
    const Subscriber* subscriber = global_subscriber();
    // A span that is filtered out leaves data_ empty and never enters the stack, so spans inside
    // it attach to the nearest recorded one.
    if (!subscriber || !subscriber->enabled(level, target)) return;
    SpanData& data = data_.emplace();
    data.level = level;
    data.target = target;
    data.name = name;
    append_fields_text(data.fields_text, fields);
    for (const Field& field : fields) {
        data.attributes.emplace_back(std::string(field.name()), attribute_value(field.value()));
    }
    // No open span on this thread means a new trace without a parent.
    if (entered.empty()) {
        data.trace_id = random_id<16>();
    } else {
        data.trace_id = entered.back()->trace_id;
        data.parent_span_id = entered.back()->span_id;
    }
    data.span_id = random_id<8>();
    data.start = std::chrono::system_clock::now();
    entered.push_back(&data);
}

Span::~Span() {
    if (!data_) return;
    const auto end = std::chrono::system_clock::now();
    // Removes by address, not from the top, so spans may end out of order. It comes before the
    // move, so the stack no longer points at data that is given away.
    std::erase(entered, &*data_);
    global_subscriber()->on_span_close(std::move(*data_), end);
}

// The view holds only until this thread next opens or ends a recorded span.
std::span<const SpanData* const> current_spans() { return entered; }

}  // namespace vantor_logger

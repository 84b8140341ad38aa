#pragma once
// The process-wide subscriber: it decides which events and spans are recorded and writes them.
// `tracing_init` installs the library's own; a program may install another instead, once.

#include <chrono>
#include <expected>
#include <memory>
#include <source_location>
#include <span>
#include <string>
#include <string_view>

#include "vantor_logger/logger.hpp"
#include "vantor_logger/span.hpp"

namespace vantor_logger {

struct Event {
    std::chrono::system_clock::time_point time;
    Level level;
    std::string_view target;
    const std::source_location& where;
    std::string_view fn_name;
    Fields fields;
    std::string_view message;  // escaped already where it came from outside
};

class Subscriber {
public:
    virtual ~Subscriber() = default;
    virtual bool enabled(Level level, std::string_view target) const = 0;
    // `spans` are the spans the event lies in, outermost first.
    virtual void on_event(const Event& event, std::span<const SpanData* const> spans) const = 0;
    virtual void on_span_close(SpanData&& span, std::chrono::system_clock::time_point end) const = 0;
};

// Installs the process-wide subscriber, which then lives as long as the process. Fails when one
// is installed already.
std::expected<void, std::string> set_global_default(std::unique_ptr<const Subscriber> subscriber);

}  // namespace vantor_logger

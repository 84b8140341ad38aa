#pragma once
// The subscriber that `tracing_init` installs: one level filter in front of every output.

#include <memory>
#include <optional>
#include <string>

#include "filter.hpp"
#include "vantor_logger/otlp.hpp"
#include "vantor_logger/rolling_file.hpp"
#include "vantor_logger/subscriber.hpp"

namespace vantor_logger {

struct Outputs {
    std::optional<bool> stdout_ansi_colors;  // absent: no standard output
    bool json = false;                       // JSON lines on every output instead of text
    std::optional<NonBlockingWriter> file;
    bool syslog = false;
    std::shared_ptr<TracerProvider> tracer;  // null: spans are not exported
    std::string tracer_scope;
};

class LayeredSubscriber final : public Subscriber {
public:
    LayeredSubscriber(LevelFilter filter, Outputs outputs) : filter_(std::move(filter)), outputs_(std::move(outputs)) {}

    bool enabled(Level level, std::string_view target) const override { return filter_.enabled(level, target); }
    void on_event(const Event& event, std::span<const SpanData* const> spans) const override;
    void on_span_close(SpanData&& span, std::chrono::system_clock::time_point end) const override;

private:
    LevelFilter filter_;
    Outputs outputs_;
};

}  // namespace vantor_logger

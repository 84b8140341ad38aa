/*
 * Builds error texts, with a fixed phrase per kind in front of the cause. context wraps one error
 * in another, and text then walks the chain from the outside in.
 */
#include "vantor_logger/logging_error.hpp"

#include <fmt/format.h>

namespace vantor_logger {

LoggingError LoggingError::context(std::string context, LoggingError inner) {
    LoggingError error(Kind::Context, std::move(context));
    error.inner_ = std::make_shared<const LoggingError>(std::move(inner));
    return error;
}

std::string LoggingError::text() const {
    switch (kind_) {
        case Kind::SpanExporter: return fmt::format("failed to build OTLP span exporter: {}", cause_);
        case Kind::LogExporter: return fmt::format("failed to build OTLP log exporter: {}", cause_);
        case Kind::MetricExporter: return fmt::format("failed to build OTLP metric exporter: {}", cause_);
        case Kind::SubscriberInit: return fmt::format("failed to initialise tracing subscriber: {}", cause_);
        // Recurses through inner_, which context has set: "b" around "a" around an exporter error
        // reads "b: a: failed to build ...".
        case Kind::Context: return fmt::format("{}: {}", cause_, inner_->text());
    }
    return cause_;
}

}  // namespace vantor_logger

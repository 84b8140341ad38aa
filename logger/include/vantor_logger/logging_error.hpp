#pragma once
// The errors of the logging set-up. Each carries its cause; `Context` wraps another error with
// a text saying where it happened.

#include <memory>
#include <string>

namespace vantor_logger {

class LoggingError {
public:
    enum class Kind { SpanExporter, LogExporter, MetricExporter, SubscriberInit, Context };

    LoggingError(Kind kind, std::string cause) : kind_(kind), cause_(std::move(cause)) {}
    static LoggingError context(std::string context, LoggingError inner);

    Kind kind() const { return kind_; }
    std::string text() const;

private:
    Kind kind_;
    std::string cause_;  // for Context: the context text
    std::shared_ptr<const LoggingError> inner_;
};

}  // namespace vantor_logger

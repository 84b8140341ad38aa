#pragma once
// Export of spans and metrics with OTLP over gRPC. A tracer provider batches the spans that end
// and sends them from a thread of its own; a meter provider reads its counters periodically and
// sends them the same way. Both send what is pending when shut down. The exporters live in the
// module libvantor_otlp.so beside the program, loaded when the first provider is built, so that
// a program without telemetry never maps gRPC.

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vantor_logger/logging_error.hpp"
#include "vantor_logger/span.hpp"

namespace vantor_logger {

// The attributes that describe the process to the collector, in the order given.
struct Resource {
    std::vector<std::pair<std::string, std::string>> attributes;
};

struct FinishedSpan {
    std::string scope;  // the instrumentation scope name of the tracer that recorded it
    SpanData data;
    std::chrono::system_clock::time_point end;
};

class TracerProvider {
public:
    class Impl;
    explicit TracerProvider(std::unique_ptr<Impl> impl);
    ~TracerProvider();

    // Queues a span for the next batch; dropped when the queue is full or after shutdown.
    void on_end(FinishedSpan span);
    // Sends every queued span and waits for the answer.
    void force_flush();
    // Sends what is queued and stops the export thread; later spans are dropped. Returns false
    // when it was shut down already or the last export failed.
    bool shutdown();

private:
    std::unique_ptr<Impl> impl_;
};

// A monotonic sum, exported as a cumulative integer sum.
class Counter {
public:
    void add(std::uint64_t amount) { value_->fetch_add(amount, std::memory_order_relaxed); }

private:
    friend class MeterProvider;
    explicit Counter(std::shared_ptr<std::atomic<std::uint64_t>> value) : value_(std::move(value)) {}
    std::shared_ptr<std::atomic<std::uint64_t>> value_;
};

// Metrics that the program keeps itself, read at each export: cumulative counters, gauges and
// histograms with explicit bucket bounds.
struct HistogramPoint {
    std::vector<double> bounds;          // the upper bounds, ascending
    std::vector<std::uint64_t> counts;   // of each bucket (not cumulative), one more than bounds
    double sum = 0;
    std::uint64_t count = 0;
};

struct MetricPoint {
    std::vector<std::pair<std::string, std::string>> attributes;
    std::variant<std::uint64_t, double, HistogramPoint> value;  // a counter's or gauge's value, or a histogram
};

enum class MetricKind : std::uint8_t { Counter, Gauge, Histogram };

struct MetricFamily {
    std::string name;
    std::string description;
    std::string unit;
    MetricKind kind = MetricKind::Counter;
    std::vector<MetricPoint> points;
};

using MetricsProducer = std::function<std::vector<MetricFamily>()>;

class MeterProvider {
public:
    class Impl;
    explicit MeterProvider(std::unique_ptr<Impl> impl);
    ~MeterProvider();

    // A counter of the instrumentation scope `scope`; the same scope and name give the same counter.
    Counter counter(std::string_view scope, std::string_view name, std::string_view description = {},
                    std::string_view unit = {});
    // Every export also sends what `producer` reads then, under the instrumentation scope `scope`.
    // It is called on the export thread; a later call replaces it.
    void set_producer(std::string_view scope, MetricsProducer producer);
    void force_flush();
    // Reads and sends the counters one last time and stops the reader thread.
    bool shutdown();

private:
    std::unique_ptr<Impl> impl_;
};

// `endpoint` is an http:// or https:// URL of the collector's gRPC port. An endpoint that cannot
// be used, or an exporter module that cannot be loaded, is an error of the provider's kind.
std::expected<std::shared_ptr<TracerProvider>, LoggingError> new_tracer_provider(std::string_view endpoint,
                                                                                 Resource resource);
std::expected<std::shared_ptr<MeterProvider>, LoggingError> new_meter_provider(std::string_view endpoint,
                                                                               Resource resource);

// The process-wide providers, empty until `tracing_init` sets them. The export interval of a
// meter provider is 30 s, or the milliseconds of OTEL_METRIC_EXPORT_INTERVAL.
std::shared_ptr<TracerProvider> global_tracer_provider();
std::shared_ptr<MeterProvider> global_meter_provider();
void set_global_tracer_provider(std::shared_ptr<TracerProvider> provider);
void set_global_meter_provider(std::shared_ptr<MeterProvider> provider);

}  // namespace vantor_logger

// The meter provider's exporter: counters and the program's own metrics read by a periodic
// reader and sent with OTLP/gRPC.

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>

#include "exporters.hpp"
#include "grpc_export.hpp"
#include "new_exporter.hpp"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.grpc.pb.h"
#include "periodic_worker.hpp"
#include "proto_values.hpp"
#include "vantor_logger/debug_text.hpp"

namespace vantor_logger::otlp {
namespace {

namespace metrics_service = opentelemetry::proto::collector::metrics::v1;
namespace metrics = opentelemetry::proto::metrics::v1;

// OTLP sums are signed: a count past the largest one stays there.
std::int64_t signed_count(std::uint64_t value) {
    // Both arguments are compared as unsigned, so 2^63 becomes 2^63 - 1 instead of turning
    // negative in the cast.
    return static_cast<std::int64_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::int64_t>::max()));
}

// 30 s, or the positive milliseconds of OTEL_METRIC_EXPORT_INTERVAL, the SDKs' setting for it.
std::chrono::milliseconds read_interval() {
    constexpr std::chrono::milliseconds standard{30'000};
    const char* setting = std::getenv("OTEL_METRIC_EXPORT_INTERVAL");
    if (!setting) return standard;
    std::int64_t milliseconds = 0;
    const char* end = setting + std::strlen(setting);
    const auto [stop, error] = std::from_chars(setting, end, milliseconds);
    // The whole text must be one positive number: "5000" gives 5 s, while "5s", an empty text,
    // "0", "-1" and a number too large for 64 bits give the standard 30 s.
    if (error != std::errc{} || stop != end || milliseconds <= 0) return standard;
    return std::chrono::milliseconds(milliseconds);
}

// A number's or a histogram's data point.
template <typename Point>
void fill_attributes(Point& point, const MetricPoint& from) {
    for (const auto& [key, value] : from.attributes) {
        auto* attribute = point.add_attributes();
        attribute->set_key(valid_utf8(key));
        attribute->mutable_value()->set_string_value(valid_utf8(value));
    }
}

// Hands out counters as shared atomics and, on the worker's thread, turns them and the producer's
// families into one request each round. lock_ guards the map of counters and the producer; the
// counts are atomic, so adding to one needs no lock.
class MetricExporter final : public MeterProvider::Impl {
public:
    // Members are built in declaration order, so worker_ starts its thread only after the stub,
    // the map and last_export_ok_ are ready for export_metrics.
    MetricExporter(std::shared_ptr<grpc::Channel> channel, Resource resource)
        : stub_(metrics_service::MetricsService::NewStub(channel)),
          resource_(std::move(resource)),
          start_(std::chrono::system_clock::now()),
          worker_(read_interval(), [this] { export_metrics(); }) {}

    std::shared_ptr<std::atomic<std::uint64_t>> counter(std::string_view scope, std::string_view name,
                                                        std::string_view description, std::string_view unit) override {
        const std::lock_guard guard(lock_);
        // The same scope and name give the same atomic, so two callers add to one count; the
        // description and unit of the first call stay.
        auto [entry, added] = counters_.try_emplace({std::string(scope), std::string(name)});
        if (added) {
            entry->second.description = description;
            entry->second.unit = unit;
            entry->second.value = std::make_shared<std::atomic<std::uint64_t>>(0);
        }
        return entry->second.value;
    }

    void set_producer(std::string_view scope, MetricsProducer producer) override {
        const std::lock_guard guard(lock_);
        producer_scope_ = scope;
        producer_ = std::move(producer);
    }

    void force_flush() override { worker_.run_and_wait(); }

    // The order matters: stop runs the last export and joins the thread, and only then does
    // last_export_ok_ hold that export's result. A second call gives false because stop does.
    bool shutdown() override { return worker_.stop() && last_export_ok_; }

private:
    struct Instrument {
        std::string description;
        std::string unit;
        std::shared_ptr<std::atomic<std::uint64_t>> value;
    };

    // Runs on the worker's thread. The request is built under lock_ but sent after its release, so
    // a slow collector does not hold up counter or set_producer for the length of the time-out.
    void export_metrics() {
        metrics_service::ExportMetricsServiceRequest request;
        {
            const std::lock_guard guard(lock_);
            // With nothing to report no request is sent and last_export_ok_ keeps its earlier
            // value, so an exporter that was never used shuts down with true.
            if (counters_.empty() && !producer_) return;
            auto* resource_metrics = request.add_resource_metrics();
            fill_resource(*resource_metrics->mutable_resource(), resource_);
            const std::uint64_t now = unix_nanos(std::chrono::system_clock::now());
            if (producer_) add_produced(*resource_metrics->add_scope_metrics(), now);
            metrics::ScopeMetrics* scope_metrics = nullptr;
            for (const auto& [key, instrument] : counters_) {
                const auto& [scope, name] = key;
                // The map is sorted by scope, so a scope's counters follow one another and a
                // change of name starts a new group: (a, x), (a, y), (b, x) give two groups. The
                // stored name is already repaired, so the key is repaired before comparing.
                if (!scope_metrics || scope_metrics->scope().name() != valid_utf8(scope)) {
                    scope_metrics = resource_metrics->add_scope_metrics();
                    scope_metrics->mutable_scope()->set_name(valid_utf8(scope));
                }
                auto* metric = scope_metrics->add_metrics();
                metric->set_name(valid_utf8(name));
                metric->set_description(valid_utf8(instrument.description));
                metric->set_unit(valid_utf8(instrument.unit));
                auto* sum = metric->mutable_sum();
                // Cumulative, because the count is read and not reset: each round sends the total
                // since start_, and the next round makes up for a lost one.
                sum->set_aggregation_temporality(metrics::AGGREGATION_TEMPORALITY_CUMULATIVE);
                sum->set_is_monotonic(true);
                auto* point = sum->add_data_points();
                point->set_start_time_unix_nano(unix_nanos(start_));
                point->set_time_unix_nano(now);
                point->set_as_int(signed_count(instrument.value->load(std::memory_order_relaxed)));
            }
        }
        metrics_service::ExportMetricsServiceResponse response;
        last_export_ok_ = send_export(*stub_, request, response, "metrics");
    }

    // Called with lock_ held, and so is the producer: it must not call counter or set_producer on
    // this exporter, which need the same mutex, and must not throw, since nothing on the worker's
    // thread catches it.
    void add_produced(metrics::ScopeMetrics& out, std::uint64_t now) {
        out.mutable_scope()->set_name(valid_utf8(producer_scope_));
        const std::uint64_t start = unix_nanos(start_);
        for (const MetricFamily& family : producer_()) {
            auto* metric = out.add_metrics();
            metric->set_name(valid_utf8(family.name));
            metric->set_description(valid_utf8(family.description));
            metric->set_unit(valid_utf8(family.unit));
            if (family.kind == MetricKind::Histogram) {
                auto* histogram = metric->mutable_histogram();
                histogram->set_aggregation_temporality(metrics::AGGREGATION_TEMPORALITY_CUMULATIVE);
                for (const MetricPoint& from : family.points) {
                    const auto* value = std::get_if<HistogramPoint>(&from.value);
                    // A point whose value does not suit the family's kind is left out, here and in
                    // the loop for the other kinds.
                    if (!value) continue;
                    auto* point = histogram->add_data_points();
                    fill_attributes(*point, from);
                    point->set_start_time_unix_nano(start);
                    point->set_time_unix_nano(now);
                    point->set_count(value->count);
                    point->set_sum(value->sum);
                    for (const double bound : value->bounds) point->add_explicit_bounds(bound);
                    // Bounds and counts are passed on as they come, so the producer must give one
                    // count more than bounds: bounds 1 and 5 need three counts, the last for
                    // values above 5.
                    for (const std::uint64_t count : value->counts) point->add_bucket_counts(count);
                }
                continue;
            }
            const bool counter = family.kind == MetricKind::Counter;
            metrics::Sum* sum = counter ? metric->mutable_sum() : nullptr;
            if (sum) {
                sum->set_aggregation_temporality(metrics::AGGREGATION_TEMPORALITY_CUMULATIVE);
                sum->set_is_monotonic(true);
            }
            for (const MetricPoint& from : family.points) {
                if (std::holds_alternative<HistogramPoint>(from.value)) continue;
                auto* point = sum ? sum->add_data_points() : metric->mutable_gauge()->add_data_points();
                fill_attributes(*point, from);
                // A gauge is a reading at one moment, so only a counter's total gets a start.
                if (counter) point->set_start_time_unix_nano(start);
                point->set_time_unix_nano(now);
                if (const auto* count = std::get_if<std::uint64_t>(&from.value)) {
                    point->set_as_int(signed_count(*count));
                } else {
                    point->set_as_double(std::get<double>(from.value));
                }
            }
        }
    }

    std::unique_ptr<metrics_service::MetricsService::Stub> stub_;
    const Resource resource_;
    const std::chrono::system_clock::time_point start_;
    std::mutex lock_;
    std::map<std::pair<std::string, std::string>, Instrument> counters_;  // by scope, then name
    std::string producer_scope_;
    MetricsProducer producer_;
    std::atomic<bool> last_export_ok_{true};
    PeriodicWorker worker_;  // last: stopped before the members it uses go
};

}  // namespace

std::expected<std::unique_ptr<MeterProvider::Impl>, std::string> new_metric_exporter(std::string_view endpoint,
                                                                                      Resource resource) {
    return new_exporter<MeterProvider::Impl, MetricExporter>(endpoint, std::move(resource));
}

}  // namespace vantor_logger::otlp

// The meter provider's exporter: counters read by a periodic reader and sent with OTLP/gRPC.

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

class MetricExporter final : public MeterProvider::Impl {
public:
    static constexpr std::chrono::seconds read_interval{30};

    MetricExporter(std::shared_ptr<grpc::Channel> channel, Resource resource)
        : stub_(metrics_service::MetricsService::NewStub(channel)),
          resource_(std::move(resource)),
          start_(std::chrono::system_clock::now()),
          worker_(read_interval, [this] { export_counters(); }) {}

    std::shared_ptr<std::atomic<std::uint64_t>> counter(std::string_view scope, std::string_view name,
                                                        std::string_view description, std::string_view unit) override {
        const std::lock_guard guard(lock_);
        auto [entry, added] = counters_.try_emplace({std::string(scope), std::string(name)});
        if (added) {
            entry->second.description = description;
            entry->second.unit = unit;
            entry->second.value = std::make_shared<std::atomic<std::uint64_t>>(0);
        }
        return entry->second.value;
    }

    void force_flush() override { worker_.run_and_wait(); }

    bool shutdown() override { return worker_.stop() && last_export_ok_; }

private:
    struct Instrument {
        std::string description;
        std::string unit;
        std::shared_ptr<std::atomic<std::uint64_t>> value;
    };

    void export_counters() {
        metrics_service::ExportMetricsServiceRequest request;
        {
            const std::lock_guard guard(lock_);
            if (counters_.empty()) return;
            auto* resource_metrics = request.add_resource_metrics();
            fill_resource(*resource_metrics->mutable_resource(), resource_);
            const std::uint64_t now = unix_nanos(std::chrono::system_clock::now());
            metrics::ScopeMetrics* scope_metrics = nullptr;
            for (const auto& [key, instrument] : counters_) {
                const auto& [scope, name] = key;
                if (!scope_metrics || scope_metrics->scope().name() != valid_utf8(scope)) {
                    scope_metrics = resource_metrics->add_scope_metrics();
                    scope_metrics->mutable_scope()->set_name(valid_utf8(scope));
                }
                auto* metric = scope_metrics->add_metrics();
                metric->set_name(valid_utf8(name));
                metric->set_description(valid_utf8(instrument.description));
                metric->set_unit(valid_utf8(instrument.unit));
                auto* sum = metric->mutable_sum();
                sum->set_aggregation_temporality(metrics::AGGREGATION_TEMPORALITY_CUMULATIVE);
                sum->set_is_monotonic(true);
                auto* point = sum->add_data_points();
                point->set_start_time_unix_nano(unix_nanos(start_));
                point->set_time_unix_nano(now);
                // OTLP sums are signed: a count past the largest one stays there.
                const std::uint64_t value = instrument.value->load(std::memory_order_relaxed);
                point->set_as_int(static_cast<std::int64_t>(
                    std::min<std::uint64_t>(value, std::numeric_limits<std::int64_t>::max())));
            }
        }
        metrics_service::ExportMetricsServiceResponse response;
        last_export_ok_ = send_export(*stub_, request, response, "metrics");
    }

    std::unique_ptr<metrics_service::MetricsService::Stub> stub_;
    const Resource resource_;
    const std::chrono::system_clock::time_point start_;
    std::mutex lock_;
    std::map<std::pair<std::string, std::string>, Instrument> counters_;  // by scope, then name
    std::atomic<bool> last_export_ok_{true};
    PeriodicWorker worker_;  // last: stopped before the members it uses go
};

}  // namespace

std::expected<std::unique_ptr<MeterProvider::Impl>, std::string> new_metric_exporter(std::string_view endpoint,
                                                                                      Resource resource) {
    return new_exporter<MeterProvider::Impl, MetricExporter>(endpoint, std::move(resource));
}

}  // namespace vantor_logger::otlp

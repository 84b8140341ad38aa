/*
 * Declares a server that takes both trace and metrics exports, so that a test can inspect what an
 * exporter sent. Construction starts it, endpoint() gives the address to export to, and traces()
 * and metrics() block the test until enough requests are in. Requests arrive on gRPC's threads
 * while the test reads from its own, so both lists share one lock and one condition variable.
 */
#pragma once
// A test OTLP/gRPC collector on a free loopback port that keeps every request it receives.

#include <grpcpp/server.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "opentelemetry/proto/collector/metrics/v1/metrics_service.grpc.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"

namespace logger_test {

namespace trace_service = opentelemetry::proto::collector::trace::v1;
namespace metrics_service = opentelemetry::proto::collector::metrics::v1;

class OtlpCollector final : public trace_service::TraceService::Service,
                            public metrics_service::MetricsService::Service {
public:
    OtlpCollector();
    ~OtlpCollector() override;

    std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // Waits until `count` requests of the kind have arrived, and returns them all.
    std::vector<trace_service::ExportTraceServiceRequest> traces(std::size_t count);
    // The result can hold more than `count` requests, or fewer if the wait times out.
    std::vector<metrics_service::ExportMetricsServiceRequest> metrics(std::size_t count);

    grpc::Status Export(grpc::ServerContext*, const trace_service::ExportTraceServiceRequest* request,
                        trace_service::ExportTraceServiceResponse*) override;
    grpc::Status Export(grpc::ServerContext*, const metrics_service::ExportMetricsServiceRequest* request,
                        metrics_service::ExportMetricsServiceResponse*) override;

private:
    // Both templates are defined in the source file, which is enough because only its members use
    // them.
    template <typename Request>
    grpc::Status keep(std::vector<Request>& received, const Request& request);
    template <typename Request>
    std::vector<Request> wait_for(const std::vector<Request>& received, std::size_t count);

    // Guards traces_ and metrics_.
    std::mutex lock_;
    std::condition_variable arrived_;
    std::vector<trace_service::ExportTraceServiceRequest> traces_;
    std::vector<metrics_service::ExportMetricsServiceRequest> metrics_;
    int port_ = 0;
    std::unique_ptr<grpc::Server> server_;
};

}  // namespace logger_test

/*
 * Runs a gRPC server inside the test process and stores the exports it receives. The server's
 * threads enter through Export and store a copy with keep, which wakes a test waiting in wait_for.
 */
#include "otlp_collector.hpp"

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

namespace logger_test {

OtlpCollector::OtlpCollector() {
    grpc::ServerBuilder builder;
    // Port 0 lets the system choose; the number is in port_ once BuildAndStart has returned.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    // Both bases derive from grpc::Service, so the cast is needed to say which one is registered.
    builder.RegisterService(static_cast<trace_service::TraceService::Service*>(this));
    builder.RegisterService(static_cast<metrics_service::MetricsService::Service*>(this));
    server_ = builder.BuildAndStart();
}

// Shutdown waits for running calls, which still use the lock and the lists.
OtlpCollector::~OtlpCollector() { server_->Shutdown(); }

template <typename Request>
grpc::Status OtlpCollector::keep(std::vector<Request>& received, const Request& request) {
    {
        const std::lock_guard guard(lock_);
        received.push_back(request);
    }
    arrived_.notify_all();
    return grpc::Status::OK;
}

grpc::Status OtlpCollector::Export(grpc::ServerContext*, const trace_service::ExportTraceServiceRequest* request,
                                   trace_service::ExportTraceServiceResponse*) {
    return keep(traces_, *request);
}

grpc::Status OtlpCollector::Export(grpc::ServerContext*, const metrics_service::ExportMetricsServiceRequest* request,
                                   metrics_service::ExportMetricsServiceResponse*) {
    return keep(metrics_, *request);
}

// Gives up after 20 seconds and returns what has arrived, so a caller must check the size. The
// copy is made while the lock is still held.
template <typename Request>
std::vector<Request> OtlpCollector::wait_for(const std::vector<Request>& received, std::size_t count) {
    std::unique_lock guard(lock_);
    arrived_.wait_for(guard, std::chrono::seconds(20), [&] { return received.size() >= count; });
    return received;
}

std::vector<trace_service::ExportTraceServiceRequest> OtlpCollector::traces(std::size_t count) {
    return wait_for(traces_, count);
}

std::vector<metrics_service::ExportMetricsServiceRequest> OtlpCollector::metrics(std::size_t count) {
    return wait_for(metrics_, count);
}

}  // namespace logger_test

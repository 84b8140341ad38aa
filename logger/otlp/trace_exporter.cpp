// The tracer provider's exporter: a batch span processor in front of an OTLP/gRPC trace exporter.

#include <deque>
#include <map>
#include <mutex>

#include "exporters.hpp"
#include "grpc_export.hpp"
#include "new_exporter.hpp"
#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"
#include "periodic_worker.hpp"
#include "proto_values.hpp"
#include "vantor_logger/debug_text.hpp"

namespace vantor_logger::otlp {
namespace {

namespace trace_service = opentelemetry::proto::collector::trace::v1;

// Spans enter the queue through on_end on the caller's thread and leave it in batches on the
// worker's, every 5 s or sooner when 512 are waiting. lock_ guards queue_ and stopped_ and is not
// held while sending.
class TraceExporter final : public TracerProvider::Impl {
public:
    static constexpr std::size_t max_queued = 2048;
    static constexpr std::size_t max_batch = 512;
    static constexpr std::chrono::milliseconds delay{5000};

    TraceExporter(std::shared_ptr<grpc::Channel> channel, Resource resource)
        : stub_(trace_service::TraceService::NewStub(channel)),
          resource_(std::move(resource)),
          worker_(delay, [this] { export_queued(); }) {}

    void on_end(FinishedSpan span) override {
        bool batch_full = false;
        {
            const std::lock_guard guard(lock_);
            // At 2048 waiting spans the new one is dropped, so a collector that is down costs
            // neither unbounded memory nor a wait for the caller.
            if (stopped_ || queue_.size() >= max_queued) return;
            queue_.push_back(std::move(span));
            batch_full = queue_.size() >= max_batch;
        }
        if (batch_full) worker_.wake();
    }

    void force_flush() override { worker_.run_and_wait(); }

    bool shutdown() override {
        {
            const std::lock_guard guard(lock_);
            if (stopped_) return false;
            // Set before the worker stops, so the last round faces a queue that no longer grows.
            stopped_ = true;
        }
        worker_.stop();
        // Read after the join, so it tells how the last batch sent went; it is true when none ever
        // was.
        return last_export_ok_;
    }

private:
    // Drains the queue in batches of up to 512: 1300 spans go out as 512, 512 and 276. Spans that
    // end meanwhile are taken too, as the loop goes on until the queue is empty or a send fails.
    void export_queued() {
        for (;;) {
            std::deque<FinishedSpan> batch;
            {
                const std::lock_guard guard(lock_);
                if (queue_.empty()) return;
                const std::size_t count = std::min(queue_.size(), max_batch);
                const auto batch_end = queue_.begin() + static_cast<std::ptrdiff_t>(count);
                // Moved out under the lock and sent without it; a batch whose send fails is not
                // put back.
                std::move(queue_.begin(), batch_end, std::back_inserter(batch));
                queue_.erase(queue_.begin(), batch_end);
            }
            trace_service::ExportTraceServiceRequest request;
            auto* resource_spans = request.add_resource_spans();
            fill_resource(*resource_spans->mutable_resource(), resource_);
            // The keys are views, so batch must outlive the map and stay unchanged while it is in
            // use.
            std::map<std::string_view, opentelemetry::proto::trace::v1::ScopeSpans*> by_scope;
            for (const FinishedSpan& span : batch) {
                auto& scope_spans = by_scope[span.scope];
                // Looking up a new scope leaves a null pointer in the map, which marks that its
                // group has yet to be made.
                if (!scope_spans) {
                    scope_spans = resource_spans->add_scope_spans();
                    scope_spans->mutable_scope()->set_name(valid_utf8(span.scope));
                }
                fill_span(*scope_spans->add_spans(), span);
            }
            trace_service::ExportTraceServiceResponse response;
            last_export_ok_ = send_export(*stub_, request, response, "spans");
            // The rest waits for the next round rather than for one time-out after another.
            if (!last_export_ok_) return;
        }
    }

    std::unique_ptr<trace_service::TraceService::Stub> stub_;
    const Resource resource_;
    std::mutex lock_;
    std::deque<FinishedSpan> queue_;
    bool stopped_ = false;
    std::atomic<bool> last_export_ok_{true};
    PeriodicWorker worker_;  // last: stopped before the members it uses go
};

}  // namespace

std::expected<std::unique_ptr<TracerProvider::Impl>, std::string> new_trace_exporter(std::string_view endpoint,
                                                                                      Resource resource) {
    return new_exporter<TracerProvider::Impl, TraceExporter>(endpoint, std::move(resource));
}

}  // namespace vantor_logger::otlp

#include <atomic>

#include "vantor_logger/otlp.hpp"
#include "vantor_logger/trace_context.hpp"

namespace vantor_logger {
namespace {

// Never destroyed: a provider must not be shut down by static destruction, after gRPC's own
// globals may be gone.
template <typename Provider>
std::atomic<std::shared_ptr<Provider>>& global() {
    static auto* provider = new std::atomic<std::shared_ptr<Provider>>();
    return *provider;
}

// Asked on every request: cheaper than loading the provider.
std::atomic<bool> tracer_set{false};

}  // namespace

bool traces_exported() { return tracer_set.load(std::memory_order_relaxed); }

std::shared_ptr<TracerProvider> global_tracer_provider() { return global<TracerProvider>().load(); }
std::shared_ptr<MeterProvider> global_meter_provider() { return global<MeterProvider>().load(); }

void set_global_tracer_provider(std::shared_ptr<TracerProvider> provider) {
    tracer_set.store(provider != nullptr, std::memory_order_relaxed);
    global<TracerProvider>().store(std::move(provider));
}

void set_global_meter_provider(std::shared_ptr<MeterProvider> provider) {
    global<MeterProvider>().store(std::move(provider));
}

}  // namespace vantor_logger

// The providers of the library's interface, each over the exporter that the module builds.

#include "otlp_module.hpp"

namespace vantor_logger {
namespace {

// Shared by both kinds of provider: build is a pointer to the Module member that holds the factory
// to call. A module that fails to load and an endpoint the factory turns down both come back as a
// LoggingError of kind failure, with the reason as its cause.
template <typename Provider, typename Build>
std::expected<std::shared_ptr<Provider>, LoggingError> new_provider(Build otlp::Module::*build,
                                                                   std::string_view endpoint, Resource resource,
                                                                   LoggingError::Kind failure) {
    // The first call loads the module; later ones reuse that result, including a failed one.
    const auto& module = otlp::module();
    if (!module) return std::unexpected(LoggingError(failure, module.error()));
    // The inner parentheses read the function pointer out of the module's table, the outer ones
    // call it.
    auto impl = ((*module)->*build)(endpoint, std::move(resource));
    if (!impl) return std::unexpected(LoggingError(failure, std::move(impl.error())));
    return std::make_shared<Provider>(std::move(*impl));
}

}  // namespace

// impl must not be null, since the methods and the destructor use it unchecked; new_provider
// passes one only after the factory has succeeded.
TracerProvider::TracerProvider(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Runs even if the owner has already called shutdown, so an Impl has to accept a second call.
TracerProvider::~TracerProvider() { impl_->shutdown(); }
void TracerProvider::on_end(FinishedSpan span) { impl_->on_end(std::move(span)); }
void TracerProvider::force_flush() { impl_->force_flush(); }
bool TracerProvider::shutdown() { return impl_->shutdown(); }

MeterProvider::MeterProvider(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MeterProvider::~MeterProvider() { impl_->shutdown(); }

Counter MeterProvider::counter(std::string_view scope, std::string_view name, std::string_view description,
                               std::string_view unit) {
    // The Counter is built on the shared atomic that the Impl returns, so it holds that value
    // jointly with other owners.
    return Counter(impl_->counter(scope, name, description, unit));
}

void MeterProvider::set_producer(std::string_view scope, MetricsProducer producer) {
    impl_->set_producer(scope, std::move(producer));
}

void MeterProvider::force_flush() { impl_->force_flush(); }
bool MeterProvider::shutdown() { return impl_->shutdown(); }

std::expected<std::shared_ptr<TracerProvider>, LoggingError> new_tracer_provider(std::string_view endpoint,
                                                                                 Resource resource) {
    return new_provider<TracerProvider>(&otlp::Module::new_tracer, endpoint, std::move(resource),
                                        LoggingError::Kind::SpanExporter);
}

std::expected<std::shared_ptr<MeterProvider>, LoggingError> new_meter_provider(std::string_view endpoint,
                                                                               Resource resource) {
    // Same path as for the tracer; the member pointer and the error kind are what differ.
    return new_provider<MeterProvider>(&otlp::Module::new_meter, endpoint, std::move(resource),
                                       LoggingError::Kind::MetricExporter);
}

}  // namespace vantor_logger

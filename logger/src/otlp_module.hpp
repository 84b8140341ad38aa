#pragma once
// The OTLP exporter lives in a module of its own, libvantor_otlp.so beside the program, loaded
// when the first provider is built: gRPC, protobuf and abseil are mapped only by a process that
// exports telemetry. This header is what the library and the module share.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "vantor_logger/otlp.hpp"

namespace vantor_logger {

class TracerProvider::Impl {
public:
    virtual ~Impl() = default;
    virtual void on_end(FinishedSpan span) = 0;
    virtual void force_flush() = 0;
    virtual bool shutdown() = 0;
};

class MeterProvider::Impl {
public:
    virtual ~Impl() = default;
    virtual std::shared_ptr<std::atomic<std::uint64_t>> counter(std::string_view scope, std::string_view name,
                                                                std::string_view description,
                                                                std::string_view unit) = 0;
    virtual void set_producer(std::string_view scope, MetricsProducer producer) = 0;
    virtual void force_flush() = 0;
    virtual bool shutdown() = 0;
};

namespace otlp {

// The providers' exporters; an error says why the endpoint cannot be used.
struct Module {
    std::expected<std::unique_ptr<TracerProvider::Impl>, std::string> (*new_tracer)(std::string_view endpoint,
                                                                                     Resource resource);
    std::expected<std::unique_ptr<MeterProvider::Impl>, std::string> (*new_meter)(std::string_view endpoint,
                                                                                   Resource resource);
};

inline constexpr const char* module_file_name = "libvantor_otlp.so";
// The module's one exported symbol: an extern "C" `const Module` of this name.
inline constexpr const char* module_symbol = "vantor_otlp_module";

// Loads the module in `file`; it stays loaded until the process ends.
std::expected<const Module*, std::string> load_module(const std::filesystem::path& file);

// The module beside the running program, loaded at the first call.
const std::expected<const Module*, std::string>& module();

}  // namespace otlp
}  // namespace vantor_logger

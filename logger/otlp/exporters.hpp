/*
 * Factories for the exporting side of the two providers: each takes the collector endpoint and the
 * process attributes and returns an Impl the caller owns, or an error text.
 */
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "otlp_module.hpp"

namespace vantor_logger::otlp {

std::expected<std::unique_ptr<TracerProvider::Impl>, std::string> new_trace_exporter(std::string_view endpoint,
                                                                                      Resource resource);
std::expected<std::unique_ptr<MeterProvider::Impl>, std::string> new_metric_exporter(std::string_view endpoint,
                                                                                      Resource resource);

}  // namespace vantor_logger::otlp

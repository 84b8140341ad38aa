/*
 * Declares the conversions that the exporters share: the fill functions write into a message that
 * the caller owns, and unix_nanos gives a time as nanoseconds since 1970.
 */
#pragma once
// Our records in their OTLP protocol form.

#include <chrono>

#include "opentelemetry/proto/common/v1/common.pb.h"
#include "opentelemetry/proto/resource/v1/resource.pb.h"
#include "opentelemetry/proto/trace/v1/trace.pb.h"
#include "vantor_logger/otlp.hpp"

namespace vantor_logger::otlp {

void fill_resource(opentelemetry::proto::resource::v1::Resource& out, const Resource& resource);
void fill_span(opentelemetry::proto::trace::v1::Span& out, const FinishedSpan& span);
std::uint64_t unix_nanos(std::chrono::system_clock::time_point when);

}  // namespace vantor_logger::otlp

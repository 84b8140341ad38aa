#pragma once

#include <chrono>
#include <cstdio>
#include <string_view>

#include <fmt/format.h>
#include <grpcpp/client_context.h>

namespace vantor_logger::otlp {

inline constexpr std::chrono::seconds export_timeout{10};

// Sends one export request with the time-out; a failure is reported on standard error, since
// the logging library has no other place for its own faults. True when the collector accepted it.
template <typename Stub, typename Request, typename Response>
bool send_export(Stub& stub, const Request& request, Response& response, std::string_view what) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + export_timeout);
    const grpc::Status status = stub.Export(&context, request, &response);
    if (status.ok()) return true;
    std::fputs(fmt::format("Failed to export OTLP {}: {}\n", what, status.error_message()).c_str(), stderr);
    return false;
}

}  // namespace vantor_logger::otlp

#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <grpcpp/channel.h>

namespace vantor_logger::otlp {

// A channel to the collector at `endpoint`, "http://host[:port]" in plain text or
// "https://host[:port]" over TLS with the system's roots; the port defaults to the scheme's.
// Nothing is connected yet: the channel connects when the first export is sent.
std::expected<std::shared_ptr<grpc::Channel>, std::string> channel_for(std::string_view endpoint);

}  // namespace vantor_logger::otlp

#pragma once
// The Prometheus scrape on a listener of its own, so that the metrics never show on the public
// port: GET /metrics answers the text exposition of the process's registry.

#include <expected>
#include <string_view>

#include "sentrel_client/error/auth_error.hpp"
#include "server/running_server.hpp"

namespace sentrel::server {

// Binds `address` ("host:port") in plain HTTP with one worker; Init when it cannot be bound.
std::expected<RunningServer, sentrel_client::error::AuthError> start_metrics_listener(std::string_view address);

}  // namespace sentrel::server

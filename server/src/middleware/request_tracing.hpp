#pragma once
// Every request as a server span of the trace export, named "{METHOD} {route}" and carrying the
// HTTP attributes of OpenTelemetry's conventions (method, route, status code, client address),
// never the query, a header or the body. A W3C `traceparent` of the request is its parent, and
// the store calls the request makes are its children (server/stores/instrumented_stores.cpp).

#include "http/handler.hpp"

namespace sentrel::middleware {

// Around the whole application (App::wrap_all), only while spans are exported.
http::Middleware request_tracing();

}  // namespace sentrel::middleware

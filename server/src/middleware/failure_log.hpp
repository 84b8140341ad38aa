#pragma once
// The line that every server-side failure leaves: an answer of 5xx whose cause nobody logged
// where it happened (http::FailureLogged) is logged once here, ERROR, or WARN for a 503.

#include "http/handler.hpp"

namespace sentrel::middleware {

// Around the whole application (App::wrap_all).
http::Middleware failure_log();

}  // namespace sentrel::middleware

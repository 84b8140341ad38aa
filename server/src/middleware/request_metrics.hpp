#pragma once
// The request path's metrics: every answered request by scope, method and status, and the
// logins by scheme and result. Label values come from the route table and fixed sets, never
// from the request's own texts.

#include <optional>

#include "http/handler.hpp"
#include "metrics/registry.hpp"

namespace sentrel::http {
class App;
}

namespace sentrel::middleware {

// Around the whole of `app` (App::wrap_all), once its scopes are registered. A request's scope
// label is the prefix of the scope that took it, "admin-ui" for the console's scopes, "none"
// when the fallback answered.
http::Middleware request_metrics(const http::App& app, metrics::RequestMetrics& metrics);

// First in a login scope's chain. The scheme is `fixed` for the machine logins; otherwise the
// one the request authenticated with, else the one its Authorization header names, else none.
// A 2xx is a success (for a session login only with its cookie, else the TOTP step is due), 429
// rate_limited, 5xx error, anything else refused.
http::Middleware login_metrics(std::optional<metrics::LoginScheme> fixed = std::nullopt);

}  // namespace sentrel::middleware

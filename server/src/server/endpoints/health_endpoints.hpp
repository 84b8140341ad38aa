#pragma once
// Liveness and readiness for load balancers and orchestrators.

#include <boost/asio/awaitable.hpp>

#include "http/request.hpp"
#include "http/response.hpp"

namespace sentrel::server::endpoints {

class Readiness;

struct HealthEndpoints {
    Readiness& readiness;

    // 200 {"status":"ok"} while the process serves; touches no store.
    static boost::asio::awaitable<http::Response> health(http::Request& request);
    // 200 {"status":"ready"} when both stores answer; 503 {"status":"unavailable","failing":[...]}
    // naming the stores that did not, or 503 {"status":"draining"} after SIGTERM.
    boost::asio::awaitable<http::Response> ready(http::Request& request) const;
};

}  // namespace sentrel::server::endpoints

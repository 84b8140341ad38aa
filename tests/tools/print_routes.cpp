// Prints the server's route table, one "METHOD PATH" line per method of each route, as
// build_app registers it. The reference's tests compare it with the documented operations.

#include <cstdio>
#include <memory>

#include "server/app.hpp"

namespace {

using sentrel::server::AppShared;
using sentrel::config::ServerParams;

// Registering the routes reads the configuration only; every other shared object stays empty
// (hence the members left out of the initialiser), but for the login limiter, which has no
// empty state, and the login throttle, which the login chains call through. The endpoint groups,
// middlewares and the throttle are bound to the empty ones, and nothing here runs a route.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
AppShared shared_objects(std::shared_ptr<const ServerParams> params) {
    std::shared_ptr<sentrel::session::SessionStore> no_store;
    return AppShared{.params = std::move(params),
                     .login_rate_limit = sentrel::middleware::LoginRateLimit::create(1, 1),
                     .login_throttle = std::make_shared<const sentrel::middleware::LoginThrottle>(*no_store)};
}
#pragma GCC diagnostic pop

}  // namespace

int main() {
    const auto app = sentrel::server::build_app(shared_objects(std::make_shared<const ServerParams>()));
    for (const auto& [method, path] : app->route_table()) std::printf("%s %s\n", method.c_str(), path.c_str());
    return 0;
}

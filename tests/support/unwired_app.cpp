#include "support/unwired_app.hpp"

#include "server/app.hpp"

namespace sentrel::testing {

using server::AppShared;

// Registering the routes reads the configuration only; every other shared object stays empty
// (hence the members left out of the initialiser), but for the peer rate limit, which has no
// empty state, the account throttle, which the login chains call through, and the pools, which
// the endpoint groups are bound to. The endpoint groups,
// middlewares and the throttle are bound to the empty ones.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
std::shared_ptr<const http::App> unwired_app(runtime::ProcessPools& pools) {
    std::shared_ptr<session::SessionStore> no_store;
    return server::build_app(
        AppShared{.params = std::make_shared<const config::ServerParams>(),
                  .pools = &pools,
                  .peer_rate_limit = middleware::LoginRateLimit::create(1, 1),
                  .account_throttle = std::make_shared<const middleware::AccountThrottle>(*no_store)});
}
#pragma GCC diagnostic pop

}  // namespace sentrel::testing

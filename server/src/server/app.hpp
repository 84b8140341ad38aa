#pragma once
// The HTTP application every worker runs: its endpoint groups bound to the shared objects, the
// scopes in their fixed matching order, the fallback and the admin UI.

#include <chrono>
#include <memory>

#include "config/server_params.hpp"
#include "http/router.hpp"
#include "middleware/peer_rate_limit.hpp"
#include "middleware/account_throttle.hpp"

namespace sentrel::base {
class IpNetworks;
}
namespace sentrel::database {
class Database;
}
namespace sentrel::middleware::jwt {
class JwksManager;
}
namespace sentrel::session {
class SessionStore;
struct JwtTokenConfig;
struct JwksData;
}  // namespace sentrel::session
namespace sentrel::server::endpoints {
class Readiness;
}
namespace sentrel::runtime {
class ProcessPools;
}

namespace sentrel::server {

// What the per-worker factory holds: one reference to each shared, read-only object. Each
// store or key set joins here as one member, and build_app hands it to the endpoint groups and
// middlewares that use it; each application keeps a copy for as long as it lives.
struct AppShared {
    std::shared_ptr<const config::ServerParams> params;
    std::shared_ptr<database::Database> database;
    // The process's thread pools (password hashing, key-set downloads), never null; the program
    // owns them and they outlive every application.
    runtime::ProcessPools* pools = nullptr;
    std::shared_ptr<session::SessionStore> session_store;
    // The identity-provider key cache, held by the bearer-token step of "/login" only.
    std::shared_ptr<middleware::jwt::JwksManager> jwks_manager;
    // What key-set downloads may reach beyond public addresses, also for the writes that name them.
    std::shared_ptr<const base::IpNetworks> key_set_networks;
    std::shared_ptr<const session::JwtTokenConfig> session_token;
    std::shared_ptr<const session::JwksData> session_jwks;
    // Both empty unless certificate token keys are configured.
    std::shared_ptr<const session::JwtTokenConfig> certificate_token;
    std::shared_ptr<const session::JwksData> certificate_jwks;
    // One limiter for the process: the login rate holds per peer whichever worker serves it.
    middleware::LoginRateLimit peer_rate_limit;
    // One account throttle for the process, over the session store.
    std::shared_ptr<const middleware::AccountThrottle> account_throttle;
    // What the store operations of one login share (middleware::LoginBudget).
    std::chrono::steady_clock::duration login_budget = std::chrono::seconds(20);
    // What "/public/ready" asks.
    std::shared_ptr<endpoints::Readiness> readiness;
    // Requests and logins are counted only when the metrics have a listener.
    bool count_requests = false;
};

// Never fails.
std::shared_ptr<const http::App> build_app(const AppShared& shared);

}  // namespace sentrel::server

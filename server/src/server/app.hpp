#pragma once
// The HTTP application every worker runs: its application data, the scopes in their fixed
// matching order, the fallback and the admin UI.

#include <memory>

#include "http/router.hpp"
#include "server/parameters/server_params.hpp"

namespace sentrel::server {

// What the per-worker factory holds: one reference to each shared, read-only object. Each
// store or key set joins here as one member and, when handlers read it, as one application
// data entry in build_app.
struct AppShared {
    std::shared_ptr<const parameters::ServerParams> params;
};

// Never fails.
std::shared_ptr<const http::App> build_app(const AppShared& shared);

// The configuration, as every application holds it; handlers decide on TLS-dependent
// behaviour (the Secure cookie flag) by its `tls_params`.
const parameters::ServerParams& server_params(const http::Request& request);

}  // namespace sentrel::server

#pragma once
// The shared objects that every worker's application holds as its data, as handlers read them.
// The application registers exactly these types (build_app), so each accessor finds its entry.

#include <memory>
#include <optional>

#include "config/server_params.hpp"
#include "http/request.hpp"

namespace sentrel::base {
class IpNetworks;
}
namespace sentrel::database {
class Database;
}
namespace sentrel::session {
class SessionStore;
struct JwtTokenConfig;
struct JwksData;
}  // namespace sentrel::session

namespace sentrel::server::endpoints {

// The certificate token's entries, empty unless certificate token keys are configured.
using OptionalCertificateToken = std::optional<std::shared_ptr<const session::JwtTokenConfig>>;
using OptionalCertificateJwks = std::optional<std::shared_ptr<const session::JwksData>>;

// The configuration, as every application holds it.
const config::ServerParams& server_params(const http::Request& request);

database::Database& database_of(const http::Request& request);
session::SessionStore& session_store_of(const http::Request& request);
const session::JwtTokenConfig& session_token_of(const http::Request& request);
const session::JwksData& session_jwks_of(const http::Request& request);
// Null unless certificate token keys are configured.
const session::JwtTokenConfig* certificate_token_of(const http::Request& request);
const session::JwksData* certificate_jwks_of(const http::Request& request);
// What key-set downloads may reach beyond public addresses (key_set_allowed_networks).
const base::IpNetworks& key_set_networks_of(const http::Request& request);

}  // namespace sentrel::server::endpoints

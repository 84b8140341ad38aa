/*
 * Fetches shared objects from the request's data by their type and hands them out without passing
 * on ownership, so a result must not outlive the shared pointer behind it. The type asked for,
 * const included, has to match the one the entry was stored under, and the entry must be present.
 */
#include "server/endpoints/app_data.hpp"

#include "base/ip_networks.hpp"

namespace sentrel::server::endpoints {

// The first dereference yields the stored shared pointer, the second its object.
const config::ServerParams& server_params(const http::Request& request) {
    return **request.data<std::shared_ptr<const config::ServerParams>>();
}

database::Database& database_of(const http::Request& request) { return **request.data<std::shared_ptr<database::Database>>(); }

session::SessionStore& session_store_of(const http::Request& request) {
    return **request.data<std::shared_ptr<session::SessionStore>>();
}

const session::JwtTokenConfig& session_token_of(const http::Request& request) {
    return **request.data<std::shared_ptr<const session::JwtTokenConfig>>();
}

const session::JwksData& session_jwks_of(const http::Request& request) {
    return **request.data<std::shared_ptr<const session::JwksData>>();
}

// Null when the optional is empty, so callers test the result; the entry itself must still be
// there.
const session::JwtTokenConfig* certificate_token_of(const http::Request& request) {
    const auto& entry = *request.data<OptionalCertificateToken>();
    return entry ? entry->get() : nullptr;
}

const session::JwksData* certificate_jwks_of(const http::Request& request) {
    const auto& entry = *request.data<OptionalCertificateJwks>();
    return entry ? entry->get() : nullptr;
}

const base::IpNetworks& key_set_networks_of(const http::Request& request) {
    return **request.data<std::shared_ptr<const base::IpNetworks>>();
}

}  // namespace sentrel::server::endpoints

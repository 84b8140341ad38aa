#pragma once
// Turns an authenticated session into an administrator: the administrator whose identity under
// the session's scheme equals the session's subject becomes the request's Admin. Only sessions
// of the administration realm count, since administrator credentials live there.

#include <expected>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "database/admin_store.hpp"
#include "http/chain_link.hpp"
#include "sentrel_client/error/auth_error.hpp"
#include "sentrel_client/models/client_claims.hpp"

namespace sentrel::middleware {

// The administrator the session claims identify, or nothing when they name none (also for every
// session outside the administration realm, and for an identity that several records hold
// unless one of them has the subject as its id). Claims without scheme or subject and store
// failures are errors. Logs nothing: the session service shares it, and its handlers stay quiet.
boost::asio::awaitable<std::expected<std::optional<sentrel_client::models::Admin>, sentrel_client::error::AuthError>> find_session_admin(
    database::AdminStore& admin_store, const sentrel_client::models::ClientClaims& claims);

http::ChainLink admin_auth(database::AdminStore& admin_store);

}  // namespace sentrel::middleware

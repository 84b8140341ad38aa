/*
 * Resolves the claims of a validated session to an administrator record and attaches that record
 * to the request. find_session_admin does the lookup and tells three results apart: an error, no
 * administrator, or the record. The middleware turns the first two into error answers and calls
 * the next handler only for the third. An earlier link must have put ClientClaims into the
 * extensions, otherwise the request ends with a session error.
 */
#include "middleware/admin_auth.hpp"

#include <algorithm>
#include <vector>

#include "middleware/scheme_name.hpp"
#include "sentrel_client/error/expected_macros.hpp"
#include "sentrel_client/models/client_claims.hpp"
#include "sentrel_client/models/realm.hpp"
#include "vantor_logger/logger.hpp"

namespace sentrel::middleware {
using sentrel_client::models::Admin;

namespace {

namespace log = vantor_logger;
constexpr std::string_view LOG_TARGET = "sentrel::middleware::admin_auth";

using sentrel_client::error::AuthError;
using sentrel_client::models::ClientClaims;

// One text for an unknown identity, an ambiguous one and a session of another realm, so the answer
// does not tell them apart.
constexpr std::string_view no_admin_found = "No admin found for the given auth scheme and value";

// Kept as Unexpected rather than Session, so a store that fails is not reported as a bad session.
AuthError lookup_failure(const database::AuthDbError& error) {
    return AuthError::Unexpected("Failed to query admin by auth scheme and value: " + error.message());
}

// The one record holding the identity. A store written before identities were kept unique may
// hold several: then only the record named like the session's subject is meant, never whichever
// row the store happens to return first.
std::vector<Admin>::iterator sole_holder(std::vector<Admin>& holders, std::string_view subject) {
    // With no holder begin() equals end(), so the caller's single test against end() covers both
    // an empty result and an ambiguous one. For holders "ann" and "bob", the subject "bob" picks
    // the second and "eve" gives end().
    if (holders.size() <= 1) return holders.begin();
    return std::ranges::find(holders, subject, &Admin::id);
}

boost::asio::awaitable<http::Response> authenticate(http::Request& request, database::AdminStore& admin_store,
                                                    const http::Handler& next) {
    const ClientClaims* claims = request.extensions.get<ClientClaims>();
    if (!claims) {
        co_return http::Response::from_error(
            AuthError::Session("No client claims found in request extensions for AdminAuth middleware"));
    }
    // The result is nested: the outer level is empty when the lookup failed, the inner one when it
    // worked but named no administrator. The two tests below must keep that order.
    auto admin = co_await find_session_admin(admin_store, *claims);
    if (!admin) co_return http::Response::from_error(admin.error());
    if (!*admin) co_return http::Response::from_error(AuthError::Session(std::string(no_admin_found)));
    // Scheme and subject can be dereferenced because find_session_admin returns a record only
    // after checking both. The line must come before the insert, which moves the record away.
    log::debug(LOG_TARGET, "call", {},
               "Admin Auth: Retrieved admin '{}' from database for auth scheme '{}' and value '{}'", (*admin)->id,
               auth_scheme_name(*claims->private_claims.auth_scheme), *claims->registered.sub);
    request.extensions.insert(std::move(**admin));
    co_return co_await next(request);
}

}  // namespace

boost::asio::awaitable<std::expected<std::optional<Admin>, AuthError>> find_session_admin(database::AdminStore& admin_store,
                                                                                         const ClientClaims& claims) {
    const auto& scheme = claims.private_claims.auth_scheme;
    const auto& subject = claims.registered.sub;
    // Missing claims are tested before the realm, so a session of another realm that lacks a
    // scheme or subject gives an error, not an empty result.
    if (!scheme) co_return std::unexpected(AuthError::Session("No auth scheme found in token claims"));
    if (!subject) co_return std::unexpected(AuthError::Session("No subject (username) found in token claims"));
    // A user of another realm may carry the name of an administrator; only the administration
    // realm's credentials identify administrators.
    if (claims.private_claims.realm_id != sentrel_client::models::admin_realm_id) co_return std::nullopt;

    CO_ASSIGN_OR_RETURN(auto admins, co_await admin_store.find_admins_by_auth_scheme(*scheme, *subject),
                        lookup_failure);
    // The iterator points into admins, so the vector must not change until the record has been
    // moved out.
    auto admin = sole_holder(admins, *subject);
    if (admin == admins.end()) co_return std::nullopt;
    co_return std::move(*admin);
}

http::ChainLink admin_auth(database::AdminStore& admin_store) {
    // Holds the store by reference, so the store must outlive the link. The lambda only returns
    // authenticate's awaitable and keeps nothing of its own across a suspension.
    auto check = [&admin_store](http::Request& request, const http::Handler& next) {
        log::trace(LOG_TARGET, "call", {}, "Admin Auth: processing incoming request for authentication");
        return authenticate(request, admin_store, next);
    };
    return {"admin_auth", std::move(check), http::extension_types<ClientClaims>(), http::extension_types<Admin>()};
}

}  // namespace sentrel::middleware

/*
 * Loads the realm stored under the admin id for a request and inserts it into the request's
 * extensions, where later handlers can read it. The step yields a response when the lookup fails
 * or finds no realm, and none once the realm is attached.
 */
#include "middleware/inject_admin_realm.hpp"

#include "middleware/realm_lookup.hpp"
#include "vantor_logger/logger.hpp"

namespace sentrel::middleware {
namespace {

namespace log = vantor_logger;
constexpr std::string_view LOG_TARGET = "sentrel::middleware::inject_admin_realm";

// Attaches realm "_", which must exist.
boost::asio::awaitable<std::optional<http::Response>> process_realm_from_request(http::Request& request,
                                                                                 database::RealmStore& realm_store) {
    auto realm = co_await load_realm(LOG_TARGET, request, realm_store, sentrel_client::models::admin_realm_id);
    if (!realm) co_return std::move(realm.error());
    // The outer layer holds a ready response for a failed lookup, the inner one is empty when the
    // realm does not exist.
    if (!*realm) {
        log::debug(LOG_TARGET, "process_realm_from_request", {},
                   "Authenticate: the admin realm is not found; cannot authenticate");
        co_return http::Response::text(401, "Admin realm not found");
    }
    request.extensions.insert(std::move(**realm));
    co_return std::nullopt;
}

}  // namespace

http::ChainLink inject_admin_realm(database::RealmStore& realm_store) {
    // Realm is declared here because the step inserts that type.
    return {"inject_admin_realm", realm_middleware(realm_store, process_realm_from_request), {},
            http::extension_types<sentrel_client::models::Realm>()};
}

}  // namespace sentrel::middleware

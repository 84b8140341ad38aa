/*
 * Reads the realm id from the query string, loads that realm and attaches it to the request. An
 * empty result lets the request go on, with or without a realm; a response in the result ends it.
 */
#include "middleware/extract_realm.hpp"

#include "middleware/realm_lookup.hpp"
#include "vantor_logger/logger.hpp"

namespace sentrel::middleware {
namespace {

namespace log = vantor_logger;
constexpr std::string_view LOG_TARGET = "sentrel::middleware::extract_realm";

// Attaches the named realm, if any (a request naming none goes on without one).
boost::asio::awaitable<std::optional<http::Response>> process_realm_from_request(http::Request& request,
                                                                                 database::RealmStore& realm_store) {
    const auto realm_id = realm_id_from_query(request.query);
    // Only an absent pair skips the lookup. "realm=" gives an empty id, which is looked up like
    // any other.
    if (!realm_id) co_return std::nullopt;
    log::debug(LOG_TARGET, "process_realm_from_request", {}, "Extracted realm from query parameter: {}", *realm_id);
    // The error side already holds the finished answer, so it is returned as it is; an empty value
    // means that the store has no such realm.
    auto realm = co_await load_realm(LOG_TARGET, request, realm_store, *realm_id);
    if (!realm) co_return std::move(realm.error());
    if (!*realm) {
        log::debug(LOG_TARGET, "process_realm_from_request", {},
                   "Authenticate: Realm '{}' not found; cannot authenticate", *realm_id);
        co_return http::Response::text(401, "Invalid authentication realm");
    }
    request.extensions.insert(std::move(**realm));
    co_return std::nullopt;
}

}  // namespace

std::optional<std::string_view> realm_id_from_query(std::string_view query) {
    while (!query.empty()) {
        const auto end = query.find('&');
        const std::string_view piece = query.substr(0, end);
        const auto equals = piece.find('=');
        // The key must match exactly and the first match wins: "xrealm=a&realm=b&realm=c" gives
        // "b". A bare "realm" without '=' is passed over.
        if (equals != std::string_view::npos && piece.substr(0, equals) == "realm") return piece.substr(equals + 1);
        if (end == std::string_view::npos) break;
        // Drops the piece and its '&'. After a trailing '&' the query is empty, which ends the
        // loop.
        query.remove_prefix(end + 1);
    }
    return std::nullopt;
}

http::ChainLink extract_realm(database::RealmStore& realm_store) {
    return {"extract_realm", realm_middleware(realm_store, process_realm_from_request), {},
            http::extension_types<sentrel_client::models::Realm>()};
}

}  // namespace sentrel::middleware

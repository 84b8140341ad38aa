#pragma once
// The store step shared by the two realm middlewares.

#include <expected>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "database/realm_store.hpp"
#include "http/handler.hpp"

namespace sentrel::middleware {

// The realm with that id, or nothing when there is none, read within the request's login budget
// when it has one. A store failure is logged under `log_target` and becomes a 500 that never shows
// the store's message: in a login (a request with a login budget) "the credential store failed",
// elsewhere the plain text error.
boost::asio::awaitable<std::expected<std::optional<sentrel_client::models::Realm>, http::Response>> load_realm(
    std::string_view log_target, http::Request& request, database::RealmStore& realm_store, std::string_view realm_id);

// A realm middleware's own step: nothing when the request may go on, else the refusal.
using RealmStep = boost::asio::awaitable<std::optional<http::Response>> (*)(http::Request&, database::RealmStore&);

// Runs `step` and, unless it refuses, the rest of the chain.
http::Middleware realm_middleware(database::RealmStore& realm_store, RealmStep step);

}  // namespace sentrel::middleware

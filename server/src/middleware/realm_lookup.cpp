/*
 * Reads a realm from the store for the realm middlewares and turns a store failure into a ready
 * 500 answer. A middleware built by realm_middleware awaits its step first and calls the rest of
 * the chain only when that step returns no answer. The store is held by reference and must outlive
 * the middleware.
 */
#include "middleware/realm_lookup.hpp"

#include "middleware/login_budget.hpp"
#include "middleware/login_store_failure.hpp"
#include "vantor_logger/logger.hpp"

namespace sentrel::middleware {
using sentrel_client::models::Realm;

namespace log = vantor_logger;

boost::asio::awaitable<std::expected<std::optional<Realm>, http::Response>> load_realm(
    std::string_view log_target, http::Request& request, database::RealmStore& realm_store, std::string_view realm_id) {
    auto realm = co_await within_login_budget(request, realm_store.get_realm(realm_id));
    if (!realm) {
        log::debug(log_target, "process_realm_from_request", {}, "Authenticate: Error retrieving realm: {}",
                   realm.error().message());
        // In a login or password change the answer names the failed store, as its other store
        // failures do; the name is not known yet.
        if (request.extensions.get<LoginBudget>()) {
            co_return std::unexpected(http::Response::from_error(
                login_store_failed(request, FailedStore::credential, "", realm.error().message())));
        }
        co_return std::unexpected(http::Response::text(500, "Authentication service error"));
    }
    // The inner optional is passed on as it is: an empty one means there is no such realm, which
    // is no error here and is left to the caller to judge.
    co_return std::move(*realm);
}

http::Middleware realm_middleware(database::RealmStore& realm_store, RealmStep step) {
    return [&realm_store, step](http::Request& request, const http::Handler& next) -> boost::asio::awaitable<http::Response> {
        if (auto refused = co_await step(request, realm_store)) co_return std::move(*refused);
        co_return co_await next(request);
    };
}

}  // namespace sentrel::middleware

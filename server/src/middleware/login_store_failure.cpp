/*
 * Turns a store failure during a login into one ERROR line that carries the cause and an error for
 * the caller that carries only a fixed text naming the store.
 */
#include "middleware/login_store_failure.hpp"

#include <string>

#include "sentrel_client/models/realm.hpp"
#include "vantor_logger/logger.hpp"

namespace sentrel::middleware {
namespace {

namespace log = vantor_logger;
constexpr std::string_view LOG_TARGET = "sentrel::middleware::login_store_failure";

}  // namespace

sentrel_client::error::AuthError login_store_failed(http::Request& request, FailedStore store,
                                                    std::string_view username, std::string_view cause) {
    const std::string_view answer =
        store == FailedStore::credential ? "the credential store failed" : "the session store failed";
    // The realm can be absent here, as when reading the realm is itself what failed (load_realm in
    // realm_lookup.cpp); the event then shows an empty realm id.
    const auto* realm = request.extensions.get<sentrel_client::models::Realm>();
    log::error(LOG_TARGET, "call",
               {{"event", "auth.login.error"}, {"realm", realm ? std::string_view(realm->id) : std::string_view()},
                {"username", username}, {"reason", cause}, {"peer", request.peer_ip}},
               "login not checked: {}: {}", answer, cause);
    request.extensions.insert(http::FailureLogged{});
    return sentrel_client::error::AuthError::Generic(std::string(answer));
}

}  // namespace sentrel::middleware

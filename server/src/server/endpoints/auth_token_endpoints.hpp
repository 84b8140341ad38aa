#pragma once
// Token self-service, the routes of "/auth/token": the holder of a live app token (checked by
// the app-token middleware) looks at it, extends it or ends it.

#include <cstdint>

#include "http/request.hpp"
#include "http/response.hpp"
#include "server/endpoints/handler_support.hpp"

namespace sentrel::database {
class AppTokenStore;
}

namespace sentrel::server::endpoints {

struct AppTokenEndpoints {
    database::AppTokenStore& app_token_store;
    // The longest life of app tokens (app_token_max_ttl_secs; 0: none).
    std::uint64_t app_token_max_ttl_secs;

    // GET /auth/token/lookup-self: {"data": {...}} about the presented token.
    Answer<http::Response> lookup_self(http::Request& request) const;
    // POST /auth/token/renew-self: one more lease from now for a renewable token, never past the
    // end of its longest life.
    Answer<http::Response> renew_self(http::Request& request) const;
    // POST /auth/token/revoke-self: 204; the token is deleted.
    Answer<http::Response> revoke_self(http::Request& request) const;
};

}  // namespace sentrel::server::endpoints

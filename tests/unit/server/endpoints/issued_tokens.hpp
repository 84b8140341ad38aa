#pragma once
// App tokens issued as a login issues them, by an AppRole that the store holds: a token whose
// role is gone is not live.

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "database/database.hpp"
#include "server/endpoints/app_tokens.hpp"
#include "support/run_coroutine.hpp"

namespace sentrel::testing {

inline boost::asio::awaitable<server::endpoints::IssuedAppToken> issue_by_role(
    database::Database& store, std::string entity, std::vector<std::string> policies, std::int64_t ttl,
    bool renewable, std::uint64_t max_ttl_secs = 0) {
    database::AppRole role;
    role.name = "ci";
    role.role_id = "ci-id";
    take(co_await store.create_approle(role));
    server::endpoints::IssuingRole issuer{database::approle_role_kind, "ci"};
    co_return take(co_await server::endpoints::issue_app_token(store, std::move(issuer), std::move(entity),
                                                               std::move(policies), ttl, renewable, max_ttl_secs));
}

}  // namespace sentrel::testing

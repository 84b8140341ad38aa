// A password change whose check ran against a hash that an administrator has since replaced, or
// a credential it has since removed: the change is refused as a wrong password and writes nothing.

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "database/passwords.hpp"
#include "middleware/account_throttle.hpp"
#include "middleware/username_password.hpp"
#include "sentrel_client/models/auth_scheme.hpp"
#include "server/endpoints/password_change.hpp"
#include "unit/database/store_fixture.hpp"
#include "unit/server/endpoints/handler_fixture.hpp"
#include "support/process_pools_environment.hpp"

namespace sentrel {
namespace {

namespace asio = boost::asio;
using sentrel_client::models::UserPass;
using testing::take;

sentrel_client::models::Realm shop() {
    auto realm = testing::realm_named("shop");
    realm.auth_params.username_password_params.emplace();
    return realm;
}

using Change = server::endpoints::PasswordChangeEndpoint;

class PasswordChangeAfterTheCheck : public testing::HandlerTest {
protected:
    Change change() const {
        if (!throttle) throttle.emplace(sessions());
        return {database(), database(), sessions(), *throttle, testing::pools().cpu, 8};
    }

    mutable std::optional<middleware::AccountThrottle> throttle;

    // POST /login/password of carol, as the chain leaves it once it checked `checked`.
    http::Request change_request(const UserPass& checked) const {
        http::Request request = this->request({}, R"({"new_password": {"plaintext": "carol's own"}})");
        request.extensions.insert(shop());
        request.extensions.insert(sentrel_client::models::AuthenticatedClientScheme{"carol"});
        request.extensions.insert(middleware::CheckedCredential{checked});
        return request;
    }
};

TEST_F(PasswordChangeAfterTheCheck, AReplacedOrRemovedCredentialIsRefusedAsAWrongPassword) {
    with_app([&](database::Database& store) -> asio::awaitable<void> {
        take(co_await store.create_realm(shop()));
        const UserPass checked = testing::credential("shop", "carol", take(co_await database::hash_password_with_argon2(testing::pools().cpu, "first")));
        take(co_await store.create_userpass(checked));

        // The administrator's new password lands between the check and the write.
        UserPass replaced = checked;
        replaced.password_hash = take(co_await database::hash_password_with_argon2(testing::pools().cpu, "administrator's"));
        take(co_await store.update_userpass(replaced));
        auto request = change_request(checked);
        const http::Response refused = co_await serve(change(), &Change::change_password, request);
        EXPECT_EQ(refused.status, 401U);
        EXPECT_EQ(refused.body, "Authentication service error");
        EXPECT_EQ(take(co_await store.get_userpass_with_password("shop", "carol"))->password_hash, replaced.password_hash);

        take(co_await store.delete_userpass("shop", "carol"));
        auto late = change_request(replaced);
        EXPECT_EQ((co_await serve(change(), &Change::change_password, late)).status, 401U);
        EXPECT_FALSE(take(co_await store.get_userpass("shop", "carol")).has_value());
    });
}

}  // namespace
}  // namespace sentrel

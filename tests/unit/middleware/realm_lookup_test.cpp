// A credential store that fails while a realm is read: a 500 that never carries the store's text,
// which in a login names the failed store as the login's other store failures do.

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "http/request.hpp"
#include "middleware/login_budget.hpp"
#include "middleware/realm_lookup.hpp"
#include "support/run_coroutine.hpp"
#include "support/stub_stores.hpp"

namespace sentrel::middleware {
namespace {

using namespace std::chrono_literals;

constexpr const char* store_text = "DB query error: connection to 10.0.0.5:5432 as sentrel timed out";

class FailingRealmStore final : public testing::StubDatabase {
public:
    database::DbTask<std::optional<database::Realm>> get_realm(std::string_view) override {
        co_return std::unexpected(database::AuthDbError::Query(store_text));
    }
};

TEST(RealmLookup, AFailedReadIsAServerErrorThatNamesTheStoreInALogin) {
    const struct {
        bool login;
        const char* answer;
    } cases[] = {{true, "the credential store failed"}, {false, "Authentication service error"}};
    for (const auto& expected : cases) {
        FailingRealmStore store;
        http::Request request;
        if (expected.login) request.extensions.insert(LoginBudget(4s));
        const auto realm = testing::run_coroutine(load_realm("test", request, store, "shop"));
        ASSERT_FALSE(realm) << expected.answer;
        EXPECT_EQ(realm.error().status, 500u) << expected.answer;
        const std::string body(realm.error().payload());
        EXPECT_NE(body.find(expected.answer), std::string::npos) << body;
        EXPECT_EQ(body.find("10.0.0.5"), std::string::npos) << body;
    }
}

}  // namespace
}  // namespace sentrel::middleware

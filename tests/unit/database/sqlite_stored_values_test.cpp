// The SQLite credential store's own rules: what its text columns and its realm id check make of
// values written past the store. What every SQL store shares is in the contract suite
// (tests/contract/stores).

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "unit/database/store_fixture.hpp"

namespace sentrel::database {
namespace {

namespace asio = boost::asio;
using testing::failure_text;
using testing::realm_named;
using testing::take;

class Realms : public testing::StoreTest {};
class K8sRoles : public testing::StoreTest {};

// SQLite keeps the parameters as text, which need not be JSON.
TEST_F(Realms, UnparsableStoredParametersFailTheRead) {
    with_store([](Database& store) -> asio::awaitable<void> { take(co_await store.create_realm(realm_named("r"))); });
    ASSERT_TRUE(file_.connect()->execute("UPDATE realm SET auth_params = '[1' WHERE id = 'r'"));
    with_store([](Database& store) -> asio::awaitable<void> {
        const auto text = failure_text(co_await store.get_realm("r"));
        EXPECT_EQ(text.rfind("unexpected DB error: Failed to deserialize auth_params: ", 0), 0u) << text;
        EXPECT_EQ(failure_text(co_await store.list_realms()), text);
    });
}

// The check holds for rows that reach the table past the store's binding too; GLOB alone would
// stop at the NUL byte and pass "a".
TEST_F(Realms, TheIdCheckSeesPastANulByte) {
    with_store([](Database&) -> asio::awaitable<void> { co_return; });
    auto db = file_.connect();
    const auto insert = [&](std::string_view id_bytes) {
        return db->execute(fmt::format("INSERT INTO realm (id, auth_params, cookie_max_age_seconds, "
                                       "max_stale_age_seconds) VALUES (CAST(x'{}' AS TEXT), '{{}}', 1, 1)",
                                       id_bytes));
    };
    EXPECT_TRUE(insert("6162"));
    auto refused = insert("610062");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("CHECK constraint failed"), std::string::npos) << refused.error().message;
}

// Written by hand (a TEXT column turns numbers into text, but keeps a BLOB): an audience list
// that is no text reads as "[]".
TEST_F(K8sRoles, AnAudienceListThatIsNoTextReadsAsEmpty) {
    with_store([](Database& store) -> asio::awaitable<void> {
        K8sRole ci;
        ci.name = "ci";
        ci.jwks_url = "https://k8s.example/jwks";
        ci.bound_sa_names = R"(["builder"])";
        ci.bound_sa_namespaces = R"(["ci"])";
        ci.bound_audiences = R"(["sentrel"])";
        take(co_await store.create_k8s_role(ci));
    });
    ASSERT_TRUE(file_.connect()->execute("UPDATE k8s_roles SET bound_audiences = X'00'"));
    with_store([](Database& store) -> asio::awaitable<void> {
        EXPECT_EQ(take(co_await store.get_k8s_role("ci"))->bound_audiences, "[]");
    });
}

}  // namespace
}  // namespace sentrel::database

// Realms and username/password credentials of the SQLite store.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "database/passwords.hpp"
#include "unit/database/refused_texts.hpp"
#include "unit/database/store_fixture.hpp"

namespace sentrel::database {
namespace {

namespace asio = boost::asio;
using sentrel_client::params::IdpParams;
using sentrel_client::params::JwtParams;
using sentrel_client::params::TotpRealmParams;
using testing::credential;
using testing::failure_text;
using testing::realm_named;
using testing::strings;
using testing::take;

class Realms : public testing::StoreTest {};
class Credentials : public testing::StoreTest {};

Realm realm_with_providers() {
    Realm realm = realm_named("b");
    realm.auth_params.jwt_params = JwtParams{
        .idp_params = {IdpParams{.jwt_issuer_uri = "https://idp", .jwks_uri = "https://idp/jwks", .jwt_audience = "api"}},
        .smallest_refresh_interval_seconds = 30};
    realm.auth_params.totp_params = TotpRealmParams{.algorithm = "SHA256", .step = 60};
    return realm;
}

UserPass carol_with_claims() {
    UserPass carol = credential("r", "carol", "$argon2id$carol");
    carol.change_password = true;
    carol.roles = {"reader", "writer"};
    carol.extra_claims = sentrel_client::models::ExtraClaims{{"team", "blue"}, {"level", 3}};
    return carol;
}

std::vector<std::string> ids(const std::vector<Realm>& realms) {
    std::vector<std::string> result;
    for (const auto& realm : realms) result.push_back(realm.id);
    return result;
}

std::vector<std::string> names(const std::vector<UserPass>& credentials) {
    std::vector<std::string> result;
    for (const auto& c : credentials) result.push_back(c.realm + "/" + c.username);
    return result;
}

TEST_F(Realms, RoundTripUpdateListAndConflict) {
    with_store([](Database& store) -> asio::awaitable<void> {
        Realm realm = realm_with_providers();
        take(co_await store.create_realm(realm));
        EXPECT_EQ(take(co_await store.get_realm("b")), realm);
        EXPECT_EQ(failure_text(co_await store.create_realm(realm_named("b"))), "realm 'b' already exists");
        EXPECT_EQ(take(co_await store.get_realm("b")), realm);

        realm.session_max_age_seconds = 7;
        realm.certificate_max_age_seconds = 9;
        realm.auth_params.totp_params.reset();
        take(co_await store.update_realm(realm));
        EXPECT_EQ(take(co_await store.get_realm("b")), realm);

        take(co_await store.create_realm(realm_named("B")));
        EXPECT_EQ(ids(take(co_await store.list_realms())), strings("B", "_", "b"));

        // Unknown keys: nothing found, nothing changed, no error.
        EXPECT_FALSE(take(co_await store.get_realm("nope")).has_value());
        take(co_await store.update_realm(realm_named("nope")));
        take(co_await store.delete_realm("nope"));
        EXPECT_FALSE(take(co_await store.get_realm("nope")).has_value());
    });
}

TEST_F(Realms, UnparsableStoredParametersFailTheRead) {
    with_store([](Database& store) -> asio::awaitable<void> { take(co_await store.create_realm(realm_named("r"))); });
    ASSERT_TRUE(file_.connect()->execute("UPDATE realm SET auth_params = '[1' WHERE id = 'r'"));
    with_store([](Database& store) -> asio::awaitable<void> {
        const auto text = failure_text(co_await store.get_realm("r"));
        EXPECT_EQ(text.rfind("unexpected DB error: Failed to deserialize auth_params: ", 0), 0u) << text;
        EXPECT_EQ(failure_text(co_await store.list_realms()), text);
    });
}

TEST_F(Realms, DeletingARealmTakesItsCredentialsAndAdministratorLinks) {
    with_store([](Database& store) -> asio::awaitable<void> {
        take(co_await store.create_realm(realm_named("r")));
        take(co_await store.create_userpass(credential("r", "alice")));
        Admin admin;
        admin.id = "ops";
        admin.realms = strings("r", "_");
        take(co_await store.create_admin(admin));

        take(co_await store.delete_realm("r"));
        EXPECT_TRUE(take(co_await store.list_userpass_by_realm("r")).empty());
        EXPECT_EQ(failure_text(co_await store.validate_userpass("r", "alice", "x")), "Invalid credentials");
        EXPECT_EQ(take(co_await store.get_admin("ops"))->realms, strings("_"));
    });
}

TEST_F(Credentials, CreateConflictsAndForeignKeys) {
    with_store([](Database& store) -> asio::awaitable<void> {
        take(co_await store.create_realm(realm_named("r")));
        take(co_await store.create_userpass(credential("r", "alice")));
        EXPECT_EQ(failure_text(co_await store.create_userpass(credential("r", "alice"))),
                  "credentials for 'alice' already exist in realm 'r'");
        take(co_await store.create_userpass(credential("_", "alice")));
        auto unknown_realm = co_await store.create_userpass(credential("nowhere", "bob"));
        EXPECT_EQ(unknown_realm ? AuthDbError::Kind::Conflict : unknown_realm.error().kind(), AuthDbError::Kind::Query);
    });
}

TEST_F(Credentials, ReadsUpdatesAndListings) {
    with_store([](Database& store) -> asio::awaitable<void> {
        take(co_await store.create_realm(realm_named("r")));
        const UserPass carol = carol_with_claims();
        take(co_await store.create_userpass(carol));
        UserPass bob = credential("r", "bob");
        bob.extra_claims.emplace();  // an empty map is stored as {} and reads back as an empty map
        take(co_await store.create_userpass(bob));

        auto read = take(co_await store.get_userpass("r", "carol"));
        EXPECT_EQ(read->password_hash, "");
        read->password_hash = carol.password_hash;
        EXPECT_EQ(read, carol);
        EXPECT_EQ(take(co_await store.get_userpass("r", "bob"))->extra_claims, sentrel_client::models::ExtraClaims{});
        EXPECT_FALSE(take(co_await store.get_userpass("r", "nobody")).has_value());

        const auto listed = take(co_await store.list_userpass_by_realm("r"));
        EXPECT_EQ(names(listed), strings("r/bob", "r/carol"));
        EXPECT_EQ(listed.at(1), carol);
        EXPECT_EQ(names(take(co_await store.list_all_userpass())),
                  strings("_/admin", "r/bob", "r/carol"));

        take(co_await store.update_userpass_metadata("r", "carol", false, strings("auditor")));
        auto updated = take(co_await store.list_userpass_by_realm("r")).at(1);
        EXPECT_EQ(updated.password_hash, carol.password_hash);
        EXPECT_EQ(updated.extra_claims, carol.extra_claims);
        EXPECT_EQ(updated.roles, strings("auditor"));
        EXPECT_FALSE(updated.change_password);

        // The whole row is replaced: no extra claims now means NULL.
        updated.extra_claims.reset();
        updated.password_hash = "$argon2id$new";
        take(co_await store.update_userpass(updated));
        EXPECT_EQ(take(co_await store.list_userpass_by_realm("r")).at(1), updated);
    });
    EXPECT_EQ(file_.text("SELECT IFNULL(extra_claims, 'NULL') || '|' || roles FROM userpass WHERE username = "
                         "'carol'"),
              R"(NULL|["auditor"])");
    EXPECT_EQ(file_.text("SELECT extra_claims || '|' || roles FROM userpass WHERE username = 'bob'"), "{}|[]");
}

TEST_F(Credentials, DeletesTouchOnlyTheirUsername) {
    with_store([](Database& store) -> asio::awaitable<void> {
        take(co_await store.create_realm(realm_named("r")));
        take(co_await store.create_userpass(credential("r", "alice")));
        take(co_await store.create_userpass(credential("_", "alice")));
        take(co_await store.create_userpass(credential("r", "bob")));
        take(co_await store.delete_userpass("r", "nobody"));
        take(co_await store.delete_userpass_by_username("alice"));
        EXPECT_EQ(names(take(co_await store.list_all_userpass())), strings("_/admin", "r/bob"));
        take(co_await store.delete_userpass("r", "bob"));
        EXPECT_TRUE(take(co_await store.list_userpass_by_realm("r")).empty());
    });
}

TEST_F(Credentials, ValidationAnswersTheChangePasswordFlag) {
    with_store([](Database& store) -> asio::awaitable<void> {
        take(co_await store.create_realm(realm_named("r")));
        auto hash = take(co_await hash_password_with_argon2("s3cret"));
        take(co_await store.create_userpass(credential("r", "alice", hash)));
        EXPECT_FALSE(take(co_await store.validate_userpass("r", "alice", "s3cret")));
        EXPECT_EQ(failure_text(co_await store.validate_userpass("r", "alice", "wrong")), "Invalid credentials");
        EXPECT_EQ(failure_text(co_await store.validate_userpass("r", "bob", "s3cret")), "Invalid credentials");
        EXPECT_EQ(failure_text(co_await store.validate_userpass("q", "alice", "s3cret")), "Invalid credentials");
        // An emptied hash (as get_userpass hands it out) verifies no password at all.
        auto emptied = take(co_await store.get_userpass("r", "alice"));
        take(co_await store.update_userpass(*emptied));
        EXPECT_EQ(failure_text(co_await store.validate_userpass("r", "alice", "")), "Invalid credentials");
    });
}

TEST_F(Credentials, CorruptStoredValuesFailTheirReads) {
    with_store([](Database& store) -> asio::awaitable<void> {
        take(co_await store.create_realm(realm_named("r")));
        take(co_await store.create_userpass(credential("r", "alice")));
        take(co_await store.create_userpass(credential("r", "bob")));
    });
    ASSERT_TRUE(file_.connect()->execute("UPDATE userpass SET roles = '{}' WHERE username = 'alice';"
                                         "UPDATE userpass SET extra_claims = '[' WHERE username = 'bob'"));
    with_store([](Database& store) -> asio::awaitable<void> {
        const auto roles = failure_text(co_await store.get_userpass("r", "alice"));
        EXPECT_EQ(roles.rfind("unexpected DB error: failed to deserialize roles for user 'alice': invalid type", 0), 0u)
            << roles;
        EXPECT_EQ(failure_text(co_await store.list_userpass_by_realm("r")), roles);
        const auto claims = failure_text(co_await store.get_userpass("r", "bob"));
        EXPECT_EQ(claims.rfind("unexpected DB error: failed to deserialize extra_claims for user 'bob': ", 0), 0u)
            << claims;
    });
    ASSERT_TRUE(file_.connect()->execute("DELETE FROM userpass WHERE realm = 'r';"
                                         "INSERT INTO userpass (realm, username, password) VALUES ('r', 'eve', X'FF')"));
    with_store([](Database& store) -> asio::awaitable<void> {
        EXPECT_EQ(failure_text(co_await store.list_all_userpass()),
                  "unexpected DB error: stored password hash is not valid UTF-8");
        EXPECT_EQ(failure_text(co_await store.validate_userpass("r", "eve", "x")),
                  "unexpected DB error: stored password hash is not valid UTF-8");
    });
}

TEST_F(Realms, TextsWithNulAndIdsOutsideTheLetterSetAreRefused) {
    with_store([](Database& store) -> asio::awaitable<void> { co_await testing::expect_refused_texts(store); });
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

}  // namespace
}  // namespace sentrel::database

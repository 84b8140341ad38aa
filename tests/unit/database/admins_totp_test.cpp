// Administrators and TOTP enrolment of the SQLite store.

#include <gtest/gtest.h>

#include "unit/database/store_fixture.hpp"

namespace sentrel::database {
namespace {

namespace asio = boost::asio;
using testing::failure_text;
using testing::realm_named;
using testing::strings;
using testing::take;

class Admins : public testing::StoreTest {};
class TotpEnrolment : public testing::StoreTest {};

// A Base32 secret of 20 bytes.
constexpr std::string_view secret = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP";

Admin admin_of(std::string id, std::vector<std::string> realms) {
    Admin admin;
    admin.id = std::move(id);
    admin.realms = std::move(realms);
    return admin;
}

Admin full_admin() {
    Admin admin = admin_of("ops", strings("r", "s"));
    admin.userpass = "ops";
    admin.jwt = "sub-1";
    admin.fido2 = "key";
    admin.digital_credentials = std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}};
    admin.client_certificate = "CN=ops";
    admin.totp_enabled = false;
    admin.totp_secret = "S";
    admin.totp_auth_url = "otpauth://totp/ops";
    return admin;
}

std::vector<std::string> admin_ids(const std::vector<Admin>& admins) {
    std::vector<std::string> result;
    for (const auto& admin : admins) result.push_back(admin.id);
    return result;
}

TEST_F(Admins, RoundTripConflictAndOrdering) {
    with_store([](Database& store) -> asio::awaitable<void> {
        take(co_await store.create_realm(realm_named("r")));
        take(co_await store.create_realm(realm_named("s")));
        const Admin ops = full_admin();
        take(co_await store.create_admin(ops));
        EXPECT_EQ(take(co_await store.get_admin("ops")), ops);
        EXPECT_EQ(failure_text(co_await store.create_admin(admin_of("ops", {}))), "admin 'ops' already exists");
        EXPECT_EQ(take(co_await store.get_admin("ops")), ops);

        const Admin bare = admin_of("bare", strings("_"));
        take(co_await store.create_admin(bare));
        auto read = take(co_await store.get_admin("bare"));
        EXPECT_EQ(read, bare);
        EXPECT_FALSE(read->totp_enabled.has_value());
        EXPECT_EQ(admin_ids(take(co_await store.list_admins())), strings("admin", "bare", "ops"));

        EXPECT_FALSE(take(co_await store.get_admin("nobody")).has_value());
        take(co_await store.delete_admin("nobody"));
        take(co_await store.delete_admin("ops"));
        EXPECT_EQ(admin_ids(take(co_await store.list_admins())), strings("admin", "bare"));
    });
    EXPECT_EQ(file_.count("SELECT COUNT(*) FROM admin_realms WHERE admin_id = 'ops'"), 0);
    EXPECT_EQ(file_.text("SELECT IFNULL(totp_enabled, 'NULL') FROM admin WHERE id = 'bare'"), "NULL");
}

TEST_F(Admins, RealmLinksMustNameRealms) {
    with_store([](Database& store) -> asio::awaitable<void> {
        auto created = co_await store.create_admin(admin_of("ghost", strings("nowhere")));
        EXPECT_EQ(created ? AuthDbError::Kind::Conflict : created.error().kind(), AuthDbError::Kind::Query);
    });
}

TEST_F(Admins, UpdateReplacesTheRowAndLinksOrNothing) {
    with_store([](Database& store) -> asio::awaitable<void> {
        take(co_await store.create_realm(realm_named("r")));
        take(co_await store.create_realm(realm_named("s")));
        const Admin ops = full_admin();
        take(co_await store.create_admin(ops));

        Admin changed = admin_of("ops", strings("s"));
        changed.userpass = "ops2";
        take(co_await store.update_admin(changed));
        EXPECT_EQ(take(co_await store.get_admin("ops")), changed);

        // A refused link undoes the whole update.
        Admin refused = full_admin();
        refused.realms = strings("r", "nowhere");
        auto updated = co_await store.update_admin(refused);
        EXPECT_EQ(updated ? AuthDbError::Kind::Conflict : updated.error().kind(), AuthDbError::Kind::Query);
        EXPECT_EQ(take(co_await store.get_admin("ops")), changed);

        changed.realms.clear();
        take(co_await store.update_admin(changed));
        EXPECT_TRUE(take(co_await store.get_admin("ops"))->realms.empty());
    });
}

TEST_F(Admins, FindByIdentityUnderEachScheme) {
    with_store([](Database& store) -> asio::awaitable<void> {
        take(co_await store.create_realm(realm_named("r")));
        take(co_await store.create_realm(realm_named("s")));
        take(co_await store.create_admin(full_admin()));
        const auto found = take(co_await store.find_admins_by_auth_scheme(AuthScheme::UsernamePassword, "admin"));
        EXPECT_EQ(admin_ids(found), strings("admin"));
        EXPECT_EQ(found.at(0).realms, strings("_"));
        EXPECT_EQ(admin_ids(take(co_await store.find_admins_by_auth_scheme(AuthScheme::Jwt, "sub-1"))), strings("ops"));
        EXPECT_EQ(admin_ids(take(co_await store.find_admins_by_auth_scheme(AuthScheme::Fido2, "key"))), strings("ops"));
        EXPECT_EQ(admin_ids(take(co_await store.find_admins_by_auth_scheme(AuthScheme::ClientCertificate, "CN=ops"))),
                  strings("ops"));
        // Digital credentials match as stored text only.
        EXPECT_EQ(admin_ids(take(co_await store.find_admins_by_auth_scheme(AuthScheme::DigitalCredentials,
                                                                            R"({"a":"1","b":"2"})"))),
                  strings("ops"));
        EXPECT_TRUE(take(co_await store.find_admins_by_auth_scheme(AuthScheme::DigitalCredentials,
                                                                    R"({"b":"2", "a":"1"})"))
                        .empty());
        EXPECT_TRUE(take(co_await store.find_admins_by_auth_scheme(AuthScheme::Jwt, "nobody")).empty());
    });
}

TEST_F(TotpEnrolment, EnableReadDisable) {
    with_store([](Database& store) -> asio::awaitable<void> {
        // The seeded administrator was never enrolled.
        EXPECT_EQ(take(co_await store.is_totp_enabled("_", "admin")), std::optional<bool>(false));
        EXPECT_EQ(take(co_await store.get_totp_secret("_", "admin")), std::optional<std::string>(""));

        take(co_await store.enable_totp("any", "admin", secret, "Acme Corp"));
        EXPECT_EQ(take(co_await store.is_totp_enabled("other", "admin")), std::optional<bool>(true));
        EXPECT_EQ(take(co_await store.get_totp_secret("other", "admin")), std::optional<std::string>(secret));
        EXPECT_EQ(take(co_await store.get_admin("admin"))->totp_auth_url,
                  std::optional<std::string>("otpauth://totp/Acme%20Corp:admin?secret=" + std::string(secret) +
                                             "&issuer=Acme%20Corp"));

        take(co_await store.disable_totp("_", "admin"));
        take(co_await store.disable_totp("_", "admin"));
        const auto admin = take(co_await store.get_admin("admin"));
        EXPECT_EQ(admin->totp_enabled, std::optional<bool>(false));
        EXPECT_FALSE(admin->totp_secret.has_value());
        EXPECT_FALSE(admin->totp_auth_url.has_value());
    });
}

TEST_F(TotpEnrolment, OnlyAdministratorsWithALoginIdentityCount) {
    with_store([](Database& store) -> asio::awaitable<void> {
        Admin keyholder = admin_of("keyholder", {});
        keyholder.fido2 = "key";
        take(co_await store.create_admin(keyholder));
        // Neither takes the secret, and the store says so.
        EXPECT_FALSE(take(co_await store.enable_totp("_", "keyholder", secret, "i")));
        EXPECT_FALSE(take(co_await store.enable_totp("_", "nobody", secret, "i")));
        EXPECT_FALSE(take(co_await store.is_totp_enabled("_", "keyholder")).has_value());
        EXPECT_FALSE(take(co_await store.get_totp_secret("_", "keyholder")).has_value());
        EXPECT_FALSE(take(co_await store.get_admin("keyholder"))->totp_secret.has_value());
        EXPECT_FALSE(take(co_await store.is_totp_enabled("_", "nobody")).has_value());
    });
}

TEST_F(TotpEnrolment, RefusedSecretsChangeNothing) {
    with_store([](Database& store) -> asio::awaitable<void> {
        EXPECT_EQ(failure_text(co_await store.enable_totp("_", "admin", "not base32!", "i")),
                  "unexpected DB error: TOTP error: TOTP/2FA error: Invalid Base32 secret: Could not decode base32 "
                  "secret.");
        EXPECT_EQ(take(co_await store.is_totp_enabled("_", "admin")), std::optional<bool>(false));
    });
}

TEST_F(TotpEnrolment, GeneratedSecretsAreFreshAndStoreNothing) {
    with_store([](Database& store) -> asio::awaitable<void> {
        const auto first = take(co_await store.generate_totp_secret("_", "admin"));
        const auto second = take(co_await store.generate_totp_secret("_", "admin"));
        EXPECT_EQ(first.size(), 32u);
        EXPECT_NE(first, second);
        EXPECT_EQ(take(co_await store.get_totp_secret("_", "admin")), std::optional<std::string>(""));
    });
}

}  // namespace
}  // namespace sentrel::database

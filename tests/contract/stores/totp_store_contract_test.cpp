// The credential store contract for TOTP enrolment: enable, read and disable, who may enrol,
// steps accepted once and in order, secrets refused or generated.

#include "contract/stores/credential_store_contract.hpp"

namespace sentrel::testing {
namespace {

// What a TOTP flag and secret never set (or cleared) read as, where the administrator counts.
template <class Backend>
std::optional<bool> totp_flag_never_set() {
    if constexpr (Backend::totp_never_set_reads_as_absent) return std::nullopt;
    return false;
}
// The stored secret alone.
std::optional<std::string> secret_of(
    std::expected<std::optional<database::StoredTotpSecret>, database::AuthDbError> stored) {
    return take(std::move(stored)).transform([](const database::StoredTotpSecret& read) { return read.secret; });
}

template <class Backend>
std::optional<std::string> totp_secret_never_set() {
    if constexpr (Backend::totp_never_set_reads_as_absent) return std::nullopt;
    return "";
}

constexpr auto enabled = database::TotpEnrolment::enabled;

TYPED_TEST(CredentialStoreContract, TotpEnableReadDisable) {
    const auto flag_never_set = totp_flag_never_set<TypeParam>();
    const auto secret_never_set = totp_secret_never_set<TypeParam>();
    const std::string secret(totp_secret);
    this->with_store([&](database::Database& store) -> asio::awaitable<void> {
        // The seeded administrator was never enrolled.
        EXPECT_EQ(take(co_await store.is_totp_enabled("_", "admin")), flag_never_set);
        EXPECT_EQ(secret_of(co_await store.get_totp_secret("_", "admin")), secret_never_set);

        // The URL names every parameter of the enrolment, those equal to the defaults too.
        const totp::TotpParams params{totp::TotpAlgorithm::SHA256, 8, 1, 60};
        EXPECT_EQ(take(co_await store.enable_totp("any", "admin", secret, "Acme Corp", params, std::nullopt)), enabled);
        // Enrolling again with the same secret changes no value but still finds the record.
        EXPECT_EQ(take(co_await store.enable_totp("any", "admin", secret, "Acme Corp", params, std::nullopt)), enabled);
        EXPECT_EQ(take(co_await store.is_totp_enabled("other", "admin")), std::optional<bool>(true));
        const std::string url = "otpauth://totp/Acme%20Corp:admin?secret=" + secret +
                                "&digits=8&algorithm=SHA256&issuer=Acme%20Corp&period=60";
        const auto stored = take(co_await store.get_totp_secret("other", "admin"));
        EXPECT_EQ(stored, (database::StoredTotpSecret{secret, url}));
        EXPECT_EQ(take(co_await store.get_admin("admin"))->totp_auth_url, std::optional<std::string>(url));
        EXPECT_EQ(take(co_await store.enable_totp("any", "admin", secret, "i", {}, std::nullopt)), enabled);
        EXPECT_EQ(take(co_await store.get_admin("admin"))->totp_auth_url,
                  std::optional<std::string>("otpauth://totp/i:admin?secret=" + secret +
                                             "&digits=6&algorithm=SHA1&issuer=i&period=30"));

        take(co_await store.disable_totp("_", "admin"));
        take(co_await store.disable_totp("_", "admin"));
        const auto admin = take(co_await store.get_admin("admin"));
        EXPECT_EQ(admin->totp_enabled, std::optional<bool>(false));
        EXPECT_FALSE(admin->totp_secret.has_value());
        EXPECT_FALSE(admin->totp_auth_url.has_value());
        EXPECT_EQ(take(co_await store.is_totp_enabled("_", "admin")), std::optional<bool>(false));
        EXPECT_EQ(secret_of(co_await store.get_totp_secret("_", "admin")), secret_never_set);
    });
}

TYPED_TEST(CredentialStoreContract, TotpOnlyForAdministratorsWithALoginIdentity) {
    Admin keyholder = admin_record("keyholder", "");
    keyholder.fido2 = "key";
    const Admin anonymous = admin_record("anonymous", "");
    const std::string secret(totp_secret);
    this->with_store([&](database::Database& store) -> asio::awaitable<void> {
        take(co_await store.create_admin(keyholder));
        take(co_await store.create_admin(anonymous));
        // None takes the secret, and the store says so.
        for (const char* id : {"keyholder", "anonymous", "nobody"}) {
            for (const auto step : {std::optional<std::int64_t>{}, std::optional<std::int64_t>{30}}) {
                EXPECT_EQ(take(co_await store.enable_totp("_", id, secret, "i", {}, step)),
                          database::TotpEnrolment::no_administrator)
                    << id;
            }
            EXPECT_FALSE(take(co_await store.accept_totp_step("_", id, 30))) << id;
            EXPECT_FALSE(take(co_await store.is_totp_enabled("_", id)).has_value()) << id;
            EXPECT_FALSE(secret_of(co_await store.get_totp_secret("_", id)).has_value()) << id;
        }
        EXPECT_FALSE(take(co_await store.get_admin("keyholder"))->totp_secret.has_value());
        EXPECT_FALSE(take(co_await store.get_admin("anonymous"))->totp_secret.has_value());
    });
}

// Each step is accepted once and only after the last accepted one: by the enrolment that it
// verified, by a login, and by no later enrolment or login of that step or an earlier one.
TYPED_TEST(CredentialStoreContract, TotpStepsAreAcceptedOnceAndInOrder) {
    const std::string secret(totp_secret);
    using database::TotpEnrolment;
    this->with_store([&](database::Database& store) -> asio::awaitable<void> {
        // Not enrolled yet: no step to take.
        EXPECT_FALSE(take(co_await store.accept_totp_step("_", "admin", 30)));
        EXPECT_EQ(take(co_await store.enable_totp("_", "admin", secret, "i", {}, 60)), enabled);
        EXPECT_FALSE(take(co_await store.accept_totp_step("_", "admin", 60)));
        EXPECT_FALSE(take(co_await store.accept_totp_step("_", "admin", 30)));
        EXPECT_TRUE(take(co_await store.accept_totp_step("_", "admin", 90)));
        EXPECT_FALSE(take(co_await store.accept_totp_step("other", "admin", 90)));
        EXPECT_EQ(take(co_await store.enable_totp("_", "admin", secret, "i", {}, 90)), TotpEnrolment::step_used);
        EXPECT_EQ(take(co_await store.enable_totp("_", "admin", secret, "i", {}, 120)), enabled);
        // Enrolling without a code keeps the last step; disabling keeps it too.
        EXPECT_EQ(take(co_await store.enable_totp("_", "admin", secret, "i", {}, std::nullopt)), enabled);
        EXPECT_FALSE(take(co_await store.accept_totp_step("_", "admin", 120)));
        take(co_await store.disable_totp("_", "admin"));
        EXPECT_FALSE(take(co_await store.accept_totp_step("_", "admin", 150)));
        EXPECT_EQ(take(co_await store.enable_totp("_", "admin", secret, "i", {}, 120)), TotpEnrolment::step_used);
        EXPECT_EQ(take(co_await store.enable_totp("_", "admin", secret, "i", {}, 150)), enabled);

        // One step raced by many callers at once is taken by one of them.
        AtOnce at_once(co_await asio::this_coro::executor);
        int accepted = 0;
        for (int i = 0; i < 8; ++i) {
            at_once.start(store.accept_totp_step("_", "admin", 180), [&](auto taken) { accepted += take(std::move(taken)) ? 1 : 0; });
        }
        co_await at_once.all_done();
        EXPECT_EQ(accepted, 1);
    });
    EXPECT_EQ(this->text("SELECT totp_last_step_start FROM admin WHERE id = 'admin'"), "180");

    // A flag stored as another non-zero number is on, for the code's step too.
    if constexpr (TypeParam::totp_flag_is_a_number) {
        this->sql("UPDATE admin SET totp_enabled = 2 WHERE id = 'admin'");
        this->with_store([&](database::Database& store) -> asio::awaitable<void> {
            EXPECT_EQ(take(co_await store.is_totp_enabled("_", "admin")), std::optional<bool>(true));
            EXPECT_TRUE(take(co_await store.accept_totp_step("_", "admin", 210)));
        });
    }

    // A store made before the column existed (schema version 7, before the step that adds it)
    // gets it at start.
    this->sql("ALTER TABLE admin DROP COLUMN totp_last_step_start");
    this->sql("UPDATE sentrel_schema SET version = 7 WHERE store = 'credential'");
    this->with_store([&](database::Database& store) -> asio::awaitable<void> {
        EXPECT_TRUE(take(co_await store.accept_totp_step("_", "admin", 30)));
        EXPECT_FALSE(take(co_await store.accept_totp_step("_", "admin", 30)));
    });
}

TYPED_TEST(CredentialStoreContract, TotpSecretsRefusedOrGeneratedStoreNothing) {
    const auto flag_never_set = totp_flag_never_set<TypeParam>();
    const auto secret_never_set = totp_secret_never_set<TypeParam>();
    this->with_store([&](database::Database& store) -> asio::awaitable<void> {
        EXPECT_EQ(failure_text(co_await store.enable_totp("_", "admin", "not base32!", "i", {}, std::nullopt)),
                  "unexpected DB error: TOTP error: TOTP/2FA error: Invalid Base32 secret: Could not decode base32 "
                  "secret.");
        EXPECT_EQ(take(co_await store.is_totp_enabled("_", "admin")), flag_never_set);

        const auto first = take(co_await store.generate_totp_secret("_", "admin"));
        const auto second = take(co_await store.generate_totp_secret("_", "admin"));
        EXPECT_EQ(first.size(), 32u);
        EXPECT_NE(first, second);
        EXPECT_EQ(secret_of(co_await store.get_totp_secret("_", "admin")), secret_never_set);
        // A generated secret is one that enrolment takes.
        EXPECT_EQ(take(co_await store.enable_totp("_", "admin", first, "i", {}, std::nullopt)), enabled);
        EXPECT_EQ(secret_of(co_await store.get_totp_secret("_", "admin")), std::optional<std::string>(first));
    });
}

}  // namespace
}  // namespace sentrel::testing

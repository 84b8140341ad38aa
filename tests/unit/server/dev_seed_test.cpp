// The development seed against a real SQLite store.

#include "server/dev_seed.hpp"

#include <gtest/gtest.h>

#include "support/process_pools_environment.hpp"
#include "support/run_coroutine.hpp"
#include "support/sqlite_store.hpp"

namespace sentrel::server {
namespace {

namespace asio = boost::asio;
using testing::failure_text;
using testing::run_coroutine;
using testing::take;

// Leaves the TOTP fields unset, so a test that wants the second administrator adds them itself.
config::DevSeedParams seed_params() {
    config::DevSeedParams params;
    params.realm_id = "dev";
    params.admin_username = "devops";
    params.admin_password = "devops-password";
    return params;
}

// Each seed run and each later inspection opens the store again on the same file, so the tests see
// what was written there.
class DevSeed : public ::testing::Test {
protected:
    // The lambda writes `outcome` by reference, so the coroutine has to finish before the return
    // reads it.
    std::expected<void, sentrel_client::error::AuthError> seed(const config::DevSeedParams& params) {
        std::expected<void, sentrel_client::error::AuthError> outcome;
        run_coroutine([&]() -> asio::awaitable<void> {
            auto store = take(co_await file_.open());
            outcome = co_await seed_dev_realm_admin(testing::pools().cpu, *store, params);
        });
        return outcome;
    }

    testing::SqliteStoreFile file_;
};

TEST_F(DevSeed, CreatesWhatIsMissingOnce) {
    auto params = seed_params();
    params.totp_username = "otto";
    params.totp_password = "otto-password";
    params.totp_secret = "JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI";
    ASSERT_EQ(failure_text(seed(params)), "(no error)");
    run_coroutine([&]() -> asio::awaitable<void> {
        auto store = take(co_await file_.open());
        const auto realm = take(co_await store->get_realm("dev"));
        // seed_params() gives no session age, so 3600 comes from the defaults.
        EXPECT_EQ(realm->session_max_age_seconds, 3600);
        EXPECT_FALSE(realm->auth_params.username_password_params->allow_expired_passwords);
        // The password identity sits in realm "_", while the administrator's authority covers
        // "dev": the two realms are separate things.
        EXPECT_TRUE(take(co_await store->validate_userpass("_", "devops", "devops-password")));
        EXPECT_EQ(take(co_await store->get_admin("devops"))->realms, std::vector<std::string>(1, "dev"));
        EXPECT_FALSE(take(co_await store->validate_userpass("dev", "otto", "otto-password")));
        // otto is an administrator of no realm, yet its TOTP secret is looked up under "dev".
        EXPECT_TRUE(take(co_await store->get_admin("otto"))->realms.empty());
        EXPECT_EQ(take(co_await store->get_totp_secret("dev", "otto"))->secret, params.totp_secret);
    });

    // A second run needs no password source and leaves an enrolled secret alone.
    params.admin_password.reset();
    // A different secret is offered, so the unchanged column below shows that the stored one was
    // kept, not rewritten with an equal value.
    params.totp_secret = "KRSXG5CTMVRXEZLUKRSXG5CTMVRXEZLU";
    ASSERT_EQ(failure_text(seed(params)), "(no error)");
    EXPECT_EQ(file_.text("SELECT totp_secret FROM admin WHERE id = 'otto'"), "JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI");
}

TEST_F(DevSeed, ExistingRecordsStayAsTheyAre) {
    auto params = seed_params();
    params.admin_username = "admin";  // seeded at first start, in realm "_" only
    // Without a password source the run can succeed only because "admin" already exists;
    // FailuresNameTheirStep shows the same gap failing for a new account.
    params.admin_password.reset();
    params.totp_username = "otto";  // without a password: no TOTP step
    ASSERT_EQ(failure_text(seed(params)), "(no error)");
    run_coroutine([&]() -> asio::awaitable<void> {
        auto store = take(co_await file_.open());
        // Seeding "dev" does not add it to the realms of an administrator who was there before.
        EXPECT_EQ(take(co_await store->get_admin("admin"))->realms, std::vector<std::string>(1, "_"));
        EXPECT_FALSE(take(co_await store->get_admin("otto")).has_value());
    });
}

TEST_F(DevSeed, GeneratesASecretWhenNoneIsConfigured) {
    auto params = seed_params();
    params.totp_username = "otto";
    params.totp_password = "otto-password";
    ASSERT_EQ(failure_text(seed(params)), "(no error)");
    // The generated text is not known in advance, so only its length is checked, joined in one
    // query with the enabled flag: 32 characters and 1 give "32|1".
    EXPECT_EQ(file_.text("SELECT length(totp_secret) || '|' || totp_enabled FROM admin WHERE id = 'otto'"), "32|1");
}

TEST_F(DevSeed, FailuresNameTheirStep) {
    auto params = seed_params();
    params.admin_password.reset();
    EXPECT_EQ(failure_text(seed(params)),
              "server initialization error: dev_seed: neither `admin_password` nor `admin_password_env` is set");
    // The realm made before the failure stays.
    EXPECT_EQ(file_.count("SELECT COUNT(*) FROM realm WHERE id = 'dev'"), 1);

    // Fresh parameters bring the password back, which leaves the realm id as the only fault.
    params = seed_params();
    params.realm_id = "not a realm id";
    const auto text = failure_text(seed(params));
    // rfind() from position 0 can match only at the start, so a result of 0 means that the text
    // begins with this prefix. The database's own wording after it is left open.
    EXPECT_EQ(text.rfind("server initialization error: dev_seed: failed to create realm 'not a realm id': DB query "
                         "error: ", 0),
              0u)
        << text;
}

}  // namespace
}  // namespace sentrel::server

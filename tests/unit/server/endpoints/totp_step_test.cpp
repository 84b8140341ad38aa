// The TOTP step over a credential store that fails at each of its reads and writes: the login
// answers 500 "the credential store failed", never a refusal, and the store's text stays out of
// the answer.

#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <string>

#include "middleware/account_throttle.hpp"
#include "sentrel_client/models/auth_scheme.hpp"
#include "server/endpoints/totp_step.hpp"
#include "support/run_coroutine.hpp"
#include "support/stub_stores.hpp"
#include "totp/totps.hpp"

namespace sentrel::testing {
namespace {

using database::AuthDbError;
using database::DbTask;

constexpr const char* secret = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP";
constexpr const char* store_text = "DB query error: connection to 10.0.0.5:5432 as sentrel timed out";

// Fails the operation named `failing`; the others find an enrolled user.
class EnrolledUserStore final : public StubDatabase {
public:
    explicit EnrolledUserStore(std::string failing) : failing_(std::move(failing)) {}

    DbTask<std::optional<bool>> is_totp_enabled(std::string_view, std::string_view) override {
        if (failing_ == "is_totp_enabled") co_return std::unexpected(AuthDbError::Query(store_text));
        co_return true;
    }
    DbTask<std::optional<database::StoredTotpSecret>> get_totp_secret(std::string_view, std::string_view) override {
        if (failing_ == "get_totp_secret") co_return std::unexpected(AuthDbError::Query(store_text));
        co_return database::StoredTotpSecret{secret, std::nullopt};
    }
    DbTask<bool> accept_totp_step(std::string_view, std::string_view, std::int64_t) override {
        co_return std::unexpected(AuthDbError::Query(store_text));
    }

private:
    std::string failing_;
};

// Charges every guess.
class ChargingSessions final : public StubSessionStore {
public:
    session::SessionTask<session::LoginCharge> charge_login(const session::LoginAccount&, const session::LoginGuess&,
                                                            std::int64_t) override {
        co_return session::LoginCharge{.charged = true, .client_failures = 1, .account_failures = 1};
    }
};

TEST(TotpStep, AFailingCredentialStoreIsAServerErrorThatKeepsItsText) {
    for (const std::string failing : {"is_totp_enabled", "get_totp_secret", "accept_totp_step"}) {
        EnrolledUserStore database(failing);
        ChargingSessions sessions;
        const middleware::AccountThrottle throttle(sessions);
        session::Realm realm;
        realm.id = "shop";
        http::Request request;
        const sentrel_client::models::AuthenticatedClientScheme client{
            "carol", sentrel_client::models::AuthScheme::UsernamePassword};
        // The current code, so that the step gets as far as recording it.
        const auto totps = totp::Totps::from_secret(secret, std::nullopt, "carol", std::nullopt);
        ASSERT_TRUE(totps);
        const auto current = totps->code_at(static_cast<std::uint64_t>(std::time(nullptr)));
        ASSERT_TRUE(current);
        const std::optional<std::string> code = *current;
        const auto answer = run_coroutine([&] {
            return server::endpoints::totp_step(request, database, throttle, realm, client, code,
                                                server::endpoints::MissingTotpCode::ask_for_it);
        });
        ASSERT_FALSE(answer) << failing;
        EXPECT_EQ(answer.error().status(), 500u) << failing;
        EXPECT_EQ(answer.error().message(), "the credential store failed") << failing;
    }
}

}  // namespace
}  // namespace sentrel::testing

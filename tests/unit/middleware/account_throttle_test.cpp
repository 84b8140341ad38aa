// The account throttle around the login's checks, over a store whose charges the test decides:
// what it answers before the checks run, how it settles their outcome, and that a store which
// cannot charge lets nothing be checked.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "crypto/encoding.hpp"
#include "middleware/account_throttle.hpp"
#include "middleware/refusals.hpp"
#include "support/run_coroutine.hpp"
#include "support/stub_stores.hpp"

namespace sentrel::testing {
namespace {

using middleware::LoginOutcome;
using session::AuthError;
using session::LoginCharge;
using session::SessionTask;

constexpr std::int64_t now_ms = 1'700'000'000'000;

class ChargingStore final : public StubSessionStore {
public:
    std::optional<LoginCharge> next;  // nothing: the store fails
    std::vector<std::string> calls;
    std::string charged_client;

    SessionTask<LoginCharge> charge_login(const session::LoginAccount& account, const session::LoginGuess& guess,
                                          std::int64_t) override {
        calls.push_back("charge " + std::string(account.realm_id) + "/" + std::string(account.username) + "/" +
                        std::string(account.scheme));
        charged_client = guess.client;
        if (!next) co_return std::unexpected(AuthError::Generic("store down"));
        co_return *next;
    }
    SessionTask<void> take_back_login(const session::LoginAccount&, std::string_view, const LoginCharge&) override {
        calls.push_back("take back");
        co_return std::expected<void, AuthError>{};
    }
    SessionTask<void> record_login_success(const session::LoginAccount&, std::string_view, std::int64_t) override {
        calls.push_back("success");
        co_return std::expected<void, AuthError>{};
    }
};

LoginCharge charged(std::int64_t client_failures, std::int64_t account_failures = 1, bool known = false) {
    return {.charged = true, .client_failures = client_failures, .client_last_ms = now_ms,
            .account_failures = account_failures, .account_window_start_ms = now_ms - 600'000, .known_client = known};
}

struct Attempt {
    unsigned status;
    std::optional<std::string> retry_after;
    bool marked_throttled;
    bool checked;  // whether the checks behind the throttle ran
};

// A login of "alice" to realm "r" from `peer` whose checks end with `outcome`.
Attempt attempt(ChargingStore& store, std::optional<LoginOutcome> outcome, std::string peer = "192.0.2.7") {
    const middleware::AccountThrottle throttle(store, [] { return now_ms; });
    http::Request request;
    request.peer_ip = std::move(peer);
    const std::string credentials = "alice:pw";
    request.headers.set("Authorization",
                        "Basic " + crypto::base64_encode(std::span(
                                       reinterpret_cast<const std::uint8_t*>(credentials.data()), credentials.size())));
    session::Realm realm;
    realm.id = "r";
    realm.auth_params.username_password_params.emplace();
    request.extensions.insert(realm);
    bool checked = false;
    const http::Handler checks = [&](http::Request& inner) -> boost::asio::awaitable<http::Response> {
        checked = true;
        if (outcome) inner.extensions.insert(*outcome);
        co_return middleware::plain_answer(outcome == LoginOutcome::authenticated ? 200 : 401, "");
    };
    const auto middleware = throttle.middleware().run;
    const http::Response answer = run_coroutine([&] { return middleware(request, checks); });
    return {answer.status, answer.headers.get("Retry-After").transform([](auto v) { return std::string(v); }),
            request.extensions.contains<middleware::ThrottledByAccount>(), checked};
}

TEST(AccountThrottle, ChargesBeforeTheChecksAndSettlesByTheirOutcome) {
    struct Case {
        const char* what;
        std::optional<LoginOutcome> outcome;
        std::vector<std::string> calls;
    };
    for (const Case& c : {Case{"a refused guess stays charged", LoginOutcome::refused, {"charge r/alice/\"up\""}},
                          Case{"a granted login ends the count", LoginOutcome::authenticated,
                               {"charge r/alice/\"up\"", "success"}},
                          Case{"any other answer takes the charge back", std::nullopt,
                               {"charge r/alice/\"up\"", "take back"}}}) {
        ChargingStore store;
        store.next = charged(3);
        const Attempt answer = attempt(store, c.outcome);
        EXPECT_TRUE(answer.checked) << c.what;
        EXPECT_EQ(store.calls, c.calls) << c.what;
    }
}

TEST(AccountThrottle, AWaitingClientOrAClosedAccountIsAnswered429WithoutChecking) {
    ChargingStore store;
    store.next = LoginCharge{.charged = false, .client_failures = 11, .client_last_ms = now_ms - 500};
    const Attempt waiting = attempt(store, LoginOutcome::authenticated);
    EXPECT_EQ(waiting.status, 429u);
    EXPECT_EQ(waiting.retry_after, "2") << "the twelfth guess waits 2 s after the eleventh";
    EXPECT_TRUE(waiting.marked_throttled);
    EXPECT_FALSE(waiting.checked);

    store.calls.clear();
    store.next = charged(1, 101);
    const Attempt closed = attempt(store, LoginOutcome::authenticated);
    EXPECT_EQ(closed.status, 429u);
    EXPECT_EQ(closed.retry_after, "3000") << "the window's remaining seconds";
    EXPECT_FALSE(closed.checked);
    EXPECT_EQ(store.calls, (std::vector<std::string>{"charge r/alice/\"up\"", "take back"}));

    store.next = charged(1, 101, true);
    EXPECT_EQ(attempt(store, LoginOutcome::authenticated).status, 200u) << "a known client passes the account's cap";
}

TEST(AccountThrottle, AStoreThatCannotChargeLetsNothingBeChecked) {
    ChargingStore store;
    for (const auto outcome : {LoginOutcome::refused, LoginOutcome::authenticated}) {
        const Attempt answer = attempt(store, outcome);
        EXPECT_EQ(answer.status, 503u);
        EXPECT_EQ(answer.retry_after, "1");
        EXPECT_FALSE(answer.checked);
    }
}

TEST(AccountThrottle, AnIpv6ClientCountsByItsSlash64AndAMappedOneAsIpv4) {
    ChargingStore store;
    store.next = charged(1);
    for (const auto& [peer, client] : {std::pair{"2001:db8:1:2:aaaa::1", "2001:db8:1:2::/64"},
                                       {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
                                       {"::ffff:192.0.2.9", "192.0.2.9"},
                                       {"192.0.2.9", "192.0.2.9"}}) {
        attempt(store, LoginOutcome::refused, peer);
        EXPECT_EQ(store.charged_client, client) << peer;
    }
}

}  // namespace
}  // namespace sentrel::testing

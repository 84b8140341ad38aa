// The per-account throttle around the login's checks, over a store that keeps its counts in
// memory or fails: what it answers, what the checks' outcomes write, and what a failing store
// changes (nothing but the log).

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "crypto/encoding.hpp"
#include "middleware/login_throttle.hpp"
#include "middleware/refusals.hpp"
#include "support/run_coroutine.hpp"
#include "support/stub_stores.hpp"

namespace sentrel::testing {
namespace {

using middleware::LoginOutcome;
using session::AuthError;
using session::LoginFailures;
using session::SessionTask;

// Stands in for the session store behind the throttle. Counts are keyed by realm and user
// together, so the same user name in two realms has two separate counts.
class CountingStore final : public StubSessionStore {
public:
    std::map<std::pair<std::string, std::string>, LoginFailures> counts;
    // Makes reading and recording end in an error; clearing does not look at it.
    bool failing = false;
    // Goes up on entry to both writing methods, before a failure is decided, so refused writes
    // count too.
    int writes = 0;

    SessionTask<std::optional<LoginFailures>> get_login_failures(std::string_view realm, std::string_view user,
                                                                 std::int64_t) override {
        if (failing) co_return std::unexpected(AuthError::Generic("store down"));
        // An account without failures is answered with no value, not with a zero count.
        const auto found = counts.find({std::string(realm), std::string(user)});
        co_return found == counts.end() ? std::nullopt : std::optional(found->second);
    }
    SessionTask<void> record_login_failure(std::string_view realm, std::string_view user, std::int64_t now) override {
        ++writes;
        if (failing) co_return std::unexpected(AuthError::Generic("store down"));
        // The subscript creates a missing entry, so a first failure ends with count 1; each
        // further one adds 1 and replaces the time.
        auto& count = counts[{std::string(realm), std::string(user)}];
        count = {count.count + 1, now};
        co_return std::expected<void, AuthError>{};
    }
    SessionTask<void> clear_login_failures(std::string_view realm, std::string_view user) override {
        ++writes;
        counts.erase({std::string(realm), std::string(user)});
        co_return std::expected<void, AuthError>{};
    }
};

// A fixed clock: every attempt happens at the same instant, so no waiting time runs out between
// them and Retry-After is exact.
constexpr std::int64_t now_ms = 1'700'000'000'000;

struct Attempt {
    unsigned status;
    std::optional<std::string> retry_after;
    bool marked_throttled;
    bool checked;  // whether the checks behind the throttle ran
};

// A login of "alice" to realm "r" whose checks end with `outcome`.
Attempt attempt(const std::shared_ptr<CountingStore>& store, std::optional<LoginOutcome> outcome) {
    // The throttle is built anew for each attempt, so failures carry over from one attempt to the
    // next only through the store.
    const auto throttle = middleware::login_throttle(*store, [] { return now_ms; });
    http::Request request;
    const std::string credentials = "alice:pw";
    request.headers.set("Authorization",
                        "Basic " + crypto::base64_encode(std::span(
                                       reinterpret_cast<const std::uint8_t*>(credentials.data()), credentials.size())));
    session::Realm realm;
    realm.id = "r";
    request.extensions.insert(realm);
    bool checked = false;
    const http::Handler checks = [&](http::Request& inner) -> boost::asio::awaitable<http::Response> {
        checked = true;
        // Without an outcome the request carries no verdict for the throttle to read, while the
        // answer below is still a 401, because an empty optional never equals `authenticated`.
        if (outcome) inner.extensions.insert(*outcome);
        co_return middleware::plain_answer(outcome == LoginOutcome::authenticated ? 200 : 401, "");
    };
    const http::Response answer = run_coroutine([&] { return throttle(request, checks); });
    // The header value is copied into a string of its own, since `answer` ends with this function.
    return {answer.status, answer.headers.get("Retry-After").transform([](auto v) { return std::string(v); }),
            request.extensions.contains<middleware::ThrottledLogin>(), checked};
}

TEST(LoginThrottle, TenFailuresThrottleTheAccountWhateverItsCredentials) {
    auto store = std::make_shared<CountingStore>();
    for (int i = 0; i < 10; ++i) EXPECT_EQ(attempt(store, LoginOutcome::refused).status, 401u) << i;
    // The eleventh attempt would authenticate, yet it is answered 429 before the checks run, and
    // the count asserted below stays at 10.
    const Attempt throttled = attempt(store, LoginOutcome::authenticated);
    EXPECT_EQ(throttled.status, 429u);
    EXPECT_EQ(throttled.retry_after, "1");
    EXPECT_TRUE(throttled.marked_throttled);
    EXPECT_FALSE(throttled.checked);
    EXPECT_EQ(store->counts.at({"r", "alice"}).count, 10);
}

TEST(LoginThrottle, OnlyAnAuthenticatedLoginClearsAndOnlyACountThatIsThere) {
    auto store = std::make_shared<CountingStore>();
    EXPECT_EQ(attempt(store, LoginOutcome::authenticated).status, 200u);
    EXPECT_EQ(store->writes, 0) << "a login without failures writes nothing";
    attempt(store, LoginOutcome::refused);
    // The 401 alone is not counted: the count stays 1, neither raised nor cleared.
    attempt(store, std::nullopt);  // TotpRequired, or a check that could not run
    EXPECT_EQ(store->counts.at({"r", "alice"}).count, 1);
    attempt(store, LoginOutcome::authenticated);
    EXPECT_FALSE(store->counts.contains({"r", "alice"}));
}

TEST(LoginThrottle, AStoreThatFailsLetsTheLoginGoOnAndCountsNothing) {
    auto store = std::make_shared<CountingStore>();
    store->failing = true;
    // Both the read and the recording fail here, yet the checks run and their 401 comes through
    // unchanged.
    const Attempt refused = attempt(store, LoginOutcome::refused);
    EXPECT_EQ(refused.status, 401u);
    EXPECT_TRUE(refused.checked);
    EXPECT_EQ(attempt(store, LoginOutcome::authenticated).status, 200u);
}

}  // namespace
}  // namespace sentrel::testing

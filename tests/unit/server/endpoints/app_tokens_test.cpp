// Minting app tokens: the token text and the stored record behind it.

#include <gtest/gtest.h>

#include "crypto/hash.hpp"
#include "unit/database/store_fixture.hpp"
#include "unit/server/endpoints/issued_tokens.hpp"
#include "session/session_time.hpp"

namespace sentrel {
namespace {

namespace asio = boost::asio;
using testing::issue_by_role;
using testing::strings;
using testing::take;

// Adds nothing to StoreTest, which supplies with_store() and file_; it only gives these tests a
// suite name.
class IssueAppToken : public testing::StoreTest {};

// Throws instead of asserting: the ASSERT macros end in a plain `return;`, which neither a
// function with a result nor a coroutine accepts.
database::AppToken stored(const std::optional<database::AppToken>& token) {
    if (!token) throw std::runtime_error("the issued token is not in the store");
    return *token;
}

TEST_F(IssueAppToken, TextIsThePrefixAndUrlSafeBase64OfThirtyTwoBytes) {
    with_store([](database::Database& store) -> asio::awaitable<void> {
        const std::string text = (co_await issue_by_role(store, "ci", strings(), 60, true)).text;
        // 32 bytes are 256 bits, and at 6 bits a character that takes 43 characters without
        // padding; with the 4 of the prefix the text has 47.
        EXPECT_EQ(text.size(), 47U);
        EXPECT_TRUE(text.starts_with("snt.")) << text;
        const std::string random = text.substr(4);
        // The padding sign '=' is not in this alphabet either, so a padded text would fail here.
        EXPECT_EQ(random.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos)
            << text;
    });
}

TEST_F(IssueAppToken, StoresOnlyTheDigestWithTheCallersValuesAndTheRole) {
    const auto policies = strings("deploy", "read");
    with_store([&](database::Database& store) -> asio::awaitable<void> {
        // The exact second of creation is unknown, so the clock is read on both sides of the call
        // and created_at must fall between. The expiry is then compared with created_at, not with
        // the clock.
        const std::int64_t before = session::unix_now();
        const std::string text = (co_await issue_by_role(store, "team/builder", policies, 600, false)).text;
        const std::int64_t after = session::unix_now();
        const database::AppToken token = stored(take(co_await store.lookup_app_token(crypto::sha256(text))));
        EXPECT_EQ(token.entity, "team/builder");
        EXPECT_EQ(token.policies, policies);
        EXPECT_FALSE(token.renewable);
        EXPECT_EQ(token.lease_duration_secs, 600);
        EXPECT_GE(token.created_at, before);
        EXPECT_LE(token.created_at, after);
        EXPECT_EQ(token.expiry, token.created_at + 600);
        // The role comes from the helper and the entity from the caller: "ci" and "team/builder"
        // must not be mixed up.
        EXPECT_EQ(token.role_kind, "approle");
        EXPECT_EQ(token.role_name, "ci");
        EXPECT_EQ(token.max_ttl_start, token.created_at);
    });
    EXPECT_EQ(file_.count("SELECT COUNT(*) FROM app_tokens"), 1);
}

TEST_F(IssueAppToken, TtlOfZeroOrBelowNeverExpiresAndKeepsTheTtlAsLease) {
    const std::vector<std::int64_t> ttls{0, -5};
    with_store([&](database::Database& store) -> asio::awaitable<void> {
        for (const std::int64_t ttl : ttls) {
            const std::string text = (co_await issue_by_role(store, "ci", strings(), ttl, true)).text;
            const database::AppToken token = stored(take(co_await store.lookup_app_token(crypto::sha256(text))));
            // An expiry of 0 marks a token without an end. Adding the ttl as it stands would give
            // -5 an end before the creation.
            EXPECT_EQ(token.expiry, 0) << ttl;
            EXPECT_EQ(token.lease_duration_secs, ttl);
        }
    });
}

// The longest life holds the end and the answer's lease, whatever the ttl; 0 is none.
TEST_F(IssueAppToken, TheLongestLifeHoldsTheEndAndTheLease) {
    // The end is given relative to the creation, because created_at is known only once the token
    // has been issued.
    struct Case {
        std::int64_t ttl;
        std::uint64_t max_ttl;
        std::int64_t life;  // after the creation; 0: never ends
        std::int64_t lease;
    };
    // In the first row the limit of 100 is shorter than the ttl of 600, so the token ends at
    // created_at + 100 and the answer's lease is 100. A ttl of 0 or -5, endless by itself, is cut
    // to 100 as well. The limit in the last row does not fit a signed 64-bit number; taken as one
    // it would be -1, yet the life must stay 60.
    const std::vector<Case> cases{{600, 100, 100, 100},
                                  {60, 100, 60, 60},
                                  {0, 100, 100, 100},
                                  {-5, 100, 100, 100},
                                  {0, 0, 0, 0},
                                  {60, std::numeric_limits<std::uint64_t>::max(), 60, 60}};
    with_store([&](database::Database& store) -> asio::awaitable<void> {
        for (const Case& c : cases) {
            const auto issued = co_await issue_by_role(store, "ci", strings(), c.ttl, true, c.max_ttl);
            const database::AppToken token = stored(take(co_await store.lookup_app_token(crypto::sha256(issued.text))));
            EXPECT_EQ(token.expiry, c.life == 0 ? 0 : token.created_at + c.life) << c.ttl << " " << c.max_ttl;
            EXPECT_EQ(issued.lease_duration, c.lease) << c.ttl << " " << c.max_ttl;
            // The record keeps the ttl that was asked for, even where the answer's lease was
            // shortened: 600 in the first row, not 100.
            EXPECT_EQ(token.lease_duration_secs, c.ttl);
        }
    });
}

TEST_F(IssueAppToken, HugeTtlSaturatesInsteadOfWrappingIntoThePast) {
    with_store([](database::Database& store) -> asio::awaitable<void> {
        // Added to a positive creation time this ttl overflows, so the end must stop at the
        // largest value, which here equals the ttl.
        const std::int64_t ttl = std::numeric_limits<std::int64_t>::max();
        const std::string text = (co_await issue_by_role(store, "ci", strings(), ttl, true)).text;
        const database::AppToken token = stored(take(co_await store.lookup_app_token(crypto::sha256(text))));
        EXPECT_EQ(token.expiry, ttl);
    });
}

// With equal arguments the texts can differ only through their random part. Both lookups must
// succeed, so the second token may not replace the first.
TEST_F(IssueAppToken, EqualCallsInOneSecondGiveDistinctLiveTokens) {
    with_store([](database::Database& store) -> asio::awaitable<void> {
        const std::string first = (co_await issue_by_role(store, "ci", strings(), 60, true)).text;
        const std::string second = (co_await issue_by_role(store, "ci", strings(), 60, true)).text;
        EXPECT_NE(first, second);
        EXPECT_TRUE(take(co_await store.lookup_app_token(crypto::sha256(first))).has_value());
        EXPECT_TRUE(take(co_await store.lookup_app_token(crypto::sha256(second))).has_value());
    });
}

}  // namespace
}  // namespace sentrel

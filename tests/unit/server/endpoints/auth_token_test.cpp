// Token self-service: lookup, renewal and revocation of the presented app token.

#include <gtest/gtest.h>

#include "crypto/hash.hpp"
#include "unit/server/endpoints/handler_fixture.hpp"
#include "middleware/app_token_extract.hpp"
#include "server/endpoints/auth_token_endpoints.hpp"
#include "unit/server/endpoints/issued_tokens.hpp"
#include "session/session_time.hpp"

namespace sentrel {
namespace {

namespace asio = boost::asio;
namespace ep = server::endpoints;
using nlohmann::json;
using testing::json_of;
using testing::take;

// Drives the lookup, renewal and revocation handlers of the app token endpoints against a
// database, and checks both the HTTP answer and the record left in the store. Except where claims
// are left out on purpose, a test stores a token, lets presenting build the request and hands that
// request to serve. The store is searched by the SHA-256 digest of a token, while the plain text
// travels in the request header. The claims are a snapshot of the record, so the token has to be
// stored before presenting runs, and later changes in the store do not reach the request.
std::vector<std::string> policies() { return {"deploy", "read"}; }

using Tokens = ep::AppTokenEndpoints;

class AuthTokenTest : public testing::HandlerTest {
protected:
    // Zero stands for no longest life, as the lookup that expects a null max_expire_time shows. A
    // new group is built at each call, so one test can present the same token under different
    // limits.
    Tokens tokens(std::uint64_t max_ttl_secs = 0) const { return {database(), max_ttl_secs}; }
    // A request presenting `token` as app_token_extract leaves it.
    asio::awaitable<http::Request> presenting(database::Database& store, const std::string& token) {
        http::Request call = request();
        // Starts from an empty map, so the claims inserted below are the only extension a handler
        // can find.
        call.extensions = http::TypeMap{};
        call.headers.set("X-Vault-Token", token);
        const auto stored = take(co_await store.lookup_app_token(crypto::sha256(token)));
        // A token the store does not know gets no claims, and the request then looks like one that
        // never passed the extraction.
        if (stored) call.extensions.insert(middleware::AppTokenClaims::from_db(*stored, session::unix_now(), 0));
        co_return call;
    }
    // Reads the record back by digest, so tests can compare what was written with what was
    // answered. A missing token throws instead of yielding an empty value, which ends the test at
    // the point of the loss.
    asio::awaitable<database::AppToken> stored(database::Database& store, const std::string& token) {
        const auto found = take(co_await store.lookup_app_token(crypto::sha256(token)));
        if (!found) throw std::runtime_error("token not stored");
        co_return *found;
    }
};

TEST_F(AuthTokenTest, LookupEchoesThePresentedTokenAndReportsItsRecord) {
    with_app([&](database::Database& store) -> asio::awaitable<void> {
        const std::string token = (co_await testing::issue_by_role(store, "web", policies(), 600, true)).text;
        auto call = co_await presenting(store, token);
        const http::Response answer = co_await serve(tokens(), &Tokens::lookup_self, call);
        EXPECT_EQ(answer.status, 200U);
        const json data = json_of(answer)["data"];
        EXPECT_EQ(data["id"], token);
        EXPECT_EQ(data["entity_id"], "web");
        EXPECT_EQ(data["policies"], json(policies()));
        EXPECT_EQ(data["renewable"], true);
        // The remaining time is counted at lookup, so a second may tick over after the issue: 600
        // or 599 are both right.
        EXPECT_GE(data["ttl"].get<std::int64_t>(), 599);
        EXPECT_LE(data["ttl"].get<std::int64_t>(), 600);
        EXPECT_EQ(data["creation_time"], (co_await stored(store, token)).created_at);
        // Checked on the raw text because the parsed JSON does not keep the order of keys; id has
        // to come first inside data.
        EXPECT_EQ(answer.body.find(R"({"data":{"id":)"), 0U) << answer.body;
    });
}

TEST_F(AuthTokenTest, NeverExpiringTokenReportsTtlZeroAndRenewsUnchanged) {
    with_app([&](database::Database& store) -> asio::awaitable<void> {
        // A lease of 0 makes a token without an end, which the store keeps as expiry 0.
        const std::string token = (co_await testing::issue_by_role(store, "web", policies(), 0, true)).text;
        auto lookup = co_await presenting(store, token);
        EXPECT_EQ(json_of(co_await serve(tokens(), &Tokens::lookup_self, lookup))["data"]["ttl"], 0);
        auto renew = co_await presenting(store, token);
        const http::Response answer = co_await serve(tokens(), &Tokens::renew_self, renew);
        EXPECT_EQ(answer.status, 200U);
        EXPECT_EQ(answer.body, R"({"auth":{"client_token":")" + token +
                                   R"(","lease_duration":0,"metadata":{},"policies":["deploy","read"],"renewable":true}})");
        // Adding a lease of 0 to the clock would store the present moment and end the token at
        // once, so 0 has to survive the renewal as it is.
        EXPECT_EQ((co_await stored(store, token)).expiry, 0);
    });
}

TEST_F(AuthTokenTest, RenewalGrantsOneLeaseFromNow) {
    with_app([&](database::Database& store) -> asio::awaitable<void> {
        // Issued 500 s ago with a 600 s lease: 100 s left.
        const std::int64_t now = session::unix_now();
        const auto digest = crypto::sha256(std::string_view("snt.renewal-test"));
        // Written by hand to put its times in the past. The three possible outcomes are far apart:
        // an untouched expiry is now + 100, a lease added to the old expiry gives now + 700, and a
        // lease counted from the renewal gives now + 600.
        const database::AppToken issued{.token_hash = {digest.begin(), digest.end()},
                              .entity = "web",
                              .policies = {},
                              .expiry = now + 100,
                              .renewable = true,
                              .lease_duration_secs = 600,
                              .created_at = now - 500,
                              .role_kind = {},
                              .role_name = {},
                              .max_ttl_start = now - 500};
        take(co_await store.issue_app_token(issued));
        auto renew = co_await presenting(store, "snt.renewal-test");
        const json auth = json_of(co_await serve(tokens(), &Tokens::renew_self, renew))["auth"];
        EXPECT_GE(auth["lease_duration"].get<std::int64_t>(), 599);
        const std::int64_t expiry = (co_await stored(store, "snt.renewal-test")).expiry;
        // The clock was read before the renewal and is read again after it, so the new expiry must
        // lie between the two readings plus 600, however slowly the test runs.
        EXPECT_GE(expiry, now + 600);
        EXPECT_LE(expiry, session::unix_now() + 600);
    });
}

// Under a longest life of 100 s: lookup shows its end, a renewal stops there, and once it is
// reached the renewal is refused. Without one, lookup shows null.
TEST_F(AuthTokenTest, TheLongestLifeShowsAtLookupAndHoldsRenewals) {
    with_app([&](database::Database& store) -> asio::awaitable<void> {
        // The lease of 600 s is far above the limit of 100 s, so the checks below can tell which
        // of the two decided.
        const std::string token = (co_await testing::issue_by_role(store, "web", policies(), 600, true, 100)).text;
        const database::AppToken issued = co_await stored(store, token);
        auto lookup = co_await presenting(store, token);
        const json data = json_of(co_await serve(tokens(100), &Tokens::lookup_self, lookup))["data"];
        EXPECT_EQ(data["max_expire_time"], issued.created_at + 100);
        EXPECT_LE(data["ttl"].get<std::int64_t>(), 100);
        // The same request put to a group without a limit gives null: the end shown comes from the
        // setting of the endpoints, not from the token alone.
        EXPECT_EQ(json_of(co_await serve(tokens(), &Tokens::lookup_self, lookup))["data"]["max_expire_time"], nullptr);

        auto renew = co_await presenting(store, token);
        const json auth = json_of(co_await serve(tokens(100), &Tokens::renew_self, renew))["auth"];
        EXPECT_LE(auth["lease_duration"].get<std::int64_t>(), 100);
        // A full lease would end near created_at + 600. The limit counts from the issue, so the
        // result is exact and does not depend on when the renewal ran.
        EXPECT_EQ((co_await stored(store, token)).expiry, issued.created_at + 100);

        // Issued 100 s ago: the longest life is over.
        const std::int64_t now = session::unix_now();
        const auto digest = crypto::sha256(std::string_view("snt.capped"));
        // The copy keeps entity, policies and the renewable flag; the new digest makes it a
        // separate token.
        database::AppToken old = issued;
        old.token_hash.assign(digest.begin(), digest.end());
        old.created_at = now - 100;
        old.max_ttl_start = now - 100;
        // The ordinary expiry is still 500 s ahead, so only the used-up longest life (now - 100 +
        // 100 = now) can cause the refusal.
        old.expiry = now + 500;
        take(co_await store.issue_app_token(old));
        auto late = co_await presenting(store, "snt.capped");
        const http::Response refused = co_await serve(tokens(100), &Tokens::renew_self, late);
        EXPECT_EQ(refused.status, 403U);
        EXPECT_EQ(refused.body, R"("Forbidden: unexpected DB error: token not found, expired, or not renewable")");
        // A refused renewal writes nothing: the expiry is neither extended nor cut back to the
        // limit.
        EXPECT_EQ((co_await stored(store, "snt.capped")).expiry, now + 500);
    });
}

TEST_F(AuthTokenTest, NonRenewableTokenIsRefusedAndStaysUsable) {
    with_app([&](database::Database& store) -> asio::awaitable<void> {
        const std::string token = (co_await testing::issue_by_role(store, "web", policies(), 600, false)).text;
        // Read before the attempt, so the comparison at the end shows that the refusal left the
        // record alone.
        const std::int64_t expiry = (co_await stored(store, token)).expiry;
        auto renew = co_await presenting(store, token);
        const http::Response answer = co_await serve(tokens(), &Tokens::renew_self, renew);
        EXPECT_EQ(answer.status, 403U);
        EXPECT_EQ(answer.body, R"("Forbidden: unexpected DB error: token not found, expired, or not renewable")");
        EXPECT_EQ((co_await stored(store, token)).expiry, expiry);
    });
}

TEST_F(AuthTokenTest, RevokeDeletesTheToken) {
    with_app([&](database::Database& store) -> asio::awaitable<void> {
        const std::string token = (co_await testing::issue_by_role(store, "web", policies(), 600, true)).text;
        // Built while the token still exists and used again after the revocation, when its claims
        // no longer match a record.
        auto revoke = co_await presenting(store, token);
        EXPECT_EQ((co_await serve(tokens(), &Tokens::revoke_self, revoke)).status, 204U);
        EXPECT_FALSE(take(co_await store.lookup_app_token(crypto::sha256(token))).has_value());
        // The claims outlived the token: lookup finds nothing behind them.
        const http::Response gone = co_await serve(tokens(), &Tokens::lookup_self, revoke);
        EXPECT_EQ(gone.status, 401U);
        EXPECT_EQ(gone.body, R"("Session error: token not found")");
    });
}

TEST_F(AuthTokenTest, WithoutClaimsEveryEndpointAnswersUnauthorized) {
    with_app([&](database::Database& store) -> asio::awaitable<void> {
        const Tokens group{store, 0};
        for (const auto& handler :
             testing::handlers_of(group, &Tokens::lookup_self, &Tokens::renew_self, &Tokens::revoke_self)) {
            // Comes straight from request() and not through presenting, so no claims are attached.
            // All three handlers must answer alike, with a message that differs from the one for
            // claims whose token is gone.
            auto call = request();
            const http::Response answer = co_await handler(call);
            EXPECT_EQ(answer.status, 401U);
            EXPECT_EQ(answer.body, R"("Session error: missing app token claims")");
        }
    });
}

}  // namespace
}  // namespace sentrel

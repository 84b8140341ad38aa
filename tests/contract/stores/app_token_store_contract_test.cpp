// The credential store contract for app tokens: live lookups, renewals and their longest life,
// unparsable policy lists, and tokens stored before they named their role.

#include "contract/stores/credential_store_contract.hpp"

namespace sentrel::testing {
namespace {

// The expiry rule is pinned with three tokens: 0 never ends, issued_at has already ended by the
// time of the lookup, and issued_at + 100 is still live. Live tokens must come back equal in every
// compared field, while ended and unknown ones both read as no value rather than as a failure.
TYPED_TEST(CredentialStoreContract, AppTokenLookupMatchesOnlyLiveTokens) {
    const std::int64_t issued_at = unix_now();
    const database::AppToken endless = app_token("endless", 0, false);
    database::AppToken without_policies = app_token("later", issued_at + 100, false);
    // An empty list has to survive the round trip as an empty list, so this token differs from the
    // others in its policies as well as its expiry.
    without_policies.policies.clear();
    this->with_store([&](database::Database& store) -> asio::awaitable<void> {
        take(co_await store.issue_app_token(endless));
        take(co_await store.issue_app_token(app_token("ending", issued_at, false)));
        take(co_await store.issue_app_token(without_policies));
        EXPECT_EQ(take(co_await store.lookup_app_token(digest("endless"))), endless);
        EXPECT_FALSE(take(co_await store.lookup_app_token(digest("ending"))).has_value());
        EXPECT_EQ(take(co_await store.lookup_app_token(digest("later"))), without_policies);
        EXPECT_FALSE(take(co_await store.lookup_app_token(digest("unknown"))).has_value());

        // The digest is already stored, so issuing the token again must fail as a query error
        // instead of replacing the row.
        EXPECT_EQ(kind_of(co_await store.issue_app_token(endless)), database::AuthDbError::Kind::Query);

        take(co_await store.revoke_app_token(digest("endless")));
        // Revoking a token that was never stored succeeds, so a caller cannot tell from the result
        // whether a row was removed.
        take(co_await store.revoke_app_token(digest("unknown")));
        EXPECT_FALSE(take(co_await store.lookup_app_token(digest("endless"))).has_value());
    });
    // Only "ending" has this expiry. Finding its row shows that the lookup hid the ended token
    // without deleting it, and that policies are stored as a JSON array.
    EXPECT_EQ(this->text("SELECT policies FROM app_tokens WHERE expiry = " + std::to_string(issued_at)),
              R"(["deploy"])");
}

TYPED_TEST(CredentialStoreContract, AppTokenRenewalMovesTheEndToNowPlusTheLease) {
    const std::int64_t start = unix_now();
    this->with_store([&](database::Database& store) -> asio::awaitable<void> {
        take(co_await store.issue_app_token(app_token("hour", start + 3600, true)));
        take(co_await store.issue_app_token(app_token("endless", 0, true)));
        take(co_await store.issue_app_token(app_token("fixed", 0, false)));
        take(co_await store.issue_app_token(app_token("expired", start, true)));

        // The second argument is the longest life in seconds, with 0 for no limit. The end moves
        // from start + 3600 to about start + 60, so a renewal can also shorten a token's life.
        take(co_await store.renew_app_token(digest("hour"), 0));
        // A second renewal in the same second writes the same expiry and still matches the row.
        take(co_await store.renew_app_token(digest("hour"), 0));
        const auto renewed = take(co_await store.lookup_app_token(digest("hour")))->expiry;
        // The clock may tick during the test, so the expiry is held between a time read before the
        // renewal and one read after it.
        EXPECT_GE(renewed, start + 60);
        EXPECT_LE(renewed, unix_now() + 60);

        take(co_await store.renew_app_token(digest("endless"), 0));
        EXPECT_EQ(take(co_await store.lookup_app_token(digest("endless")))->expiry, 0);

        // A token that is not renewable, one that has ended and one that is unknown fail with the
        // same text.
        for (const char* refused : {"fixed", "expired", "unknown"}) {
            EXPECT_EQ(failure_text(co_await store.renew_app_token(digest(refused), 0)),
                      "unexpected DB error: token not found, expired, or not renewable")
                << refused;
        }
    });
}

// A renewal under a longest life of 100 s ends where that does, counted from max_ttl_start or,
// where it is missing, the creation; at that end it is refused and nothing changes.
TYPED_TEST(CredentialStoreContract, AppTokenRenewalStopsAtTheLongestLife) {
    const std::int64_t start = unix_now();
    const auto made = [&](std::string_view text, std::int64_t expiry, std::int64_t lease,
                          std::optional<std::int64_t> max_ttl_start) {
        database::AppToken token = app_token(text, expiry, true);
        token.lease_duration_secs = lease;
        // Every token shares this creation time, so a differing end must come from the lease or
        // from max_ttl_start.
        token.created_at = start - 50;
        token.max_ttl_start = max_ttl_start;
        return token;
    };
    this->with_store([&](database::Database& store) -> asio::awaitable<void> {
        take(co_await store.issue_app_token(made("leased", start + 10, 60, start - 50)));
        take(co_await store.issue_app_token(made("short", start + 10, 20, start - 50)));
        take(co_await store.issue_app_token(made("older", start + 10, 60, std::nullopt)));
        // The end is start - 30 + 100 = start + 70. Counting from the creation would give start +
        // 50, so this case shows that max_ttl_start wins over created_at.
        take(co_await store.issue_app_token(made("upgraded", start + 10, 90, start - 30)));
        take(co_await store.issue_app_token(made("endless", 0, 0, start - 50)));
        // The longest life ends at start - 100 + 100 = start, although the token's own expiry is
        // still 10 s away.
        take(co_await store.issue_app_token(made("reached", start + 10, 60, start - 100)));
        const auto expiry_of = [&](std::string_view text) -> asio::awaitable<std::int64_t> {
            co_return take(co_await store.lookup_app_token(digest(text)))->expiry;
        };
        for (const char* text : {"leased", "short", "older", "upgraded", "endless"}) {
            take(co_await store.renew_app_token(digest(text), 100));
        }
        // The limit is start - 50 + 100 = start + 50, below now + 60. It comes from stored values
        // alone, so the check can be exact, unlike the one for "short", whose now + 20 stays under
        // the limit.
        EXPECT_EQ(co_await expiry_of("leased"), start + 50);
        EXPECT_GE(co_await expiry_of("short"), start + 20);
        EXPECT_LE(co_await expiry_of("short"), unix_now() + 20);
        EXPECT_EQ(co_await expiry_of("older"), start + 50);
        EXPECT_EQ(co_await expiry_of("upgraded"), start + 70);
        // A limit gives even a token without an end a finite expiry.
        EXPECT_EQ(co_await expiry_of("endless"), start + 50);

        EXPECT_EQ(failure_text(co_await store.renew_app_token(digest("reached"), 100)),
                  "unexpected DB error: token not found, expired, or not renewable");
        EXPECT_EQ(co_await expiry_of("reached"), start + 10);
        // Without the limit it renews as before.
        take(co_await store.renew_app_token(digest("reached"), 0));
        EXPECT_GE(co_await expiry_of("reached"), start + 60);
    });
}

// Stored policy lists that do not parse read as no policies, on app tokens and on roles.
TYPED_TEST(CredentialStoreContract, PolicyListsThatDoNotParseReadAsEmpty) {
    database::AppRole role = deployer();
    // The role starts with a policy, so an empty list read later can only come from the
    // overwritten text.
    role.token_policies = strings("read");
    this->with_store([&](database::Database& store) -> asio::awaitable<void> {
        take(co_await store.issue_app_token(app_token("t", 0, false)));
        take(co_await store.create_approle(role));
    });
    for (const char* unparsable : {"", "not json"}) {
        // The statement has no WHERE clause and changes every row; the table holds just the one
        // token issued above.
        this->sql(fmt::format("UPDATE app_tokens SET policies = '{}'", unparsable));
        this->sql(fmt::format("UPDATE approle_roles SET token_policies = '{}'", unparsable));
        this->with_store([&](database::Database& store) -> asio::awaitable<void> {
            EXPECT_TRUE(take(co_await store.lookup_app_token(digest("t")))->policies.empty()) << unparsable;
            EXPECT_TRUE(take(co_await store.get_approle_by_name("deployer"))->token_policies.empty()) << unparsable;
        });
    }
}

// A store of version 8 gets the tokens' role and longest-life columns at start; the tokens it
// held name no role, and their longest life counts from the upgrade.
TYPED_TEST(CredentialStoreContract, TokensStoredBeforeTheRoleColumnsCountTheirLifeFromTheUpgrade) {
    this->with_store([&](database::Database& store) -> asio::awaitable<void> {
        // The token is stored with a role, so the missing role checked later results from the
        // dropped columns.
        take(co_await store.issue_app_token(issued_by("stored", database::approle_role_kind, "gone")));
    });
    // The index goes before the columns because SQLite refuses to drop a column that an index
    // uses. MySQL needs the table named to drop an index.
    this->sql(std::string(TypeParam::name) == "MySQL" ? "ALTER TABLE app_tokens DROP INDEX app_tokens_role"
                                                      : "DROP INDEX app_tokens_role");
    for (const char* column : {"role_kind", "role_name", "max_ttl_start"}) {
        this->sql(fmt::format("ALTER TABLE app_tokens DROP COLUMN {}", column));
    }
    // The recorded version must match the reduced tables, so that the next opening runs the
    // upgrade.
    this->sql("UPDATE sentrel_schema SET version = 8 WHERE store = 'credential'");
    // Read before the store is reopened, since the upgrade runs during that opening and its time
    // must not fall below this bound.
    const std::int64_t before = unix_now();
    this->with_store([&](database::Database& store) -> asio::awaitable<void> {
        const auto token = take(co_await store.lookup_app_token(digest("stored")));
        EXPECT_TRUE(token);
        // The ASSERT macros use a plain return, which a coroutine does not allow, so the body
        // leaves by co_return before the token is dereferenced.
        if (!token) co_return;
        EXPECT_FALSE(token->role_kind);
        EXPECT_FALSE(token->role_name);
        // A missing start becomes 0 and fails here; the upper bound below would let it pass.
        EXPECT_GE(token->max_ttl_start.value_or(0), before);
        EXPECT_LE(token->max_ttl_start.value_or(0), unix_now());
    });
}

}  // namespace
}  // namespace sentrel::testing

// What the authentication middlewares read from a request: the realm of the query, Basic
// credentials, cookies and the app-token digest.

#include <gtest/gtest.h>

#include "crypto/hash.hpp"
#include "middleware/app_token_extract.hpp"
#include "middleware/cookies.hpp"
#include "middleware/extract_realm.hpp"
#include "middleware/username_password.hpp"

namespace {

using namespace sentrel::middleware;
using sentrel::http::Request;

Request with_header(std::string_view name, std::string_view value) {
    Request request;
    request.headers.add(name, value);
    return request;
}

TEST(RealmFromQuery, FirstExactRealmPairTakenRaw) {
    const std::vector<std::pair<std::string_view, std::optional<std::string_view>>> cases = {
        {"realm=a&realm=b", "a"},
        {"x=1&realm=acme", "acme"},
        {"Realm=acme", std::nullopt},
        {"realm", std::nullopt},
        {"realm&realm=later", "later"},
        {"realm=", ""},
        {"realm=my%20realm", "my%20realm"},
        {"realm=a+b", "a+b"},
        {"realm=a=b", "a=b"},
        {"", std::nullopt},
        {"&&realm=x&", "x"},
    };
    for (const auto& [query, expected] : cases) EXPECT_EQ(realm_id_from_query(query), expected) << query;
}

struct BasicCase {
    std::string header;
    std::optional<std::pair<std::string, std::string>> credentials;
};

TEST(BasicCredentials, OnlyStrictlyWellFormedHeadersCount) {
    // "alice:s3cret" = YWxpY2U6czNjcmV0; "bob:" = Ym9iOg==; ":pw" = OnB3; "a:b:c" = YTpiOmM=;
    // "alice" = YWxpY2U=; "é:x" in UTF-8 = w6k6eA==; "\xff:x" = /zp4
    const std::vector<BasicCase> cases = {
        {"Basic YWxpY2U6czNjcmV0", std::pair{"alice", "s3cret"}},
        {"bAsIc YWxpY2U6czNjcmV0", std::pair{"alice", "s3cret"}},
        {"Basic    YWxpY2U6czNjcmV0  ", std::pair{"alice", "s3cret"}},
        {"Basic\tYWxpY2U6czNjcmV0", std::nullopt},
        {"BasicYWxpY2U6czNjcmV0", std::nullopt},
        {"Bearer YWxpY2U6czNjcmV0", std::nullopt},
        {"Basic Ym9iOg", std::nullopt},  // padding left out
        {"Basic Ym9iOg==", std::pair{"bob", ""}},
        {"Basic OnB3", std::nullopt},  // empty username
        {"Basic YTpiOmM=", std::pair{"a", "b:c"}},
        {"Basic YWxpY2U=", std::nullopt},  // no colon
        {"Basic YWxp Y2U6czNjcmV0", std::nullopt},
        {"Basic w6k6eA==", std::pair{"\xc3\xa9", "x"}},
        {"Basic /zp4", std::nullopt},   // not UTF-8
        {"Basic _zp4", std::nullopt},   // URL-safe alphabet
        {"Basic Ym9iOh==", std::nullopt},  // non-zero trailing bits
        {"Basic YWxpY2U6czNjcmV0\x7f", std::nullopt},
        {"Basic ", std::nullopt},
    };
    for (const auto& [header, expected] : cases) {
        const auto found = extract_basic_auth_credentials(with_header("Authorization", header));
        ASSERT_EQ(found.has_value(), expected.has_value()) << header;
        if (!found) continue;
        EXPECT_EQ(found->username, expected->first) << header;
        EXPECT_EQ(found->password.view(), expected->second) << header;
    }
    EXPECT_FALSE(extract_basic_auth_credentials(Request{}));
}

TEST(BasicCredentials, FirstAuthorizationHeaderOnly) {
    Request request = with_header("authorization", "Bearer x");
    request.headers.add("Authorization", "Basic YWxpY2U6czNjcmV0");
    EXPECT_FALSE(extract_basic_auth_credentials(request));
}

TEST(Cookies, FirstNamedCookieOfReadableHeaders) {
    Request request;
    request.headers.add("Cookie", "broken; _ea_=ignored");
    request.headers.add("cookie", "a=1; _ea_=token.one; _ea_=token.two");
    request.headers.add("Cookie", "_ea_=token.three");
    EXPECT_EQ(request_cookie(request, "_ea_"), "token.one");
    EXPECT_EQ(request_cookie(request, "a"), "1");
    EXPECT_FALSE(request_cookie(request, "missing"));
    EXPECT_FALSE(request_cookie(with_header("Cookie", "=x; _ea_=y"), "_ea_"));
}

TEST(Cookies, SetCookieTextGivesItsPair) {
    const auto pair = parse_set_cookie("_ea_=abc.def; HttpOnly; SameSite=Strict; Path=/; Max-Age=60");
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->name, "_ea_");
    EXPECT_EQ(pair->value, "abc.def");
    EXPECT_EQ(parse_set_cookie("garbage").error(), "the cookie pair has no '='");
    EXPECT_EQ(parse_set_cookie("=v; Path=/").error(), "the cookie name is empty");
}

TEST(AppTokenHash, DigestOfTheFirstPlainHeaderValue) {
    Request request = with_header("x-vault-token", "svt.abc\tdef");
    request.headers.add("X-Vault-Token", "other");
    EXPECT_EQ(extract_app_token_hash(request), sentrel::crypto::sha256("svt.abc\tdef"));
    EXPECT_FALSE(extract_app_token_hash(with_header("X-Vault-Token", "svt.\xc3\xa9")));
    EXPECT_FALSE(extract_app_token_hash(Request{}));
}

TEST(AppTokenClaims, RemainingLifetimeLongestLifeOrLease) {
    sentrel::database::AppToken token{.token_hash = {1, 2}, .entity = "svc", .policies = {"read"}, .expiry = 1010,
                            .renewable = true, .lease_duration_secs = 600, .created_at = 1,
                            .role_kind = {}, .role_name = {}, .max_ttl_start = {}};
    EXPECT_EQ(AppTokenClaims::from_db(token, 1000, 0).ttl, 10);
    EXPECT_EQ(AppTokenClaims::from_db(token, 1010, 0).ttl, 0);
    EXPECT_EQ(AppTokenClaims::from_db(token, 2000, 0).ttl, 0);
    // The longest life, counted from the creation, comes first.
    EXPECT_EQ(AppTokenClaims::from_db(token, 1000, 1005).ttl, 6);
    token.expiry = 0;
    EXPECT_EQ(AppTokenClaims::from_db(token, 1000, 1005).ttl, 6);
    const auto claims = AppTokenClaims::from_db(token, 1000, 0);
    EXPECT_EQ(claims.ttl, 600);
    EXPECT_EQ(claims.entity, "svc");
    EXPECT_EQ(claims.policies, std::vector<std::string>{"read"});
    EXPECT_EQ(claims.token_hash, (std::vector<std::uint8_t>{1, 2}));
    EXPECT_TRUE(claims.renewable);
}

}  // namespace

// Session and certificate token claims: merged parts, "aud" forms, extra claims.

#include <gtest/gtest.h>

#include "read_helpers.hpp"
#include "sentrel_client/models/certificate_claims.hpp"
#include "sentrel_client/models/client_claims.hpp"

namespace {

using namespace models_test;
using sentrel_client::models::AuthScheme;
using sentrel_client::models::CertificateClaims;
using sentrel_client::models::ClientClaims;

// A sample with each part filled in, shared by the writing, round-trip and JSON value tests;
// changing it means changing their expected texts. The keys of zone are deliberately out of order
// in the input.
ClientClaims full_claims() {
    ClientClaims claims;
    claims.registered = {.iss = "https://issuer", .sub = "alice", .aud = std::vector<std::string>{"app"},
                         .exp = -5, .nbf = 10, .iat = 20, .jti = "id-1"};
    claims.authorization.roles = std::vector<std::string>{"admin", "ops"};
    claims.private_claims = {.auth_scheme = AuthScheme::Jwt, .realm_id = "r1"};
    claims.extra = {{"zone", nlohmann::json::parse(R"({"b":1,"a":[2,{"y":null,"x":"é"}]})")}};
    return claims;
}

TEST(ClientClaims, WritesOneFlatObjectInMemberOrder) {
    // The parts leave no trace in the output: registered claims come first, then roles, then the
    // private claims under the names as_as and as_rid, then the extra ones. Keys inside zone are
    // sorted, while the named members keep their declared order.
    EXPECT_EQ(codec::write_json(full_claims()),
              R"({"iss":"https://issuer","sub":"alice","aud":["app"],"exp":-5,"nbf":10,"iat":20,"jti":"id-1",)"
              R"("roles":["admin","ops"],"as_as":"jwt","as_rid":"r1","zone":{"a":[2,{"x":"é","y":null}],"b":1}})");

    // Unset members are left out here, not written as null.
    ClientClaims only_sub;
    only_sub.registered.sub = "alice";
    EXPECT_EQ(codec::write_json(only_sub), R"({"sub":"alice"})");

    // A list that is present but empty is kept, so it stays distinct from one that was never set.
    ClientClaims empty_lists;
    empty_lists.registered.aud = std::vector<std::string>{};
    empty_lists.authorization.roles = std::vector<std::string>{};
    EXPECT_EQ(codec::write_json(empty_lists), R"({"aud":[],"roles":[]})");
}

TEST(ClientClaims, ExtraClaimsNeverOverwriteNamedMembers) {
    ClientClaims claims;
    claims.registered.sub = "alice";
    // The name as_rid is dropped although realm_id is unset. Were it written, reading the token
    // back would turn the extra claim into a real realm, which the last check rules out.
    claims.extra = {{"sub", "mallory"}, {"as_rid", "_"}, {"note", 1}};
    const std::string written = codec::write_json(claims);
    EXPECT_EQ(written, R"({"sub":"alice","note":1})");
    EXPECT_EQ(read_ok<ClientClaims>(written).private_claims.realm_id, std::nullopt);
}

TEST(ClientClaims, ReadsMembersIntoTheirPartsAndTheRestIntoExtraClaims) {
    // A single audience text becomes a list of one and is written back as an array. The unknown
    // level claim may repeat and keeps 8, its last value. A null as_rid counts as unset and does
    // not end up among the extra claims.
    auto claims = read_ok<ClientClaims>(R"({"as_as":"dc","level":7,"aud":"app","level":8,"exp":-3,"as_rid":null})");
    EXPECT_EQ(claims.private_claims.auth_scheme, AuthScheme::DigitalCredentials);
    EXPECT_EQ(claims.private_claims.realm_id, std::nullopt);
    EXPECT_EQ(claims.registered.aud, std::vector<std::string>{"app"});
    EXPECT_EQ(claims.extra, (sentrel_client::models::ExtraClaims{{"level", 8}}));
    EXPECT_EQ(codec::write_json(claims), R"({"aud":["app"],"exp":-3,"as_as":"dc","level":8})");

    EXPECT_EQ(read_ok<ClientClaims>(R"({"aud":[]})").registered.aud, std::vector<std::string>{});
    EXPECT_EQ(read_ok<ClientClaims>(R"({"aud":null})").registered.aud, std::nullopt);
    EXPECT_EQ(read_ok<ClientClaims>(R"({"as_as":{"cc":null}})").private_claims.auth_scheme,
              AuthScheme::ClientCertificate);
    // No claim is required when reading, so an empty object equals a default record.
    EXPECT_EQ(read_ok<ClientClaims>("{}"), ClientClaims{});

    const std::string written = codec::write_json(full_claims());
    EXPECT_EQ(read_ok<ClientClaims>(written), full_claims());
    // Reading from an already parsed JSON value must give the same record as reading from text.
    EXPECT_EQ(*codec::read_json_value<ClientClaims>(nlohmann::json::parse(written)), full_claims());
}

class ClientClaimsFailure : public ::testing::TestWithParam<FailureCase> {};

// Claims are reported at the closing brace and not at the faulty value: {"exp":1.5} is 11
// characters long and gives column 11.
TEST_P(ClientClaimsFailure, IsReportedAtTheEndOfTheObject) {
    EXPECT_EQ(read_error<ClientClaims>(GetParam().text), GetParam().message);
}

// The named claim iss may not repeat, unlike an extra claim, where the last value wins. The two
// large numbers differ in kind: 2^63 is still an integer and merely out of range, while 2^64 has
// become a floating point number and is shown rounded. ClientClaims has no array form, so a
// sequence is refused before anything is consumed, at column 0. A trailing comma is a syntax error
// and is reported where the reader meets the brace.
INSTANTIATE_TEST_SUITE_P(
    Members, ClientClaimsFailure,
    ::testing::Values(
        FailureCase{R"({"exp":1.5})", "invalid type: floating point `1.5`, expected i64 at line 1 column 11"},
        FailureCase{R"({"exp":"1"})", "invalid type: string \"1\", expected i64 at line 1 column 11"},
        FailureCase{R"({"exp":9223372036854775808})",
                    "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 27"},
        FailureCase{R"({"exp":18446744073709551616})",
                    "invalid type: floating point `1.8446744073709552e19`, expected i64 at line 1 column 28"},
        FailureCase{R"({"iss":"a","iss":"b"})", "duplicate field `iss` at line 1 column 21"},
        FailureCase{R"({"aud":5})",
                    "invalid type: integer `5`, expected a string or an array of strings for 'aud' at line 1 column 9"},
        FailureCase{R"({"aud":{}})",
                    "invalid type: map, expected a string or an array of strings for 'aud' at line 1 column 10"},
        FailureCase{R"({"aud":true})",
                    "invalid type: boolean `true`, expected a string or an array of strings for 'aud' at line 1 "
                    "column 12"},
        FailureCase{R"({"aud":["a",1]})", "invalid type: integer `1`, expected a string at line 1 column 15"},
        FailureCase{R"({"roles":[1]})", "invalid type: integer `1`, expected a string at line 1 column 13"},
        FailureCase{R"({"as_as":"UP"})",
                    "unknown variant `UP`, expected one of `up`, `jwt`, `f2`, `dc`, `cc` at line 1 column 14"},
        // Registered claims before authorization claims before private claims.
        FailureCase{R"({"as_as":"x","roles":5,"exp":1.5})",
                    "invalid type: floating point `1.5`, expected i64 at line 1 column 33"},
        FailureCase{R"({"as_as":"x","roles":5})", "invalid type: integer `5`, expected a sequence at line 1 column 23"},
        FailureCase{R"(["alice"])", "invalid type: sequence, expected struct ClientClaims at line 1 column 0"},
        FailureCase{R"({"sub":"a",})", "trailing comma at line 1 column 12"}));

TEST(ClientClaims, DebugFormNamesTheParts) {
    ClientClaims claims;
    claims.registered.sub = "alice";
    claims.private_claims.auth_scheme = AuthScheme::UsernamePassword;
    claims.extra = {{"n", 1}};
    // Unlike the JSON, the debug form keeps the nesting, shows unset members as None and names the
    // scheme by its enumerator instead of its short text. The private_claims member appears as
    // "private".
    EXPECT_EQ(codec::debug_value(claims).compact(),
              "ClientClaims { registered: RegisteredClaims { iss: None, sub: Some(\"alice\"), aud: None, exp: None, "
              "nbf: None, iat: None, jti: None }, authorization: AuthorizationClaims { roles: None }, private: "
              "AuthPrivateClaims { auth_scheme: Some(UsernamePassword), realm_id: None }, extra: {\"n\": 1} }");
}

TEST(ClientClaims, JsonValueHasTheWrittenMembers) {
    // A JSON value keeps its members sorted by name, so this text is alphabetical where write_json
    // follows the declared order. The content is the same.
    EXPECT_EQ(codec::to_json_value(full_claims()).dump(),
              R"({"as_as":"jwt","as_rid":"r1","aud":["app"],"exp":-5,"iat":20,"iss":"https://issuer","jti":"id-1",)"
              R"("nbf":10,"roles":["admin","ops"],"sub":"alice","zone":{"a":[2,{"x":"é","y":null}],"b":1}})");
}

TEST(CertificateClaims, WritesNamedMembersThenExtraClaims) {
    // These claims are written under realm_id and auth_scheme, not the short names session tokens
    // use. The line feeds in the key become escapes in the output, and the unset subject is left
    // out.
    CertificateClaims claims{.realm_id = "r1", .sub = std::nullopt, .auth_scheme = AuthScheme::ClientCertificate,
                             .verification_key = "-----BEGIN PUBLIC KEY-----\nAA==\n", .iat = 1, .exp = 2, .extra = {}};
    EXPECT_EQ(codec::write_json(claims),
              R"({"realm_id":"r1","auth_scheme":"cc","verification_key":"-----BEGIN PUBLIC KEY-----\nAA==\n",)"
              R"("iat":1,"exp":2})");

    claims.sub = "alice";
    // The extra realm_id and exp are dropped in favour of the record's own values, so an added
    // claim can neither change the realm nor extend the expiry from 2 to 99. The device claim has
    // no named counterpart and follows at the end.
    claims.extra = {{"device", "phone"}, {"realm_id", "_"}, {"exp", 99}};
    EXPECT_EQ(codec::write_json(claims),
              R"({"realm_id":"r1","sub":"alice","auth_scheme":"cc","verification_key":"-----BEGIN PUBLIC KEY-----\nAA==\n",)"
              R"("iat":1,"exp":2,"device":"phone"})");
}

}  // namespace

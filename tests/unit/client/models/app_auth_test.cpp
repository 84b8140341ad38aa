// Machine-authentication requests, responses and envelopes.

#include <gtest/gtest.h>

#include "read_helpers.hpp"
#include "sentrel_client/dto/app_auth.hpp"

namespace {

using namespace models_test;
namespace dto = sentrel_client::dto;

TEST(AppAuthRequests, DefaultsFromObjectAndArrayForms) {
    // Neither text carries any field, so both forms must end in the same defaults.
    for (std::string_view text : {"{}", "[]"}) {
        const auto role = read_ok<dto::AppRoleRoleRequest>(text);
        EXPECT_EQ(role.secret_id_ttl, 0);
        EXPECT_EQ(role.token_ttl, 3600);
        EXPECT_TRUE(role.token_policies.empty());
        EXPECT_TRUE(role.bind_secret_id);
        const auto secret = read_ok<dto::AppRoleSecretIdRequest>(text);
        EXPECT_EQ(secret.ttl, 0);
        EXPECT_EQ(secret.num_uses, 0);
    }
    // A negative lifetime is kept as given, because reading checks the type and not the range. The
    // unknown member is skipped whole, nested values included.
    EXPECT_EQ(read_ok<dto::AppRoleRoleRequest>(R"({"token_ttl":-5,"other":{"a":[1,{}]}})").token_ttl, -5);

    // An array may stop early when the remaining fields are optional: one element fills role_id
    // and leaves secret_id empty.
    const auto login = read_ok<dto::AppRoleLoginRequest>(R"(["role-1"])");
    EXPECT_EQ(login.role_id, "role-1");
    EXPECT_EQ(login.secret_id, std::nullopt);
    // An explicit null means the same as leaving the member out.
    EXPECT_EQ(read_ok<dto::AppRoleLoginRequest>(R"({"role_id":"r","secret_id":null})").secret_id, std::nullopt);

    // With the key address given, the other fields fall back to empty lists, 3600 and no issuer.
    const auto k8s = read_ok<dto::K8sRoleRequest>(R"({"jwks_url":"https://k/keys"})");
    EXPECT_TRUE(k8s.bound_service_account_names.empty());
    EXPECT_TRUE(k8s.bound_service_account_namespaces.empty());
    EXPECT_TRUE(k8s.bound_audiences.empty());
    EXPECT_EQ(k8s.token_ttl, 3600);
    EXPECT_EQ(k8s.expected_issuer, std::nullopt);
}

// Each parameter pairs the error text actually produced with the expected one. The target type
// differs from case to case and a test parameter cannot carry a type, so the reading is done while
// the parameters are built and the test body just compares.
class AppAuthFailure : public ::testing::TestWithParam<std::pair<std::string, std::string>> {};

TEST_P(AppAuthFailure, IsReported) { EXPECT_EQ(GetParam().first, GetParam().second); }

// Columns count from 1 and show how far the reader had come. A wrong scalar is reported at its
// last character: null in the first case ends at column 16. A missing field is noticed at the
// closing brace, so {"secret_id":"s"} gives column 17, its full length. An extra array element is
// reported where it starts, column 10 for the third one here. The number of elements in a length
// error counts optional fields as well: AppRoleLoginRequest asks for 2 although one is enough.
// 3600.0 is refused because integer fields take no fraction, even a zero one.
INSTANTIATE_TEST_SUITE_P(
    Requests, AppAuthFailure,
    ::testing::Values(
        std::pair{read_error<dto::AppRoleSecretIdRequest>(R"({"num_uses":null})"),
                  std::string("invalid type: null, expected i64 at line 1 column 16")},
        std::pair{read_error<dto::AppRoleLoginRequest>("[]"),
                  std::string("invalid length 0, expected struct AppRoleLoginRequest with 2 elements at line 1 column 2")},
        std::pair{read_error<dto::AppRoleLoginRequest>(R"({"secret_id":"s"})"),
                  std::string("missing field `role_id` at line 1 column 17")},
        std::pair{read_error<dto::K8sLoginRequest>("{}"), std::string("missing field `role` at line 1 column 2")},
        std::pair{read_error<dto::K8sLoginRequest>(R"(["r"])"),
                  std::string("invalid length 1, expected struct K8sLoginRequest with 2 elements at line 1 column 5")},
        std::pair{read_error<dto::K8sLoginRequest>(R"(["r","j","x"])"),
                  std::string("trailing characters at line 1 column 10")},
        std::pair{read_error<dto::AppRoleDestroySecretIdRequest>("[]"),
                  std::string("invalid length 0, expected struct AppRoleDestroySecretIdRequest with 1 element at line 1 "
                              "column 2")},
        std::pair{read_error<dto::K8sRoleRequest>(R"({"jwks_url":"u","token_ttl":3600.0})"),
                  std::string("invalid type: floating point `3600.0`, expected i64 at line 1 column 34")},
        std::pair{read_error<dto::K8sRoleRequest>("[]"),
                  std::string("invalid length 0, expected struct K8sRoleRequest with 6 elements at line 1 column 2")},
        std::pair{read_error<dto::AppRoleRoleRequest>(R"({"token_policies":"p"})"),
                  std::string("invalid type: string \"p\", expected a sequence at line 1 column 21")},
        std::pair{read_error<dto::K8sLoginRequest>("42"),
                  std::string("invalid type: integer `42`, expected struct K8sLoginRequest at line 1 column 2")}));

TEST(AppAuthResponses, EnvelopesWriteOneMemberWithEveryFieldOfTheRecord) {
    // The accented letter is written as UTF-8 and not as an escape, and empty lists and maps stay
    // in the output as [] and {}.
    EXPECT_EQ(codec::write_json(dto::AppAuthResponse{.auth = {.client_token = "t\u00e9", .renewable = true,
                                                              .lease_duration = 3600, .policies = {}, .metadata = {}}}),
              R"({"auth":{"client_token":"té","renewable":true,"lease_duration":3600,"policies":[],"metadata":{}}})");
    // The line feed in the metadata value must come out as the two characters backslash and n; the
    // expected text is a raw string, so it holds exactly those.
    EXPECT_EQ(codec::write_json(dto::AppAuthResponse{.auth = {.client_token = "t", .renewable = false,
                                                              .lease_duration = 0, .policies = {"p"},
                                                              .metadata = {{"role", "r\n"}}}}),
              R"({"auth":{"client_token":"t","renewable":false,"lease_duration":0,"policies":["p"],"metadata":{"role":"r\n"}}})");
    // The outer braces build the envelope and the inner ones the record it wraps, which is written
    // under "data". An issuer that is not set appears as null, so the member is present either
    // way.
    EXPECT_EQ(codec::write_json(dto::K8sRoleConfigResponse{{.jwks_url = "u", .bound_service_account_names = {},
                                                            .bound_service_account_namespaces = {"ns"}, .token_ttl = 60,
                                                            .expected_issuer = std::nullopt, .bound_audiences = {}}}),
              R"({"data":{"jwks_url":"u","bound_service_account_names":[],"bound_service_account_namespaces":["ns"],)"
              R"("token_ttl":60,"expected_issuer":null,"bound_audiences":[]}})");
    // Members come out in the order they are expected here, not alphabetically. The comparison is
    // on text, so reordering the record's fields fails this test even though the JSON would mean
    // the same.
    EXPECT_EQ(codec::write_json(dto::AppRoleRoleConfigResponse{{.role_id = "r", .token_ttl = 60, .secret_id_ttl = 0,
                                                                .bind_secret_id = true, .token_policies = {"p"}}}),
              R"({"data":{"role_id":"r","token_ttl":60,"secret_id_ttl":0,"bind_secret_id":true,"token_policies":["p"]}})");
    // A ttl of -1 is written as it stands, and the unset expiry time becomes null.
    EXPECT_EQ(codec::write_json(dto::AppTokenLookupResponse{{.id = "i", .entity_id = "e", .policies = {},
                                                             .renewable = true, .ttl = -1, .creation_time = 5,
                                                             .max_expire_time = std::nullopt}}),
              R"({"data":{"id":"i","entity_id":"e","policies":[],"renewable":true,"ttl":-1,"creation_time":5,)"
              R"("max_expire_time":null}})");
    // With the optional set, its bare number takes the place of null and nothing else in the shape
    // changes.
    EXPECT_EQ(codec::write_json(dto::AppTokenLookupResponse{{.id = "i", .entity_id = "e", .policies = {"p"},
                                                             .renewable = true, .ttl = 60, .creation_time = 5,
                                                             .max_expire_time = 2764805}}),
              R"({"data":{"id":"i","entity_id":"e","policies":["p"],"renewable":true,"ttl":60,"creation_time":5,)"
              R"("max_expire_time":2764805}})");
    EXPECT_EQ(codec::write_json(dto::AppRoleSecretIdResponse{{.secret_id = "s", .secret_id_accessor = "a"}}),
              R"({"data":{"secret_id":"s","secret_id_accessor":"a"}})");
    EXPECT_EQ(codec::write_json(dto::AppRoleRoleIdResponse{{.role_id = "r"}}), R"({"data":{"role_id":"r"}})");
    // An empty list keeps its "keys" member, so a client can tell an empty result from a missing
    // one.
    EXPECT_EQ(codec::write_json(dto::AppRoleListResponse{{.keys = {}}}), R"({"data":{"keys":[]}})");
}

}  // namespace

// Realms and their authentication parameters, from JSON text and from stored JSON values.

#include <gtest/gtest.h>

#include "read_helpers.hpp"
#include "sentrel_client/models/realm.hpp"

namespace {

using namespace models_test;
using sentrel_client::models::Realm;
using sentrel_client::params::IdpParams;
using sentrel_client::params::JwtParams;
using sentrel_client::params::RealmAuthParams;
using sentrel_client::params::TotpRealmParams;
using sentrel_client::params::UsernamePasswordParams;

TEST(Realm, WritesTheAdministrationRealmExample) {
    Realm realm;
    realm.id = "_";
    realm.auth_params.username_password_params = UsernamePasswordParams{.allow_expired_passwords = true};
    realm.session_max_age_seconds = 3600;
    realm.session_max_stale_age_seconds = 3600;
    const std::string written = codec::write_json(realm);
    EXPECT_EQ(written,
              R"({"id":"_","auth_params":{"jwt_params":null,"username_password_params":{"allow_expired_passwords":true}},)"
              R"("session_max_age_seconds":3600,"session_max_stale_age_seconds":3600,"certificate_max_age_seconds":31536000})");
    EXPECT_EQ(read_ok<Realm>(written), realm);
}

TEST(Realm, ReadsDefaultsAndWritesThemBack) {
    auto realm = read_ok<Realm>(
        R"({"ID":"x","id":"r","auth_params":{},"session_max_age_seconds":-1,"session_max_stale_age_seconds":0})");
    EXPECT_EQ(realm.certificate_max_age_seconds, 31536000);
    EXPECT_EQ(realm.auth_params, RealmAuthParams{});
    EXPECT_EQ(codec::write_json(realm),
              R"({"id":"r","auth_params":{"jwt_params":null,"username_password_params":null},)"
              R"("session_max_age_seconds":-1,"session_max_stale_age_seconds":0,"certificate_max_age_seconds":31536000})");
    EXPECT_EQ(read_ok<Realm>(R"(["r",{},1,2])").certificate_max_age_seconds, 31536000);
}

class RealmFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(RealmFailure, IsReported) { EXPECT_EQ(read_error<Realm>(GetParam().text), GetParam().message); }

INSTANTIATE_TEST_SUITE_P(
    Fields, RealmFailure,
    ::testing::Values(
        FailureCase{R"({"id":"r","auth_params":null,"session_max_age_seconds":1,"session_max_stale_age_seconds":1})",
                    "invalid type: null, expected struct RealmAuthParams at line 1 column 28"},
        FailureCase{R"({"id":"r","session_max_age_seconds":1,"session_max_stale_age_seconds":1})",
                    "missing field `auth_params` at line 1 column 72"},
        FailureCase{R"({"ID":"r","auth_params":{},"session_max_stale_age_seconds":1})",
                    "missing field `id` at line 1 column 61"},
        FailureCase{R"({"id":"r","id":"s"})", "duplicate field `id` at line 1 column 14"},
        FailureCase{R"({"id":"r","auth_params":{},"session_max_age_seconds":3600.0})",
                    "invalid type: floating point `3600.0`, expected i64 at line 1 column 59"},
        FailureCase{R"(["r",{},1])", "invalid length 3, expected struct Realm with 5 elements at line 1 column 10"},
        FailureCase{R"(["r",{},1,2,3,4])", "trailing characters at line 1 column 15"},
        FailureCase{R"(["r",{"totp_params":{"step":null}},1,2])",
                    "invalid type: null, expected u64 at line 1 column 32"},
        FailureCase{R"(["r",{"totp_params":{"step":-1}},1,2])",
                    "invalid value: integer `-1`, expected u64 at line 1 column 30"},
        FailureCase{R"(["r",{"totp_params":{"step":18446744073709551616}},1,2])",
                    "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 48"},
        FailureCase{R"(["r",{"jwt_params":{}},1,2])", "missing field `idp_params` at line 1 column 21"},
        FailureCase{R"(["r",{"jwt_params":{"idp_params":{}}},1,2])",
                    "invalid type: map, expected a sequence at line 1 column 33"},
        FailureCase{R"(["r",{"jwt_params":{"idp_params":[["i"]]}},1,2])",
                    "invalid length 1, expected struct IdpParams with 3 elements at line 1 column 39"},
        FailureCase{R"(["r",{"username_password_params":{}},1,2])",
                    "missing field `allow_expired_passwords` at line 1 column 35"},
        FailureCase{R"(["r",{"username_password_params":[]},1,2])",
                    "invalid length 0, expected struct UsernamePasswordParams with 1 element at line 1 column 35"},
        FailureCase{R"(["r",[],1,2])", "invalid length 0, expected struct RealmAuthParams with 3 elements at line 1 column 7"},
        FailureCase{R"(["r",[null,null,null,null]],1,2])", "trailing characters at line 1 column 22"}));

TEST(RealmAuthParams, TotpAndIdentityProviderDefaults) {
    for (std::string_view totp : {R"({})", R"([])"}) {
        EXPECT_EQ(read_ok<TotpRealmParams>(totp), (TotpRealmParams{.algorithm = "SHA1", .step = 30}));
    }
    EXPECT_EQ(read_ok<TotpRealmParams>(R"(["sha256"])"), (TotpRealmParams{.algorithm = "sha256", .step = 30}));
    EXPECT_EQ(codec::write_json(read_ok<TotpRealmParams>(R"({"algorithm":"sha256"})")), R"({"algorithm":"sha256","step":30})");

    auto params = read_ok<RealmAuthParams>(
        R"({"jwt_params":{"idp_params":[{"jwt_issuer_uri":"https://i","jwks_uri":"https://i/k","jwt_audience":null}]},)"
        R"("username_password_params":null})");
    EXPECT_EQ(params.username_password_params, std::nullopt);
    EXPECT_EQ(codec::write_json(params),
              R"({"jwt_params":{"idp_params":[{"jwt_issuer_uri":"https://i","jwks_uri":"https://i/k","jwt_audience":null}],)"
              R"("smallest_refresh_interval_seconds":null},"username_password_params":null})");
    EXPECT_EQ(codec::write_json(read_ok<RealmAuthParams>(R"({"jwt_params":{"idp_params":[]}})")),
              R"({"jwt_params":{"idp_params":[],"smallest_refresh_interval_seconds":null},"username_password_params":null})");
}

TEST(RealmAuthParams, StoredTextAndStoredValueReadAlike) {
    RealmAuthParams params;
    params.jwt_params = JwtParams{.idp_params = {IdpParams{.jwt_issuer_uri = "https://i", .jwks_uri = "https://i/k",
                                                           .jwt_audience = "api"}},
                                  .smallest_refresh_interval_seconds = 60};
    params.username_password_params = UsernamePasswordParams{.allow_expired_passwords = false};
    params.totp_params = TotpRealmParams{.algorithm = "SHA256", .step = 60};

    const std::string text = codec::write_json(params);
    const nlohmann::json value = codec::to_json_value(params);
    EXPECT_EQ(read_ok<RealmAuthParams>(text), params);
    EXPECT_EQ(*codec::read_json_value<RealmAuthParams>(value), params);
    EXPECT_EQ(*codec::read_json_value<RealmAuthParams>(nlohmann::json::parse(R"([null,[false],["SHA1"]])")),
              (RealmAuthParams{.jwt_params = std::nullopt,
                               .username_password_params = UsernamePasswordParams{},
                               .totp_params = TotpRealmParams{}}));

    auto refused = codec::read_json_value<RealmAuthParams>(nlohmann::json::parse(R"({"totp_params":{"step":-3}})"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "invalid value: integer `-3`, expected u64");
}

}  // namespace

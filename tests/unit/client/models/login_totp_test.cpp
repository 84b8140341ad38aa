// Login and TOTP enrolment bodies.

#include <gtest/gtest.h>

#include "read_helpers.hpp"
#include "sentrel_client/dto/totp.hpp"
#include "sentrel_client/models/login.hpp"

namespace {

using namespace models_test;
using sentrel_client::dto::TotpGenerateRequest;
using sentrel_client::dto::TotpGenerateResponse;
using sentrel_client::dto::TotpVerifyRequest;
using sentrel_client::models::AuthenticationResult;
using sentrel_client::models::LoginRequest;
using sentrel_client::models::LoginStep;

TEST(Login, RequestAndAnswer) {
    for (std::string_view text : {"{}", R"({"totp_code":null})", "[null]"}) {
        EXPECT_EQ(read_ok<LoginRequest>(text).totp_code, std::nullopt) << text;
    }
    EXPECT_EQ(read_ok<LoginRequest>(R"({"totp_code":"012345"})").totp_code, "012345");
    EXPECT_EQ(read_error<LoginRequest>("[]"), "invalid length 0, expected struct LoginRequest with 1 element at line 1 column 2");
    EXPECT_EQ(read_error<LoginRequest>(R"({"totp_code":12345})"),
              "invalid type: integer `12345`, expected a string at line 1 column 18");

    EXPECT_EQ(codec::write_json(AuthenticationResult{.next_step = LoginStep::TotpRequired, .session_id = std::nullopt}),
              R"({"next_step":"TotpRequired","session_id":null})");
    EXPECT_EQ(codec::write_json(AuthenticationResult{.next_step = LoginStep::Authenticated, .session_id = "ab"}),
              R"({"next_step":"Authenticated","session_id":"ab"})");
}

TEST(TotpEnrolment, RequestsAndAnswer) {
    EXPECT_EQ(read_ok<TotpGenerateRequest>(R"({"username":"u"})"), (TotpGenerateRequest{.username = "u", .issuer = {}}));
    EXPECT_EQ(read_error<TotpGenerateRequest>(R"({"issuer":"i"})"), "missing field `username` at line 1 column 14");
    EXPECT_EQ(read_error<TotpGenerateRequest>(R"(["u"])"),
              "invalid length 1, expected struct TotpGenerateRequest with 2 elements at line 1 column 5");

    EXPECT_EQ(read_ok<TotpVerifyRequest>(R"({"secret":"S","extra":[{}],"token":"007","username":"u"})"),
              (TotpVerifyRequest{.username = "u", .token = "007", .secret = "S", .issuer = {}}));
    EXPECT_EQ(read_error<TotpVerifyRequest>(R"({"username":"u","secret":"S"})"),
              "missing field `token` at line 1 column 29");
    EXPECT_EQ(read_error<TotpVerifyRequest>(R"({"username":"u","token":"1"})"),
              "missing field `secret` at line 1 column 28");

    const TotpGenerateResponse answer{.secret_base32 = "JBSWY3DP", .otpauth_url = "otpauth://totp/i:u?secret=JBSWY3DP"};
    EXPECT_EQ(codec::write_json(answer), R"({"secret_base32":"JBSWY3DP","otpauth_url":"otpauth://totp/i:u?secret=JBSWY3DP"})");
    EXPECT_EQ(codec::debug_value(answer).compact().find("JBSWY3DP"), std::string::npos);
}

}  // namespace

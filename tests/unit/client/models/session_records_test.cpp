// Stored sessions and the bodies of the session service.

#include <gtest/gtest.h>

#include "read_helpers.hpp"
#include "sentrel_client/dto/sessions.hpp"
#include "sentrel_client/models/session_data.hpp"

namespace {

using namespace models_test;
using sentrel_client::dto::DeleteSessionsRequest;
using sentrel_client::dto::GetSessionRequest;
using sentrel_client::dto::GetSessionsForClientsResponse;
using sentrel_client::dto::SessionsAction;
using sentrel_client::dto::UpsertSessionRequest;
using sentrel_client::models::AuthScheme;
using sentrel_client::models::SessionData;

TEST(SessionData, KeepsTheQuotedSchemeTextThroughJson) {
    const SessionData session{.session_id = "ab12", .realm_id = "r", .username = "u",
                              .auth_scheme = codec::write_json(AuthScheme::Jwt), .cookie_string = "_ea_=t; Path=/",
                              .max_stale_age_seconds = 600, .max_age_seconds = 3600, .created_at = -1};
    const std::string written = codec::write_json(session);
    EXPECT_EQ(written,
              R"({"session_id":"ab12","realm_id":"r","username":"u","auth_scheme":"\"jwt\"","cookie_string":"_ea_=t; Path=/",)"
              R"("max_stale_age_seconds":600,"max_age_seconds":3600,"created_at":-1})");
    EXPECT_EQ(read_ok<SessionData>(written).auth_scheme, "\"jwt\"");
    EXPECT_EQ(read_ok<SessionData>(R"(["ab12","r","u","\"jwt\"","_ea_=t; Path=/",600,3600,-1])"), session);
    EXPECT_EQ(read_ok<SessionData>(R"({"stale_at":{"x":[1]},)" + written.substr(1)), session);
    EXPECT_EQ(codec::debug_value(session).compact().find("_ea_=t"), std::string::npos);
}

class SessionFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(SessionFailure, IsReported) { EXPECT_EQ(read_error<SessionData>(GetParam().text), GetParam().message); }

INSTANTIATE_TEST_SUITE_P(
    Fields, SessionFailure,
    ::testing::Values(
        FailureCase{R"({"session_id":"s","realm_id":"r","username":"u","auth_scheme":"\"up\"","cookie_string":"c",)"
                    R"("max_stale_age_seconds":1,"created_at":1})",
                    "missing field `max_age_seconds` at line 1 column 132"},
        FailureCase{R"({"session_id":"s","realm_id":"r","realm_id":"q"})", "duplicate field `realm_id` at line 1 column 43"},
        FailureCase{R"(["s","r","u","\"up\"","c",1,2])",
                    "invalid length 7, expected struct SessionData with 8 elements at line 1 column 30"},
        FailureCase{R"(["s","r","u","\"up\"","c",1,2,3,4])", "trailing characters at line 1 column 33"},
        FailureCase{R"(["s","r","u","\"up\"","c",1,2,3.5])", "invalid type: floating point `3.5`, expected i64 at line 1 column 33"}));

TEST(SessionService, ReadsRequestBodies) {
    auto upsert = read_ok<UpsertSessionRequest>(
        R"({"session_id":"s","realm":{"id":"r","auth_params":{},"session_max_age_seconds":60,)"
        R"("session_max_stale_age_seconds":30},"authenticated_client":{"username":"u","auth_scheme":"up"},"session_value":"v"})");
    EXPECT_EQ(upsert.realm.session_max_stale_age_seconds, 30);
    EXPECT_EQ(upsert.authenticated_client.auth_scheme, AuthScheme::UsernamePassword);
    EXPECT_EQ(read_error<UpsertSessionRequest>(R"(["s"])"),
              "invalid length 1, expected struct UpsertSessionRequest with 4 elements at line 1 column 5");

    for (std::string_view text : {R"({"authenticated_clients":[]})", R"({"authenticated_clients":[],"sessions_action":null})",
                                  R"({"authenticated_clients":[],"Sessions_Action":"LogoutAllSessions"})"}) {
        EXPECT_EQ(read_ok<GetSessionRequest>(text), GetSessionRequest{}) << text;
    }
    EXPECT_EQ(read_ok<GetSessionRequest>(R"([[["u","cc"]],{"LogoutAllSessions":null}])").sessions_action,
              SessionsAction::LogoutAllSessions);
    EXPECT_EQ(read_error<GetSessionRequest>(R"({"authenticated_clients":[],"sessions_action":"logoutallsessions"})"),
              "unknown variant `logoutallsessions`, expected `LogoutOtherSessions` or `LogoutAllSessions` at line 1 "
              "column 65");
    EXPECT_EQ(read_error<GetSessionRequest>(R"({"sessions_action":"LogoutOtherSessions"})"),
              "missing field `authenticated_clients` at line 1 column 41");

    EXPECT_EQ(read_ok<DeleteSessionsRequest>(R"({"session_ids":[]})"), DeleteSessionsRequest{});
    EXPECT_EQ(read_error<DeleteSessionsRequest>(R"({"session_ids":null})"),
              "invalid type: null, expected a sequence at line 1 column 19");
    EXPECT_EQ(read_error<DeleteSessionsRequest>(R"([])"),
              "invalid length 0, expected struct DeleteSessionsRequest with 1 element at line 1 column 2");
}

TEST(SessionService, WritesSessionListingsWithoutTokens) {
    EXPECT_EQ(codec::write_json(GetSessionsForClientsResponse{}), R"({"session_ids":[],"sessions":[]})");
    const GetSessionsForClientsResponse listing{
        {"a"}, {{"a", "r", "alice", sentrel_client::models::AuthScheme::Jwt, 100, 160, 3700}}};
    const std::string written = codec::write_json(listing);
    EXPECT_EQ(written, R"({"session_ids":["a"],"sessions":[{"session_id":"a","realm_id":"r","username":"alice",)"
                       R"("auth_scheme":"jwt","created_at":100,"idle_expires_at":160,"expires_at":3700}]})");
    EXPECT_EQ(read_ok<GetSessionsForClientsResponse>(written), listing);
    EXPECT_EQ(read_ok<GetSessionsForClientsResponse>(R"({"session_ids":["a"]})").sessions.size(), 0U)
        << "an answer of an older server reads";
    EXPECT_EQ(codec::write_json(std::optional<SessionData>{}), "null");
}

}  // namespace

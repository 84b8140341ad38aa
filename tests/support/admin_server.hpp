#pragma once
// The administration tests' server: the binary on SQLite with its super administrator "admin"
// logged in. Every test starts its own, so that no test sees another's realms or users and
// the tests pass in any order.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/sqlite_server.hpp"

namespace sentrel::testing {

inline constexpr const char* super_password = "super admin secret";

// A realm that takes passwords, with hour-long sessions.
nlohmann::json realm_body(const std::string& id);
// A credential of `username` (the body's realm is ignored: the path names it).
nlohmann::json credential_body(const std::string& username, std::optional<nlohmann::json> password_input,
                               nlohmann::json extra = nlohmann::json::object());
nlohmann::json plaintext(const std::string& password);

// A refusal: its status and the error's text as one JSON string.
void expect_refusal(const HttpReply& reply, int status, const std::string& message);

// The code of the step `offset_seconds` from now: a login after an enrolment within one step
// needs the next step's code, since the enrolment's code is taken.
std::string totp_code_now(const std::string& secret, const std::string& account, std::int64_t offset_seconds = 0);

class AdminServerTest : public ::testing::Test {
protected:
    void SetUp() override;

    // Creates the realms, then the administrator `id` of them with its password credential in
    // "_" (which links the two), and returns its session cookie.
    std::string add_realm_admin(const std::string& id, const std::vector<std::string>& realms,
                                const std::string& password);

    HttpReply as_super(const std::string& method, const std::string& path,
                                const std::optional<nlohmann::json>& body = std::nullopt) const {
        return server.call(super_cookie, method, path, body);
    }

    SqliteServer server{{.root_keys = unlimited_logins,
                                  .log_level = "info",
                                  .environment = {{"SENTREL_INITIAL_ADMIN_PASSWORD", super_password}}}};
    std::string super_cookie;
};

}  // namespace sentrel::testing

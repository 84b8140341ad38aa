/*
 * Prepares what the administration tests start from and checks the replies they expect. SetUp
 * starts the server and logs in the super administrator, whose cookie must exist before
 * add_realm_admin can create anything. That method then builds up realms, an administrator and a
 * password credential over HTTP, and ends with a login as the new administrator.
 */
#include "support/admin_server.hpp"

#include <chrono>
#include <cstdint>

#include "totp/totps.hpp"

namespace sentrel::testing {

using nlohmann::json;

json realm_body(const std::string& id) {
    return {{"id", id},
            {"auth_params", {{"username_password_params", {{"allow_expired_passwords", false}}}}},
            {"session_max_age_seconds", 3600},
            {"session_max_stale_age_seconds", 3600}};
}

json credential_body(const std::string& username, std::optional<json> password_input, json extra) {
    json body = {{"realm", "ignored"}, {"username", username}, {"change_password", false}};
    // Without a value the field is left out, not sent as null.
    if (password_input) body["password_input"] = *password_input;
    // Fields of extra replace the defaults of the same name, change_password included.
    body.update(extra);
    return body;
}

json plaintext(const std::string& password) { return {{"plaintext", password}}; }

void expect_refusal(const HttpReply& reply, int status, const std::string& message) {
    EXPECT_EQ(reply.status, status) << message << ": " << reply.body;
    // dump() adds the quotes and escapes, so the body is compared byte for byte.
    EXPECT_EQ(reply.body, json(message).dump()) << reply.body;
    EXPECT_EQ(reply.header("Content-Type"), "application/json");
}

std::string totp_code_now(const std::string& secret, const std::string& account, std::int64_t offset_seconds) {
    const auto totps = totp::Totps::from_secret(secret, std::nullopt, account, std::nullopt);
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    // Added while still signed, so a negative offset gives an earlier time.
    return *totps->code_at(static_cast<std::uint64_t>(now.count() + offset_seconds));
}

void AdminServerTest::SetUp() {
    // A fatal failure here keeps the test body from running without a server.
    ASSERT_TRUE(server.start()) << server.process().stderr_text();
    super_cookie = server.login("_", "admin", super_password);
    ASSERT_FALSE(super_cookie.empty()) << "the super administrator could not log in";
}

std::string AdminServerTest::add_realm_admin(const std::string& id, const std::vector<std::string>& realms,
                                             const std::string& password) {
    // Every realm must be new to the server: one that exists already would not answer 201.
    for (const std::string& realm : realms) {
        const auto created = as_super("POST", "/admins/realms", realm_body(realm));
        EXPECT_EQ(created.status, 201) << realm << ": " << created.body;
    }
    const auto admin = as_super("POST", "/admins", json{{"id", id}, {"realms", realms}});
    EXPECT_EQ(admin.status, 201) << admin.body;
    const auto linked = as_super("POST", "/realms/_/userpass", credential_body(id, plaintext(password)));
    EXPECT_EQ(linked.status, 201) << linked.body;
    std::string cookie = server.login("_", id, password);
    EXPECT_FALSE(cookie.empty()) << id << " could not log in";
    return cookie;
}

}  // namespace sentrel::testing

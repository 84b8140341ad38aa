// Two server processes on shared stores behave as one: a session made on one is known to the
// other, a logout or a slide on one holds on the other at once, and their stale-session
// collectors, both running every second, remove ended sessions only. Each combination of stores
// runs on places of its own.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <latch>
#include <memory>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "crypto/hash.hpp"
#include "e2e/instances/shared_stores.hpp"
#include "support/http_client.hpp"
#include "support/sentrel_process.hpp"
#include "support/store_places.hpp"
#include "totp/totps.hpp"

namespace sentrel::e2e {
namespace {

using namespace sentrel::testing;
using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;


json realm_body(const std::string& id, int idle_seconds, int max_age_seconds) {
    return {{"id", id},
            {"auth_params", {{"username_password_params", {{"allow_expired_passwords", false}}}}},
            {"session_max_age_seconds", max_age_seconds},
            {"session_max_stale_age_seconds", idle_seconds}};
}

json credential_body(const std::string& username) {
    return {{"realm", "ignored"}, {"username", username}, {"change_password", false},
            {"password_input", {{"plaintext", username + "-pw"}}}};
}

class Instances : public ::testing::TestWithParam<Stores> {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(make_test_store_places(GetParam().credentials, GetParam().sessions, dir_,
                                                       redis_databases::instances, credentials_, sessions_));
        if (IsSkipped()) return;

        const SentrelConfig config{
            .root_keys = "login_rate_limit_burst = 100000\n",
            .tables = credentials_->table("database_params") + session_store().table("sessions_store_params") +
                      "[stale_session_collector_config]\ncleanup_interval_seconds = 1\n",
            .log_level = "info",
            .environment = {{"SENTREL_INITIAL_ADMIN_PASSWORD", admin_password}}};
        // One after the other: the first makes the schemas and the administrator.
        a_ = std::make_unique<SentrelProcess>(a_dir_, config);
        ASSERT_TRUE(a_->start()) << a_->stderr_text();
        b_ = std::make_unique<SentrelProcess>(b_dir_, config);
        ASSERT_TRUE(b_->start()) << b_->stderr_text();
    }

    StorePlace& session_store() { return sessions_ ? *sessions_ : *credentials_; }

    // The session cookie's value; empty when refused.
    static std::string log_in(const SentrelProcess& on, const std::string& realm, const std::string& user,
                              const std::string& password) {
        const auto reply = curl(on.url("/login?realm=" + realm), {"-X", "POST", "-u", user + ":" + password, "-H",
                                                                  "Content-Type: application/json", "--data-binary",
                                                                  "{}"});
        const std::string cookie = reply.header("Set-Cookie").value_or("");
        EXPECT_EQ(reply.status, 200) << reply.body;
        if (reply.status != 200 || !cookie.starts_with("_ea_=")) return {};
        return cookie.substr(5, cookie.find(';') - 5);
    }
    static HttpReply with_cookie(const SentrelProcess& on, const std::string& method, const std::string& path,
                                 const std::string& cookie, const std::string& body = {}) {
        std::vector<std::string> arguments{"-X", method, "-H", "Cookie: _ea_=" + cookie};
        if (!body.empty()) arguments.insert(arguments.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
        return curl(on.url(path), arguments);
    }
    static int whoami(const SentrelProcess& on, const std::string& cookie) {
        return with_cookie(on, "GET", "/whoami?realm=_", cookie).status;
    }

    // A realm with a user "<realm>-user" (password "<realm>-user-pw"), made through instance A.
    void make_realm(const std::string& admin_cookie, const std::string& realm, int idle_seconds, int max_age_seconds) {
        ASSERT_EQ(with_cookie(*a_, "POST", "/admins/realms", admin_cookie,
                              realm_body(realm, idle_seconds, max_age_seconds).dump())
                      .status,
                  201);
        ASSERT_EQ(with_cookie(*a_, "POST", "/realms/" + realm + "/userpass", admin_cookie,
                              credential_body(realm + "-user").dump())
                      .status,
                  201);
    }

    // No instance logged a warning or an error.
    void expect_quiet_logs() {
        for (const SentrelProcess* instance : {a_.get(), b_.get()}) {
            const std::string out = instance->stdout_text();
            EXPECT_EQ(out.find(" ERROR"), std::string::npos) << out;
            EXPECT_EQ(out.find(" WARN"), std::string::npos) << out;
        }
    }

    TempDir dir_;
    TempDir a_dir_;
    TempDir b_dir_;
    std::unique_ptr<StorePlace> credentials_;
    std::unique_ptr<StorePlace> sessions_;
    std::unique_ptr<SentrelProcess> a_;
    std::unique_ptr<SentrelProcess> b_;
};

TEST_P(Instances, ShareLoginLogoutAndSlides) {
    const std::string cookie = log_in(*a_, "_", "admin", admin_password);
    ASSERT_FALSE(cookie.empty());
    const auto seen = with_cookie(*b_, "GET", "/whoami?realm=_", cookie);
    EXPECT_EQ(seen.status, 200) << seen.body;
    EXPECT_EQ(json::parse(seen.body).value("sub", ""), "admin");

    const std::string ended = log_in(*a_, "_", "admin", admin_password);
    ASSERT_EQ(whoami(*a_, ended), 200);
    ASSERT_EQ(with_cookie(*b_, "POST", "/logout?realm=_", ended).status, 204);
    EXPECT_EQ(whoami(*a_, ended), 401);
    EXPECT_EQ(session_store().sessions_with_id(crypto::sha256_hex(ended)), 0);

    // A session idle for 4 s ends: only the slides that A stores keep it alive for B.
    make_realm(cookie, "slow", 4, 3600);
    const std::string slid = log_in(*a_, "slow", "slow-user", "slow-user-pw");
    for (int second = 0; second < 8; ++second) {
        std::this_thread::sleep_for(1s);
        ASSERT_EQ(with_cookie(*a_, "GET", "/whoami?realm=slow", slid).status, 200) << second;
    }
    EXPECT_EQ(with_cookie(*b_, "GET", "/whoami?realm=slow", slid).status, 200);
    std::this_thread::sleep_for(5500ms);
    EXPECT_EQ(with_cookie(*b_, "GET", "/whoami?realm=slow", slid).status, 401);
    expect_quiet_logs();
}

TEST_P(Instances, CollectorsOfBothRemoveEndedSessionsOnly) {
    const std::string admin = log_in(*a_, "_", "admin", admin_password);
    ASSERT_FALSE(admin.empty());
    make_realm(admin, "brief", 2, 3);
    make_realm(admin, "long", 3600, 3600);
    // Live all along: one read every second, and one left unread until the end.
    const std::string read = log_in(*a_, "long", "long-user", "long-user-pw");
    const std::string unread = log_in(*b_, "long", "long-user", "long-user-pw");

    std::vector<std::string> brief;
    const auto end = Clock::now() + 30s;
    for (int round = 0; Clock::now() < end; ++round) {
        const SentrelProcess& on = round % 2 == 0 ? *a_ : *b_;
        const SentrelProcess& other = round % 2 == 0 ? *b_ : *a_;
        brief.push_back(log_in(on, "brief", "brief-user", "brief-user-pw"));
        ASSERT_EQ(with_cookie(other, "GET", "/whoami?realm=long", read).status, 200) << "round " << round;
        std::this_thread::sleep_for(1s);
    }
    // Every brief session has ended by now, and both collectors have run since.
    std::this_thread::sleep_for(5s);
    for (const std::string& cookie : brief) {
        EXPECT_EQ(session_store().sessions_with_id(crypto::sha256_hex(cookie)), 0);
    }
    EXPECT_EQ(session_store().sessions_with_id(crypto::sha256_hex(unread)), 1);
    EXPECT_EQ(with_cookie(*a_, "GET", "/whoami?realm=long", unread).status, 200);
    EXPECT_EQ(with_cookie(*b_, "GET", "/whoami?realm=long", read).status, 200);
    // Logins take what Argon2 takes on a busy machine: at least one on each instance.
    EXPECT_GE(brief.size(), 2u);
    expect_quiet_logs();
}

// The login's answer to `body` on each instance at once.
std::vector<HttpReply> log_in_at_once(const std::array<const SentrelProcess*, 2>& instances, const std::string& user,
                                      const std::string& password, const std::string& body) {
    std::vector<CurlRequest> requests;
    for (const SentrelProcess* instance : instances) {
        requests.push_back({instance->url("/login?realm=_"),
                            {"-X", "POST", "-u", user + ":" + password, "-H", "Content-Type: application/json",
                             "--data-binary", body}});
    }
    return curl_at_once(requests);
}

TEST_P(Instances, OneTotpCodeLogsInOnceAcrossInstances) {
    const std::string admin = log_in(*a_, "_", "admin", admin_password);
    ASSERT_FALSE(admin.empty());
    const auto generated = with_cookie(*a_, "POST", "/realms/_/totp/generate", admin, json{{"username", "admin"}}.dump());
    ASSERT_EQ(generated.status, 200) << generated.body;
    const std::string secret = json::parse(generated.body).at("secret_base32");
    const auto totps = totp::Totps::from_secret(secret, std::nullopt, "admin", std::nullopt);
    const auto code_in = [&](std::int64_t offset_seconds) {
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        return *totps->code_at(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count() +
                                                          offset_seconds));
    };
    const auto verified = with_cookie(*a_, "POST", "/realms/_/totp/verify", admin,
                                      json{{"username", "admin"}, {"token", code_in(0)}, {"secret", secret}}.dump());
    ASSERT_EQ(verified.status, 200) << verified.body;

    const auto replies = log_in_at_once({a_.get(), b_.get()}, "admin", admin_password,
                                        json{{"totp_code", code_in(30)}}.dump());
    EXPECT_EQ(std::ranges::count(replies, 200, &HttpReply::status), 1) << replies[0].body << " / " << replies[1].body;
    EXPECT_EQ(std::ranges::count(replies, 401, &HttpReply::status), 1) << replies[0].body << " / " << replies[1].body;
}

TEST_P(Instances, AnAccountThrottledOnOneIsThrottledOnTheOther) {
    // A name of this run's own: a Redis session store keeps counts across runs.
    const std::string ghost = "ghost-" + std::to_string(std::random_device{}());
    const auto attempt = [&](const SentrelProcess& on) {
        return curl(on.url("/login?realm=_"), {"-X", "POST", "-u", ghost + ":guess", "-H",
                                               "Content-Type: application/json", "--data-binary", "{}"});
    };
    for (int i = 0; i < 10; ++i) EXPECT_EQ(attempt(i % 2 == 0 ? *a_ : *b_).status, 401) << i;
    // The tenth failure starts a wait of a second, which a busy machine's next request may miss;
    // the waits double, so one of B's next five falls in one. Had B counted only its own five
    // failures, none of them would.
    HttpReply throttled;
    for (int i = 0; i < 5 && throttled.status != 429; ++i) throttled = attempt(*b_);
    EXPECT_EQ(throttled.status, 429) << throttled.body;
    EXPECT_TRUE(throttled.header("Retry-After"));
}

INSTANTIATE_TEST_SUITE_P(SharedStores, Instances,
                         ::testing::Values(Stores{StoreKind::Postgres, StoreKind::Redis},
                                           Stores{StoreKind::Postgres, StoreKind::Postgres},
                                           Stores{StoreKind::MySql, StoreKind::MySql}),
                         stores_name);

}  // namespace
}  // namespace sentrel::e2e

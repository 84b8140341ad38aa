// The account throttle of two instances on shared stores, attacked as an attacker would: guesses
// sent at once to both are checked ten at most per client, one client's failures leave the
// account's other clients in, and many addresses together close the account to the clients it
// does not know, never to one that logged in before. The per-peer rate limit is raised out
// of the way, so that every 429 here is the throttle's; no test sleeps longer than a Retry-After
// it was given.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/instances/shared_stores.hpp"
#include "support/http_client.hpp"
#include "support/sentrel_process.hpp"
#include "support/store_places.hpp"
#include "totp/totps.hpp"

namespace sentrel::e2e {
namespace {

using namespace sentrel::testing;
using nlohmann::json;

constexpr const char* rate_limit_body = "Rate limit exceeded \u2014 please slow down.";


class ThrottledInstances : public ::testing::TestWithParam<Stores> {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(make_test_store_places(GetParam().credentials, GetParam().sessions, dir_,
                                                       redis_databases::instances, credentials_, sessions_));
        if (IsSkipped()) return;
        const StorePlace& session_place = sessions_ ? *sessions_ : *credentials_;
        const SentrelConfig config{
            .root_keys = "login_rate_limit_per_second = 1000\nlogin_rate_limit_burst = 1000\n",
            .tables = credentials_->table("database_params") + session_place.table("sessions_store_params"),
            .log_level = "info",
            .environment = {{"SENTREL_INITIAL_ADMIN_PASSWORD", admin_password}}};
        a_ = std::make_unique<SentrelProcess>(a_dir_, config);
        ASSERT_TRUE(a_->start()) << a_->stderr_text();
        b_ = std::make_unique<SentrelProcess>(b_dir_, config);
        ASSERT_TRUE(b_->start()) << b_->stderr_text();

        // A user of this run's own: a Redis session store keeps counts across tests and runs.
        const auto admin = login(false, "127.0.0.1", "admin", admin_password);
        ASSERT_EQ(admin.status, 200) << admin.body;
        const std::string set_cookie = admin.header("Set-Cookie").value_or("");
        admin_cookie_ = "Cookie: " + set_cookie.substr(0, set_cookie.find(';'));
        user_ = "guessed-" + std::to_string(std::random_device{}()) + "-" + std::to_string(::getpid());
        const auto created = as_admin("/realms/_/userpass", {{"realm", "_"},
                                                             {"username", user_},
                                                             {"change_password", false},
                                                             {"password_input", {{"plaintext", user_password}}}});
        ASSERT_EQ(created.status, 201) << created.body;
    }

    HttpReply as_admin(const std::string& path, const json& body) const {
        return curl(a_->url(path), {"-X", "POST", "-H", admin_cookie_, "-H", "Content-Type: application/json",
                                    "--data-binary", body.dump()});
    }

    // A POST of `path` as `user`:`password` from the loopback address `source`, to instance A or B
    // by `on_b`.
    CurlRequest post(bool on_b, const std::string& source, const std::string& path, const std::string& user,
                     const std::string& password, const std::string& body = "{}") const {
        return {(on_b ? *b_ : *a_).url(path),
                {"--interface", source, "-X", "POST", "-u", user + ":" + password, "-H",
                 "Content-Type: application/json", "--data-binary", body}};
    }
    HttpReply login(bool on_b, const std::string& source, const std::string& user, const std::string& password,
                    const std::string& body = "{}") const {
        return curl_at_once({post(on_b, source, "/login?realm=_", user, password, body)}).front();
    }
    HttpReply user_login(bool on_b, const std::string& source, const std::string& password) const {
        return login(on_b, source, user_, password);
    }

    // From `source`, wrong passwords until the client is inside a wait with at least four seconds left.
    void enter_a_long_wait(const std::string& source) const {
        const HttpReply last = guess_until_told_to_wait([&] { return user_login(false, source, "wrong"); }, 4, 8);
        EXPECT_GE(retry_after(last), 4) << "no wait of four seconds began: " << last.status;
    }

    static constexpr const char* user_password = "guessed-user-password";

    TempDir dir_;
    TempDir a_dir_;
    TempDir b_dir_;
    std::unique_ptr<StorePlace> credentials_;
    std::unique_ptr<StorePlace> sessions_;
    std::unique_ptr<SentrelProcess> a_;
    std::unique_ptr<SentrelProcess> b_;
    std::string admin_cookie_;
    std::string user_;
};

// The replies of `requests` sent at once: at most ten were checked and refused (401 `refusal`)
// and every other was the throttle's. Past the tenth failure a client waits 1 s, then 2 s, 4 s
// and so on: a machine too busy to send them within a second lets one more through per wait.
void expect_ten_checked_at_most(const std::vector<CurlRequest>& requests, const std::string& refusal,
                                const std::string& what) {
    const auto start = std::chrono::steady_clock::now();
    const auto replies = curl_at_once(requests);
    const auto spread = std::chrono::steady_clock::now() - start;
    std::ptrdiff_t checked_at_most = 10;
    for (auto waits = std::chrono::seconds(1); waits <= spread; waits = waits * 2 + std::chrono::seconds(1)) {
        ++checked_at_most;
    }
    const auto refused = std::ranges::count_if(replies, [&](const HttpReply& reply) {
        return reply.status == 401 && reply.body == refusal;
    });
    const auto throttled = std::ranges::count_if(replies, [](const HttpReply& reply) {
        return reply.status == 429 && reply.body == rate_limit_body && reply.header("Retry-After");
    });
    EXPECT_GE(refused, 1) << what;
    EXPECT_LE(refused, checked_at_most) << what;
    EXPECT_EQ(refused + throttled, static_cast<std::ptrdiff_t>(replies.size())) << what;
}

TEST_P(ThrottledInstances, GuessesSentAtOnceAreCheckedTenAtMostPerClient) {
    // The administrator enrols in TOTP, so that its codes can be guessed with its password; the
    // client that guesses them logs in first, so that neither its count nor the account's from
    // earlier runs (on a Redis that keeps them) stands in its way.
    const auto generated = as_admin("/realms/_/totp/generate", {{"username", "admin"}});
    ASSERT_EQ(generated.status, 200) << generated.body;
    const std::string secret = json::parse(generated.body).at("secret_base32");
    const auto totps = totp::Totps::from_secret(secret, std::nullopt, "admin", std::nullopt);
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    std::vector<std::string> nearby;
    for (int step = -3; step <= 3; ++step) nearby.push_back(*totps->code_at(static_cast<std::uint64_t>(now.count() + step * 30)));
    ASSERT_EQ(as_admin("/realms/_/totp/verify", {{"username", "admin"}, {"token", nearby[3]}, {"secret", secret}}).status,
              200);
    const auto known = login(false, "127.0.0.3", "admin", admin_password, json{{"totp_code", nearby[4]}}.dump());
    ASSERT_EQ(known.status, 200) << known.body;
    std::string wrong_code(6, '0');
    while (std::ranges::find(nearby, wrong_code) != nearby.end()) ++wrong_code[0];

    struct Kind {
        const char* what;
        const char* source;  // each kind from a client of its own
        const char* path;
        std::string user;
        std::string password;
        std::string body;
        std::string refusal;
    };
    const Kind kinds[] = {
        {"wrong passwords", "127.0.0.2", "/login?realm=_", user_, "a wrong password", "{}",
         "Authentication service error"},
        {"wrong TOTP codes", "127.0.0.3", "/login?realm=_", "admin", admin_password,
         json{{"totp_code", wrong_code}}.dump(), "\"Invalid TOTP code\""},
        {"wrong current passwords", "127.0.0.4", "/login/password?realm=_", user_, "a wrong password",
         json{{"new_password", {{"plaintext", "a new password"}}}}.dump(), "Authentication service error"},
    };
    for (const Kind& kind : kinds) {
        std::vector<CurlRequest> requests;
        for (int i = 0; i < 100; ++i) requests.push_back(post(i % 2 == 1, kind.source, kind.path, kind.user, kind.password, kind.body));
        expect_ten_checked_at_most(requests, kind.refusal, kind.what);
    }
}

TEST_P(ThrottledInstances, OneClientsFailuresLeaveTheAccountsOtherClientsIn) {
    std::vector<CurlRequest> requests;
    for (int i = 0; i < 30; ++i) requests.push_back(post(i % 2 == 1, "127.0.0.2", "/login?realm=_", user_, "wrong"));
    expect_ten_checked_at_most(requests, "Authentication service error", "30 wrong passwords");
    EXPECT_EQ(user_login(true, "127.0.0.3", user_password).status, 200) << "another client";

    enter_a_long_wait("127.0.0.2");
    const auto waiting = user_login(false, "127.0.0.2", user_password);
    ASSERT_EQ(waiting.status, 429) << "the right password from the guessing client, inside its wait";
    std::this_thread::sleep_for(std::chrono::seconds(retry_after(waiting)));
    EXPECT_EQ(user_login(true, "127.0.0.2", user_password).status, 200) << "once the wait it was told has passed";
}

TEST_P(ThrottledInstances, ManyAddressesCloseTheAccountToClientsItDoesNotKnowOnly) {
    ASSERT_EQ(user_login(false, "127.0.0.250", user_password).status, 200);

    std::vector<HttpReply> replies;
    for (int batch = 0; batch < 6; ++batch) {
        std::vector<CurlRequest> requests;
        for (int i = 0; i < 20; ++i) {
            const int client = batch * 20 + i;
            requests.push_back(
                post(client % 2 == 1, "127.0.0." + std::to_string(2 + client), "/login?realm=_", user_, "wrong"));
        }
        std::ranges::move(curl_at_once(requests), std::back_inserter(replies));
    }
    const auto refused = std::ranges::count(replies, 401, &HttpReply::status);
    EXPECT_LE(refused, 100);
    EXPECT_GE(refused, 90);
    EXPECT_EQ(refused + std::ranges::count(replies, 429, &HttpReply::status), 120);

    const auto unknown = user_login(true, "127.0.0.200", user_password);
    EXPECT_EQ(unknown.status, 429) << "a client the account does not know";
    EXPECT_GE(retry_after(unknown), 3000) << "the window's remaining seconds";
    EXPECT_LE(retry_after(unknown), 3600);
    EXPECT_EQ(user_login(true, "127.0.0.250", user_password).status, 200) << "a client that logged in before";
}

INSTANTIATE_TEST_SUITE_P(SharedStores, ThrottledInstances,
                         ::testing::Values(Stores{StoreKind::Sqlite, StoreKind::Sqlite},
                                           Stores{StoreKind::Postgres, StoreKind::Redis},
                                           Stores{StoreKind::MySql, StoreKind::MySql}),
                         stores_name);

}  // namespace
}  // namespace sentrel::e2e

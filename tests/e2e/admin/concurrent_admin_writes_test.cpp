// Administrator writes that race, on each credential store: every change answered 200 is stored,
// and of two changes that each pass the authority rules alone but not together, one is refused.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/admin_server.hpp"
#include "support/http_client.hpp"
#include "support/sentrel_process.hpp"
#include "support/store_places.hpp"

namespace sentrel::e2e {
namespace {

using namespace sentrel::testing;
using nlohmann::json;

std::string store_name(const ::testing::TestParamInfo<StoreKind>& info) { return store_kind_name(info.param); }

// Runs every call at once, one thread each, and answers their replies in order.
std::vector<HttpReply> all_at_once(const std::vector<std::function<HttpReply()>>& calls) {
    std::vector<HttpReply> replies(calls.size());
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < calls.size(); ++i) threads.emplace_back([&, i] { replies[i] = calls[i](); });
    threads.clear();
    return replies;
}

class ConcurrentAdminWrites : public ::testing::TestWithParam<StoreKind> {
protected:
    void SetUp() override {
        std::unique_ptr<StorePlace> sessions;
        ASSERT_NO_FATAL_FAILURE(
            make_test_store_places(GetParam(), GetParam(), dir_, redis_databases::serialised, credentials_, sessions));
        if (IsSkipped()) return;
        process_ = std::make_unique<SentrelProcess>(
            dir_, SentrelConfig{.root_keys = unlimited_logins,
                                .tables = credentials_->table("database_params") +
                                          credentials_->table("sessions_store_params"),
                                .environment = {{"SENTREL_INITIAL_ADMIN_PASSWORD", super_password}}});
        ASSERT_TRUE(process_->start()) << process_->stderr_text();
        super_cookie_ = log_in("admin", super_password);
        ASSERT_FALSE(super_cookie_.empty());
    }

    std::string log_in(const std::string& user, const std::string& password) const {
        return session_cookie_value(curl(process_->url("/login?realm=_"),
                                         {"-X", "POST", "-u", user + ":" + password, "-H",
                                          "Content-Type: application/json", "--data-binary", "{}"}));
    }

    HttpReply call(const std::string& cookie, const std::string& method, const std::string& path,
                   const std::optional<json>& body = std::nullopt) const {
        std::vector<std::string> arguments = {"-X", method, "-H", "Cookie: _ea_=" + cookie};
        if (body) arguments.insert(arguments.end(), {"-H", "Content-Type: application/json", "--data-binary", body->dump()});
        return curl(process_->url(path), arguments);
    }

    void create_realm(const std::string& id) const {
        const auto created = call(super_cookie_, "POST", "/admins/realms", realm_body(id));
        ASSERT_EQ(created.status, 201) << id << ": " << created.body;
    }

    std::vector<std::string> stored_realms(const std::string& cookie, const std::string& admin_id) const {
        const auto read = call(cookie, "GET", "/admins/" + admin_id);
        if (read.status != 200) return {"GET answered " + std::to_string(read.status) + ": " + read.body};
        return json::parse(read.body).at("realms").get<std::vector<std::string>>();
    }

    TempDir dir_;
    std::unique_ptr<StorePlace> credentials_;
    std::unique_ptr<SentrelProcess> process_;
    std::string super_cookie_;
};

// An administrator of t0 to t40 adds t1 to t40 to an administrator of t0, all at once.
TEST_P(ConcurrentAdminWrites, RealmAdditionsAnsweredOkAreAllStored) {
    constexpr int additions = 40;
    std::vector<std::string> realms;
    for (int i = 0; i <= additions; ++i) {
        realms.push_back("t" + std::to_string(i));
        ASSERT_NO_FATAL_FAILURE(create_realm(realms.back()));
    }
    ASSERT_EQ(call(super_cookie_, "POST", "/admins", json{{"id", "boss"}, {"realms", realms}}).status, 201);
    ASSERT_EQ(call(super_cookie_, "POST", "/realms/_/userpass", credential_body("boss", plaintext("boss-password"))).status,
              201);
    const std::string boss = log_in("boss", "boss-password");
    ASSERT_FALSE(boss.empty());
    ASSERT_EQ(call(boss, "POST", "/admins", json{{"id", "multi"}, {"realms", {"t0"}}}).status, 201);

    std::vector<std::function<HttpReply()>> calls;
    for (int i = 1; i <= additions; ++i) {
        calls.emplace_back([&, i] { return call(boss, "PUT", "/admins/multi/realms/t" + std::to_string(i)); });
    }
    const auto replies = all_at_once(calls);
    for (int i = 1; i <= additions; ++i) EXPECT_EQ(replies[i - 1].status, 200) << "t" << i << ": " << replies[i - 1].body;

    auto stored = stored_realms(boss, "multi");
    std::ranges::sort(stored);
    std::ranges::sort(realms);
    EXPECT_EQ(stored, realms);
}

// A super administrator manages a realm only while no administrator lists it: of two
// administrators given one such realm at once, or created for it at once, one is refused.
TEST_P(ConcurrentAdminWrites, APairThatBreaksTheRealmRuleTogetherHasOneRefused) {
    constexpr int rounds = 8;
    for (int round = 0; round < rounds; ++round) {
        const std::string added = "added" + std::to_string(round);
        const std::string created = "created" + std::to_string(round);
        ASSERT_NO_FATAL_FAILURE(create_realm(added));
        ASSERT_NO_FATAL_FAILURE(create_realm(created));
        // Administrators of no realm, whom a super administrator may give any realm it manages.
        for (const std::string& id : {"x" + added, "y" + added}) {
            ASSERT_EQ(call(super_cookie_, "POST", "/admins", json{{"id", id}, {"realms", json::array()}}).status, 201);
        }
        const auto replies = all_at_once({
            [&] { return call(super_cookie_, "PUT", "/admins/x" + added + "/realms/" + added); },
            [&] { return call(super_cookie_, "PUT", "/admins/y" + added + "/realms/" + added); },
            [&] { return call(super_cookie_, "POST", "/admins", json{{"id", "a" + created}, {"realms", {created}}}); },
            [&] { return call(super_cookie_, "POST", "/admins", json{{"id", "b" + created}, {"realms", {created}}}); },
        });
        // The administrator given the realm lists it; the other is refused with the realm's text.
        const auto expect_one_refused = [&](std::size_t first, int success, const std::string& refusal) {
            const HttpReply& one = replies[first];
            const HttpReply& other = replies[first + 1];
            const bool first_wins = one.status == success;
            const HttpReply& winner = first_wins ? one : other;
            const HttpReply& loser = first_wins ? other : one;
            EXPECT_EQ(winner.status, success) << winner.body << " / " << loser.body;
            EXPECT_EQ(loser.status, 403) << winner.body << " / " << loser.body;
            EXPECT_EQ(loser.body, json(refusal).dump());
        };
        expect_one_refused(0, 200, "Forbidden: Only administrators of realm '" + added + "' can add admins to it");
        expect_one_refused(2, 201,
                           "Forbidden: Realm admins can only create admins that belong exclusively to their "
                           "administered realms, and super admins can only do so for realms that have no admin of "
                           "their own yet");
    }
}

INSTANTIATE_TEST_SUITE_P(Stores, ConcurrentAdminWrites,
                         ::testing::Values(StoreKind::Sqlite, StoreKind::Postgres, StoreKind::MySql), store_name);

}  // namespace
}  // namespace sentrel::e2e

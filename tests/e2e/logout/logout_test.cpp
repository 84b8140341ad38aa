// Logout end to end on each session store: the session is gone from the store before the answer
// (a server killed right after it does not bring it back), the cookie stops working and is
// cleared, and requests without a live session get who-am-i's refusal.

#include <gtest/gtest.h>

#include <csignal>
#include <memory>

#include "crypto/hash.hpp"
#include "support/http_client.hpp"
#include "support/sentrel_process.hpp"
#include "support/services.hpp"
#include "support/store_places.hpp"

namespace sentrel::e2e {
namespace {

using namespace sentrel::testing;

// The tests compare this with the whole Set-Cookie value, so a change in the order or spelling of
// an attribute fails them. Max-Age=0 makes the browser drop the cookie at once.
constexpr const char* cleared_cookie = "_ea_=; HttpOnly; SameSite=Strict; Path=/; Max-Age=0";

class Logout : public ::testing::TestWithParam<StoreKind> {
protected:
    void SetUp() override {
        std::string service_url;
        // A store that needs no outside service has no variable, and service_url then stays empty.
        if (const char* variable = store_service_variable(GetParam())) SENTREL_REQUIRE_SERVICE(variable, service_url);
        sessions_ = make_store_place(GetParam(), dir_, service_url, redis_databases::logout);
        // The server's configuration comes from sessions_, so the store place has to exist first.
        // The tests later count sessions through the same object, behind the server's back.
        process_ = std::make_unique<SentrelProcess>(
            dir_, SentrelConfig{.tables = sessions_->table("sessions_store_params"), .log_level = "info"});
        ASSERT_TRUE(process_->start()) << process_->stderr_text();
    }

    // The session cookie's value.
    std::string log_in() {
        const auto reply = curl(process_->url("/login?realm=_"), {"-X", "POST", "-u", "admin:initial-admin-password",
                                                                  "-H", "Content-Type: application/json",
                                                                  "--data-binary", "{}"});
        EXPECT_EQ(reply.status, 200) << reply.body;
        const std::string cookie = reply.header("Set-Cookie").value_or("");
        // The prefix "_ea_=" is five characters long. For "_ea_=abc; HttpOnly" the semicolon is at
        // 8, so three characters from position 5 give "abc".
        return cookie.substr(5, cookie.find(';') - 5);
    }

    HttpReply with_cookie(const std::string& method, const std::string& path, const std::string& cookie) {
        std::vector<std::string> arguments{"-X", method};
        // An empty cookie means that no Cookie header is sent, not one with an empty value.
        if (!cookie.empty()) arguments.insert(arguments.end(), {"-H", "Cookie: _ea_=" + cookie});
        return curl(process_->url(path), arguments);
    }
    HttpReply logout(const std::string& cookie) { return with_cookie("POST", "/logout?realm=_", cookie); }
    HttpReply whoami(const std::string& cookie) { return with_cookie("GET", "/whoami?realm=_", cookie); }

    // Members are destroyed in reverse order, so the process goes first, then the store place, and
    // the directory both were given goes last.
    TempDir dir_;
    std::unique_ptr<StorePlace> sessions_;
    std::unique_ptr<SentrelProcess> process_;
};

TEST_P(Logout, EndsTheSessionInTheStoreAndClearsTheCookie) {
    const std::string cookie = log_in();
    // The store knows a session by the SHA-256 of its cookie value in hex, not by the value
    // itself.
    const std::string session_id = crypto::sha256_hex(cookie);
    ASSERT_EQ(whoami(cookie).status, 200);
    // The count of one before logout gives the later zero its meaning, since a wrongly computed id
    // would also be found zero times.
    ASSERT_EQ(sessions_->sessions_with_id(session_id), 1);

    const auto ended = logout(cookie);
    EXPECT_EQ(ended.status, 204) << ended.body;
    EXPECT_EQ(ended.body, "");
    EXPECT_EQ(ended.header("Set-Cookie"), cleared_cookie);
    EXPECT_EQ(sessions_->sessions_with_id(session_id), 0);
    EXPECT_EQ(whoami(cookie).status, 401);
    EXPECT_TRUE(process_->wait_for_stdout("auth.logout")) << process_->stdout_text();

    // Another session of the same user lives on.
    const std::string other = log_in();
    EXPECT_EQ(whoami(other).status, 200);
}

TEST_P(Logout, WithoutALiveSessionIsRefusedAsWhoAmIIs) {
    const std::string dead = log_in();
    ASSERT_EQ(logout(dead).status, 204);

    struct Case {
        const char* name;
        std::string cookie;
        // Whether the refusal should also clear the cookie: it does so when the request brought
        // one, even an unknown one.
        bool clears;
    };
    for (const Case& c : {Case{"ended session", dead, true}, Case{"unknown cookie", "not-a-session", true},
                          Case{"no cookie", "", false}}) {
        SCOPED_TRACE(c.name);
        const auto refused = logout(c.cookie);
        const auto asked = whoami(c.cookie);
        EXPECT_EQ(refused.status, 401);
        // The expected text is taken from who-am-i itself, so the two endpoints must agree
        // whatever the wording is.
        EXPECT_EQ(refused.body, asked.body);
        if (c.clears) {
            EXPECT_EQ(refused.header("Set-Cookie"), cleared_cookie);
        } else {
            // The dereference in the message is evaluated only when the check fails, which is when
            // the header is present.
            EXPECT_FALSE(refused.header("Set-Cookie")) << *refused.header("Set-Cookie");
        }
    }
    // Only POST ends a session.
    const std::string live = log_in();
    // The status only has to differ from 204; the who-am-i call after it shows that the session
    // survived.
    EXPECT_NE(with_cookie("GET", "/logout?realm=_", live).status, 204);
    EXPECT_EQ(whoami(live).status, 200);
}

TEST_P(Logout, IsDurableBeforeTheAnswer) {
    const std::string cookie = log_in();
    const std::string session_id = crypto::sha256_hex(cookie);
    ASSERT_EQ(logout(cookie).status, 204);
    // SIGKILL cannot be caught, so the server gets no chance to write anything on its way out.
    // What the restarted process finds is what was stored before the 204.
    process_->stop(SIGKILL);

    ASSERT_TRUE(process_->start()) << process_->stderr_text();
    EXPECT_EQ(sessions_->sessions_with_id(session_id), 0);
    EXPECT_EQ(whoami(cookie).status, 401);
}

INSTANTIATE_TEST_SUITE_P(SessionStores, Logout,
                         ::testing::Values(StoreKind::Sqlite, StoreKind::Postgres, StoreKind::MySql, StoreKind::Redis),
                         [](const auto& info) { return store_kind_name(info.param); });

}  // namespace
}  // namespace sentrel::e2e

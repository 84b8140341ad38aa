// The stores restarted (or their files removed and put back) or stalled under a steady who-am-i
// load: sentrel fails requests while a store is away, answers each within its store operations'
// deadlines while a store stalls, and serves again once it is back, without a restart of its own.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/store_restart/store_servers.hpp"
#include "e2e/store_restart/request_load.hpp"
#include "support/http_client.hpp"
#include "support/sentrel_process.hpp"

namespace sentrel::e2e {
namespace {

using namespace sentrel::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* json_body = "Content-Type: application/json";

// The cookie value of a fresh session of the first administrator.
std::string log_in_admin(const SentrelProcess& process) {
    const auto reply = curl(process.url("/login?realm=_"), {"-u", "admin:initial-admin-password", "-X", "POST",
                                                             "-H", json_body, "--data-binary", "{}"});
    EXPECT_EQ(reply.status, 200) << reply.body;
    const std::string cookie = reply.header("Set-Cookie").value_or("");
    return cookie.empty() ? "" : cookie.substr(5, cookie.find(';') - 5);
}

std::ptrdiff_t occurrences(const std::string& text, const std::string& part) {
    std::ptrdiff_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

std::vector<Answer> between(const std::vector<Answer>& answers, Clock::time_point from, Clock::time_point to) {
    std::vector<Answer> picked;
    std::ranges::copy_if(answers, std::back_inserter(picked),
                         [&](const Answer& answer) { return answer.started >= from && answer.started < to; });
    return picked;
}

std::vector<Answer> ended_before(const std::vector<Answer>& answers, Clock::time_point end) {
    std::vector<Answer> picked;
    std::ranges::copy_if(answers, std::back_inserter(picked), [&](const Answer& answer) { return answer.ended < end; });
    return picked;
}

// Every answer of `answers` is 200; the first other one is reported.
::testing::AssertionResult all_served(const std::vector<Answer>& answers) {
    if (answers.empty()) return ::testing::AssertionFailure() << "no requests in that time";
    for (const Answer& answer : answers) {
        if (answer.status != 200) {
            return ::testing::AssertionFailure() << answers.size() << " requests, one answered " << answer.status
                                                 << ": " << answer.body;
        }
    }
    return ::testing::AssertionSuccess();
}

struct RestartRun {
    std::vector<Answer> answers;
    Clock::time_point killing;     // the store is up until here
    Clock::time_point killed;      // gone from here
    Clock::time_point restarting;  // until here
    Clock::time_point back;        // it answers again from here
};

// The store is killed after a second of load and started again after one more.
template <class Store>
RestartRun restart_under_load(Store& store, const SentrelProcess& process, const std::string& cookie,
                              Clock::duration load_after_restart) {
    RestartRun run;
    RequestLoad load(process.port(), who_am_i_request(cookie));
    std::this_thread::sleep_for(1s);
    run.killing = Clock::now();
    store.kill();
    run.killed = Clock::now();
    std::this_thread::sleep_for(1s);
    run.restarting = Clock::now();
    EXPECT_TRUE(store.start());
    run.back = Clock::now();
    std::this_thread::sleep_for(load_after_restart);
    run.answers = load.finish();
    return run;
}

// Requests sent while the store was away fail with the store's error.
void expect_failed_during_outage(const RestartRun& run, const std::vector<std::string>& texts) {
    const auto outage = between(run.answers, run.killed, run.restarting);
    ASSERT_FALSE(outage.empty());
    for (const Answer& answer : outage) {
        EXPECT_EQ(answer.status, 500);
        EXPECT_TRUE(std::ranges::any_of(texts, [&](const std::string& text) { return answer.body.starts_with(text); }))
            << answer.body;
    }
}

// `store` closes connections idle for a second, as a common time-out setting does. Those are
// replaced without failing a request, and so are those its crash left: requests fail while it is
// away, with one of `outage_texts`, and none from its return.
template <class Store>
void expect_stale_connections_replaced(Store& store, const std::string& tables,
                                       const std::vector<std::string>& outage_texts) {
    TempDir dir;
    SentrelProcess process(dir, {.tables = tables, .log_level = "info"});
    ASSERT_TRUE(process.start()) << process.stderr_text();
    const std::string cookie = log_in_admin(process);

    // The connections used so far have been closed by the server meanwhile.
    std::this_thread::sleep_for(2500ms);
    const auto after_quiet = curl(process.url("/whoami"), {"-H", "Cookie: _ea_=" + cookie});
    EXPECT_EQ(after_quiet.status, 200) << after_quiet.body;

    const RestartRun run = restart_under_load(store, process, cookie, 2s);
    EXPECT_TRUE(all_served(between(run.answers, Clock::time_point::min(), run.killing - 100ms)));
    expect_failed_during_outage(run, outage_texts);
    EXPECT_TRUE(all_served(between(run.answers, run.back, Clock::time_point::max())));
}

TEST(StoreRestart, RedisSessionsSurviveARestartAndIdleTimeOutsOfTheServer) {
    RedisServer redis(1);
    ASSERT_TRUE(redis.start());
    expect_stale_connections_replaced(redis, store_table("sessions_store_params", "redis", redis.url()),
                                      {"\"Failed to get Redis connection: ", "\"Failed to get session from Redis: "});
}

TEST(StoreRestart, MySqlStoresSurviveARestartAndIdleTimeOutsOfTheServer) {
    MariaDbServer mariadb(1);
    ASSERT_TRUE(mariadb.start());
    expect_stale_connections_replaced(mariadb, store_table("database_params", "mysql", mariadb.url()),
                                      {"\"Failed to fetch session: "});
}

// Requests fail while the store is away, with one of `outage_texts` (none: reads may still be
// served from files already open), and all succeed from 5 s after its return.
template <class Store>
void expect_recovery_within_seconds(Store& store, const std::string& tables,
                                    const std::vector<std::string>& outage_texts) {
    TempDir dir;
    SentrelProcess process(dir, {.tables = tables, .log_level = "info"});
    ASSERT_TRUE(process.start()) << process.stderr_text();
    const std::string cookie = log_in_admin(process);

    const RestartRun run = restart_under_load(store, process, cookie, 6s);
    EXPECT_TRUE(all_served(between(run.answers, Clock::time_point::min(), run.killing - 100ms)));
    if (!outage_texts.empty()) expect_failed_during_outage(run, outage_texts);
    EXPECT_TRUE(all_served(between(run.answers, run.back + 5s, Clock::time_point::max())));
}

TEST(StoreRestart, PostgresStoresRecoverWithinSecondsOfARestart) {
    PostgresServer postgres;
    ASSERT_TRUE(postgres.start());
    expect_recovery_within_seconds(postgres, store_table("database_params", "postgresql", postgres.url()),
                                   {"\"Failed to fetch session: "});
}

// The files' directory removed and a copy put back: no connection may stay on the old files.
TEST(StoreRestart, SqliteStoresRecoverOnceTheirFilesAreBack) {
    SqliteStoreDirectory files;
    expect_recovery_within_seconds(files,
                                   store_table("database_params", "sqlite", files.url("credentials.db")) +
                                       store_table("sessions_store_params", "sqlite", files.url("sessions.db")),
                                   {});
}

constexpr auto operation_timeout = 2s;

// The tables of the stall tests: `store_table` with the store operations' deadline.
struct StallTables {
    std::string plain;
    std::string deadlined;
};

std::string with_deadline(const std::string& table) {
    return table + "operation_timeout_secs = " + std::to_string(std::chrono::seconds(operation_timeout).count()) + "\n\n";
}

StallTables stall_tables(const std::string& name, const std::string& backend, const std::string& url) {
    const std::string plain = store_table(name, backend, url);
    return {plain, with_deadline(plain)};
}

// The answers of the loads, in order.
std::vector<Answer> finished(std::vector<std::unique_ptr<RequestLoad>>& loads) {
    std::vector<Answer> answers;
    for (auto& load : loads) std::ranges::move(load->finish(), std::back_inserter(answers));
    return answers;
}

long long milliseconds(Clock::duration duration) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

// Each answer came within `allowed` and a half second; `what` names the request, and a late one
// says when it began, counted from `stalling`.
void expect_within(const std::vector<Answer>& answers, const char* what, Clock::duration allowed,
                   Clock::time_point stalling) {
    for (const Answer& answer : answers) {
        EXPECT_NE(answer.status, 0) << "a " << what << " got no answer";
        EXPECT_LE(answer.ended - answer.started, allowed + 500ms)
            << "a " << what << " begun " << milliseconds(answer.started - stalling) << " ms after the stall answered "
            << answer.status << " after " << milliseconds(answer.ended - answer.started) << " ms: " << answer.body;
    }
}

// A login's store operations share a budget of two deadlines, one for each store (both stores
// have the same one).
constexpr auto login_budget = 2 * operation_timeout;

// The logins answered: granted, failed by a store (500), not counted by the throttle (503), or
// throttled (429) for the charges that a failed store kept.
void expect_login_answers(const std::vector<Answer>& logins) {
    for (const Answer& login : logins) {
        if (login.status == 200 || login.status == 429) continue;
        if (login.status == 503) {
            EXPECT_EQ(login.body, "Login temporarily unavailable");
        } else {
            EXPECT_EQ(login.status, 500) << login.body;
            EXPECT_TRUE(login.body.find("the credential store failed") != std::string::npos ||
                        login.body.find("the session store failed") != std::string::npos)
                << login.body;
        }
    }
}

// Every process of `store` stopped for longer than any deadline, under 60 who-am-i and 20 logins
// at once. A who-am-i fails at the first deadline that its store operation misses, so each answer
// comes within one deadline and a half second (from the moment a store operation is asked for,
// its wait for a connection and a connection's opening included); some fail meanwhile, and all
// are served from one deadline after the store goes on. A login fails at its first missed deadline
// too, within its budget: one whose first operation meets the stalled store for a whole deadline
// answers within that deadline; one under way when the stall began spent part of its budget
// before, and one begun late in the stall may go on once the store is back.
template <class Store>
void expect_answers_within_deadlines_while_stalled(Store& store, const StallTables& tables) {
    {
        // The schema is created first without the short deadline, which a loaded machine's DDL may need.
        TempDir creating_dir;
        SentrelProcess creating(creating_dir, {.tables = tables.plain, .log_level = "info"});
        ASSERT_TRUE(creating.start()) << creating.stderr_text();
        creating.stop(SIGTERM);
    }
    TempDir dir;
    SentrelProcess process(dir, {.root_keys = "login_rate_limit_burst = 100000\n", .tables = tables.deadlined,
                                 .log_level = "info"});
    ASSERT_TRUE(process.start()) << process.stderr_text();
    const std::string cookie = log_in_admin(process);
    ASSERT_FALSE(cookie.empty());

    std::vector<std::unique_ptr<RequestLoad>> who_am_i;
    for (int i = 0; i < 60; ++i) who_am_i.push_back(std::make_unique<RequestLoad>(process.port(), who_am_i_request(cookie)));
    std::vector<std::unique_ptr<RequestLoad>> logging_in;
    for (std::uint32_t i = 0; i < 20; ++i) {
        logging_in.push_back(std::make_unique<RequestLoad>(
            process.port(), login_request("_", "admin", "initial-admin-password"), 0x7f000101 + i));
    }
    // Every load answered before the stall, so that what it served before is measured: on a busy
    // machine twenty logins at once can take longer than the first two seconds.
    std::this_thread::sleep_for(2s);
    const auto answered = [](std::vector<std::unique_ptr<RequestLoad>>& loads) {
        return std::ranges::all_of(loads, [](const auto& load) { return load->count() > 0; });
    };
    for (const auto warmed_by = Clock::now() + 30s; !(answered(who_am_i) && answered(logging_in)) && Clock::now() < warmed_by;)
        std::this_thread::sleep_for(50ms);
    // Stopping every process of the store takes a scan of all the machine's processes, during
    // which a store process not yet reached still answers: the stall is whole once it returns.
    const auto stalling = Clock::now();
    store.stall();
    const auto stalled = Clock::now();
    std::this_thread::sleep_for(7s);
    const auto resuming = Clock::now();
    store.resume();
    const auto resumed = Clock::now();
    std::this_thread::sleep_for(3s);
    const std::vector<Answer> answers = finished(who_am_i);
    const std::vector<Answer> logins = finished(logging_in);

    EXPECT_TRUE(all_served(ended_before(answers, stalling)));
    expect_within(answers, "who-am-i", operation_timeout, stalling);
    // A login whose hashing waited out its whole budget on a loaded machine (twenty at once) fails
    // for that, with the store still up; one that failed sooner before the stall is a fault.
    std::vector<Answer> logins_within_budget;
    std::ranges::copy_if(ended_before(logins, stalling), std::back_inserter(logins_within_budget),
                         [](const Answer& login) { return login.ended - login.started < login_budget; });
    EXPECT_TRUE(all_served(logins_within_budget));
    expect_within(logins, "login", login_budget, stalling);
    expect_within(between(logins, stalled, resuming - operation_timeout), "login begun during the stall",
                  operation_timeout, stalling);
    expect_login_answers(logins);
    int failed = 0;
    for (const Answer& answer : answers) {
        if (answer.status != 200) ++failed;
        // A connection that could not be opened in the time left fails with the driver's text.
        if (answer.status == 500 && answer.body.find("failed: timeout expired") == std::string::npos) {
            EXPECT_NE(answer.body.find("timed out after 2 s"), std::string::npos) << answer.body;
        }
    }
    EXPECT_GT(failed, 0);
    EXPECT_TRUE(all_served(between(answers, resumed + operation_timeout, Clock::time_point::max())));
    // Each failed who-am-i left one ERROR line with its cause.
    const auto failures = static_cast<std::ptrdiff_t>(
        std::ranges::count_if(answers, [](const Answer& answer) { return answer.status == 500; }));
    const std::string out = process.stdout_text();
    EXPECT_EQ(occurrences(out, R"(route="/whoami" status=500 request failed: 500 )"), failures) << out;
}

TEST(StoreStall, PostgresStoresAnswerWithinTheirDeadlines) {
    PostgresServer postgres;
    ASSERT_TRUE(postgres.start());
    expect_answers_within_deadlines_while_stalled(
        postgres, stall_tables("database_params", "postgresql", postgres.url()));
}

TEST(StoreStall, MySqlStoresAnswerWithinTheirDeadlines) {
    MariaDbServer mariadb(3600);
    ASSERT_TRUE(mariadb.start());
    expect_answers_within_deadlines_while_stalled(mariadb,
                                                  stall_tables("database_params", "mysql", mariadb.url()));
}

TEST(StoreStall, RedisSessionsAnswerWithinTheirDeadlines) {
    RedisServer redis(0);
    ASSERT_TRUE(redis.start());
    StallTables tables = stall_tables("sessions_store_params", "redis", redis.url());
    // The built-in credential store with the same deadline, so that logins have the same budget.
    tables.deadlined += with_deadline("[database_params]\nbackend = \"sqlite\"\nconnection_url = \"sqlite::sentrel.db\"\n");
    expect_answers_within_deadlines_while_stalled(redis, tables);
}

// Without the session store the throttle cannot count a guess, so nothing is checked: a right
// and a wrong password get the same 503, the log says why once, and logins work again once the
// store is back.
TEST(StoreRestart, ALoginThatCannotBeCountedIsNotChecked) {
    RedisServer redis(0);
    ASSERT_TRUE(redis.start());
    TempDir dir;
    SentrelProcess process(dir, {.tables = store_table("sessions_store_params", "redis", redis.url()), .log_level = "info"});
    ASSERT_TRUE(process.start()) << process.stderr_text();
    ASSERT_FALSE(log_in_admin(process).empty());
    const auto login = [&](const std::string& password) {
        return curl(process.url("/login?realm=_"),
                    {"-u", "admin:" + password, "-X", "POST", "-H", json_body, "--data-binary", "{}"});
    };

    redis.kill();
    std::vector<HttpReply> replies;
    for (const char* password : {"initial-admin-password", "a wrong password", "initial-admin-password", "wrong again"}) {
        replies.push_back(login(password));
    }
    for (const HttpReply& reply : replies) {
        EXPECT_EQ(reply.status, 503) << reply.body;
        EXPECT_EQ(reply.body, "Login temporarily unavailable");
        EXPECT_EQ(reply.header("Retry-After"), "1");
    }
    EXPECT_EQ(occurrences(process.stdout_text(), "login throttle: attempts cannot be counted"), 1)
        << process.stdout_text();

    ASSERT_TRUE(redis.start());
    const auto deadline = Clock::now() + 10s;
    int status = 0;
    while (status != 200 && Clock::now() < deadline) {
        status = login("initial-admin-password").status;
        if (status != 200) std::this_thread::sleep_for(200ms);
    }
    EXPECT_EQ(status, 200);
}

}  // namespace
}  // namespace sentrel::e2e

// "/public/ready" against stores of the test's own: it names a store that went away within the
// readiness deadline, is ready again once the store is back, and a flood of checks costs the store
// only the probes of the reuse period.

#include <chrono>
#include <latch>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/store_restart/store_servers.hpp"
#include "support/http_client.hpp"
#include "support/raw_tcp.hpp"
#include "support/sentrel_process.hpp"

namespace sentrel::e2e {
namespace {

using namespace sentrel::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* ready_body = R"({"status":"ready"})";

// Polls readiness until it answers `body`; the time that took, or nothing after `limit`.
std::optional<Clock::duration> time_until_ready_says(const SentrelProcess& process, const std::string& body,
                                                     Clock::duration limit) {
    const auto start = Clock::now();
    while (Clock::now() - start < limit) {
        const auto reply = curl(process.url("/public/ready"));
        if (reply.body == body) return Clock::now() - start;
        std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
}

// A killed store refuses at once, so the reuse of the last answer (1 s) is the wait; the probe's own
// deadline (2 s) bounds a store that stalls instead.
constexpr auto noticed_within = 3s;

template <class Store>
void expect_outage_named(Store& store, const SentrelProcess& process, const std::string& failing) {
    const std::string unavailable = R"({"status":"unavailable","failing":[")" + failing + R"("]})";
    store.kill();
    const auto noticed = time_until_ready_says(process, unavailable, noticed_within);
    EXPECT_TRUE(noticed) << "readiness did not name " << failing << ": " << curl(process.url("/public/ready")).body;
    const auto reply = curl(process.url("/public/ready"));
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(reply.header("Cache-Control"), "no-store");
    ASSERT_TRUE(store.start());
    EXPECT_TRUE(time_until_ready_says(process, ready_body, 10s)) << curl(process.url("/public/ready")).body;
}

TEST(Readiness, NamesTheStoreThatWentAwayAndRecoversWithIt) {
    RedisServer redis(0);
    PostgresServer postgres;
    ASSERT_TRUE(redis.start());
    ASSERT_TRUE(postgres.start());
    TempDir dir;
    SentrelProcess process(dir, {.tables = store_table("database_params", "postgresql", postgres.url()) +
                                           store_table("sessions_store_params", "redis", redis.url()),
                                 .log_level = "info"});
    ASSERT_TRUE(process.start()) << process.stderr_text();

    const auto health = curl(process.url("/public/health"));
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, R"({"status":"ok"})");
    const auto ready = curl(process.url("/public/ready"));
    EXPECT_EQ(ready.status, 200);
    EXPECT_EQ(ready.body, ready_body);

    expect_outage_named(redis, process, "session_store");
    expect_outage_named(postgres, process, "credential_store");
    // Liveness never asked the stores.
    EXPECT_EQ(curl(process.url("/public/health")).status, 200);
}

long redis_pings(const std::string& redis_url) {
    const std::string port = redis_url.substr(redis_url.rfind(':') + 1);
    const std::string stats = run_command("redis-cli -p " + port + " INFO commandstats");
    std::smatch found;
    if (!std::regex_search(stats, found, std::regex(R"(cmdstat_ping:calls=(\d+))"))) return 0;
    return std::stol(found[1]);
}

TEST(Readiness, AThousandConcurrentChecksCostTheStoreAFewProbes) {
    RedisServer redis(0);
    ASSERT_TRUE(redis.start());
    TempDir dir;
    // A thousand clients, all from loopback: the bound on one peer's connections is off.
    SentrelProcess process(dir, {.root_keys = "max_connections_per_peer = 0\n",
                                 .tables = store_table("sessions_store_params", "redis", redis.url()),
                                 .log_level = "info"});
    ASSERT_TRUE(process.start()) << process.stderr_text();

    const long before = redis_pings(redis.url());
    const auto start = Clock::now();
    std::latch go(1);
    std::vector<std::string> answers(1000);
    std::vector<std::thread> clients;
    for (std::string& answer : answers) {
        clients.emplace_back([&] {
            RawTcp connection(process.port());
            go.wait();
            connection.send("GET /public/ready HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
            answer = connection.receive_until_closed(30s).value_or("");
        });
    }
    go.count_down();
    for (auto& client : clients) client.join();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
    const long probes = redis_pings(redis.url()) - before;

    for (const std::string& answer : answers) {
        ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
        EXPECT_TRUE(answer.ends_with(ready_body)) << answer;
    }
    // One probe per second of the flood at most, and the first.
    EXPECT_GE(probes, 1);
    EXPECT_LE(probes, seconds + 2) << "in " << seconds << " s";
}

}  // namespace
}  // namespace sentrel::e2e

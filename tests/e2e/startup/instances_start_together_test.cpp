// Two instances started at the same moment on one fresh store (credentials and sessions alike):
// both create the schema, find the first-start seed written by one of them, and serve.

#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/http_client.hpp"
#include "support/sentrel_process.hpp"
#include "support/services.hpp"
#include "support/store_places.hpp"
#include "support/test_dirs.hpp"

namespace sentrel::e2e {
namespace {

using namespace sentrel::testing;

// Starts two server processes at once against one new store and checks that each comes up and
// accepts the administrator's password. The test runs for each store kind and repeats the race
// with a new store and new directories in each round.
constexpr const char* admin_password = "initial admin secret";
// The overlap of the two starts varies with scheduling, so a single good round would prove little.
constexpr int rounds = 10;

// Both instances get the same store and the same password, so either may be the one that writes
// the seed.
SentrelConfig instance_config(const StorePlace& store) {
    return {.tables = store.table("database_params"),
            .log_level = "info",
            .environment = {{"SENTREL_INITIAL_ADMIN_PASSWORD", admin_password}}};
}

class InstancesStartTogether : public ::testing::TestWithParam<StoreKind> {};

TEST_P(InstancesStartTogether, BothStartAndServe) {
    std::string server_url;
    // A kind without a service variable needs no external server and leaves server_url empty.
    if (const char* variable = store_service_variable(GetParam())) SENTREL_REQUIRE_SERVICE(variable, server_url);
    for (int round = 1; round <= rounds; ++round) {
        SCOPED_TRACE(fmt::format("round {}", round));
        // Declared before the processes, so the directories are removed only after both have been
        // destroyed.
        TempDir store_dir, first_dir, second_dir;
        const auto store = make_store_place(GetParam(), store_dir, server_url);
        SentrelProcess first(first_dir, instance_config(*store)), second(second_dir, instance_config(*store));
        bool first_started = false, second_started = false;
        // Each flag is written by one thread and read only after join(), so neither needs a lock.
        std::thread other([&] { second_started = second.start(); });
        first_started = first.start();
        other.join();
        // Checked only after the join: an assertion returns from the test, and destroying a thread
        // that is still joinable would terminate the program.
        ASSERT_TRUE(first_started) << first.stderr_text() << first.stdout_text();
        ASSERT_TRUE(second_started) << second.stderr_text() << second.stdout_text();
        for (const SentrelProcess* instance : {&first, &second}) {
            const auto login = curl(instance->url("/login?realm=_"),
                                    {"-X", "POST", "-u", std::string("admin:") + admin_password, "-H",
                                     "Content-Type: application/json", "--data-binary", "{}"});
            EXPECT_EQ(login.status, 200) << login.body;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Stores, InstancesStartTogether,
                         ::testing::Values(StoreKind::Sqlite, StoreKind::Postgres, StoreKind::MySql),
                         [](const auto& info) { return store_kind_name(info.param); });

}  // namespace
}  // namespace sentrel::e2e

// The stores' schema versions at start: a store made by a newer server stops the start and the
// configuration check, an older one is upgraded step by step, or refused where the configuration
// does not let the server change the schema. Each combination of stores runs on places of its own.

#include <gtest/gtest.h>

#include <csignal>
#include <memory>

#include <fmt/format.h>

#include "support/http_client.hpp"
#include "support/run_process.hpp"
#include "support/sentrel_process.hpp"
#include "support/store_places.hpp"

namespace sentrel::e2e {
namespace {

using namespace sentrel::testing;

// Writes schema versions straight into real stores and checks how the server reacts. SetUp lets a
// server create the stores, stops it and remembers the versions it left, so the tests compare with
// those and not with fixed numbers. The tests then overwrite versions while no server is running,
// and either expect a refusal or start served_ again. Credentials and sessions can share one
// place: sessions_ is then null and session_store() falls back to credentials_.
constexpr const char* admin_password = "initial-admin-password";

struct Stores {
    StoreKind credentials;
    StoreKind sessions;
};

std::string stores_name(const ::testing::TestParamInfo<Stores>& info) {
    return store_kind_name(info.param.credentials) + "Credentials" + store_kind_name(info.param.sessions) + "Sessions";
}

// The table `[name]` of `place`, with auto_init_schema set.
std::string table_of(const StorePlace& place, std::string_view name, bool auto_init_schema) {
    // The key goes in before the last character, which has to be the newline of a closing blank
    // line: "...\n\n" becomes "...\nauto_init_schema = true\n\n". Appended after the blank line it
    // would still parse, but with a single closing newline it would run into the key before it.
    std::string table = place.table(name);
    table.insert(table.size() - 1, fmt::format("auto_init_schema = {}\n", auto_init_schema));
    return table;
}

class SchemaVersions : public ::testing::TestWithParam<Stores> {
protected:
    void SetUp() override {
        // A fatal failure inside a helper only returns from the helper, so it has to be checked
        // for here.
        ASSERT_NO_FATAL_FAILURE(make_test_store_places(GetParam().credentials, GetParam().sessions, dir_,
                                                       redis_databases::upgrades, credentials_, sessions_));
        // A skip inside the helper likewise does not end SetUp, and the places may not have been
        // made.
        if (IsSkipped()) return;
        served_ = std::make_unique<SentrelProcess>(dir_, config(true));
        ASSERT_TRUE(served_->start()) << served_->stderr_text();
        ASSERT_TRUE(logs_in());
        ASSERT_EQ(served_->stop(SIGTERM), 0);
        // Read after the server has stopped and before a test overwrites anything, so these are
        // the versions that this server writes itself.
        current_credential_ = credentials_->schema_version("credential");
        current_session_ = session_store().schema_version("session");
    }

    StorePlace& session_store() { return sessions_ ? *sessions_ : *credentials_; }
    StorePlace& place_of(std::string_view store) { return store == "credential" ? *credentials_ : session_store(); }
    // Answers from the remembered numbers, since the tests change what the stores themselves say.
    std::int64_t current(std::string_view store) const {
        return store == "credential" ? current_credential_ : current_session_;
    }

    // Both tables are written out even when the stores share a place, so auto_init_schema holds
    // the same value for both.
    SentrelConfig config(bool auto_init_schema) {
        return {.tables = table_of(*credentials_, "database_params", auto_init_schema) +
                          table_of(session_store(), "sessions_store_params", auto_init_schema),
                .log_level = "info",
                .environment = {{"SENTREL_INITIAL_ADMIN_PASSWORD", admin_password}}};
    }

    bool logs_in() const {
        return curl(served_->url("/login?realm=_"), {"-X", "POST", "-u", std::string("admin:") + admin_password, "-H",
                                                     "Content-Type: application/json", "--data-binary", "{}"})
                   .status == 200;
    }

    // A start and a configuration check in `dir` both exit 1 with `text`.
    static void expect_refused(const TempDir& dir, const std::string& text) {
        // The first list serves and the second only checks. The file name is relative, so the run
        // has to take place in the directory that holds the configuration.
        for (const std::vector<std::string>& arguments :
             {std::vector<std::string>{"sentrel.toml"}, std::vector<std::string>{"--check-config", "sentrel.toml"}}) {
            const auto outcome = run_sentrel(dir.path(), arguments);
            EXPECT_EQ(outcome.exit_status, 1) << arguments.front();
            EXPECT_NE(outcome.stderr_text.find(text), std::string::npos) << outcome.stderr_text;
        }
    }

    TempDir dir_;
    std::unique_ptr<StorePlace> credentials_;
    std::unique_ptr<StorePlace> sessions_;
    std::unique_ptr<SentrelProcess> served_;
    std::int64_t current_credential_ = 0;
    std::int64_t current_session_ = 0;
};

TEST_P(SchemaVersions, AStoreOfANewerServerStopsTheStartAndTheCheck) {
    for (const std::string_view store : {"credential", "session"}) {
        place_of(store).set_schema_version(store, 999);
        expect_refused(dir_, fmt::format("the {} store has schema version 999, newer than this server's {}", store,
                                         current(store)));
        // Put back before the next round, so that a refusal there can only be due to the session
        // store.
        place_of(store).set_schema_version(store, current(store));
    }
}

TEST_P(SchemaVersions, AnOlderStoreIsUpgradedUnlessTheConfigurationForbidsIt) {
    for (const std::string_view store : {"credential", "session"}) place_of(store).set_schema_version(store, 0);

    const TempDir manual_dir;
    // Never started: constructing it is what puts sentrel.toml into manual_dir. The directory is
    // separate so that the configuration in dir_ keeps auto_init_schema = true.
    const SentrelProcess manual(manual_dir, config(false));
    // Both stores are at 0 here, and the message must name the credential store.
    expect_refused(manual_dir, fmt::format("the credential store has schema version 0, older than this server's {}; "
                                           "start once with auto_init_schema = true",
                                           current_credential_));
    // With the credential store current again, the session store is the one left to refuse.
    credentials_->set_schema_version("credential", current_credential_);
    expect_refused(manual_dir, fmt::format("the session store has schema version 0, older than this server's {}; "
                                           "start once with auto_init_schema = true",
                                           current_session_));
    // Back to 0, so that the start below has both stores to upgrade.
    credentials_->set_schema_version("credential", 0);

    // The configuration check accepts what serving upgrades, and changes nothing.
    EXPECT_EQ(run_sentrel(dir_.path(), {"--check-config", "sentrel.toml"}).exit_status, 0);
    EXPECT_EQ(credentials_->schema_version("credential"), 0);

    // served_ still has the configuration from SetUp, which allows the upgrade.
    ASSERT_TRUE(served_->start()) << served_->stderr_text();
    EXPECT_TRUE(logs_in());
    for (const std::string_view store : {"credential", "session"}) {
        EXPECT_EQ(place_of(store).schema_version(store), current(store));
        EXPECT_NE(served_->stdout_text().find(
                      fmt::format("Upgraded the {} schema from version 0 to {}", store, current(store))),
                  std::string::npos)
            << served_->stdout_text();
    }
    // A store at this server's version is left as it is.
    EXPECT_EQ(served_->stop(SIGTERM), 0);
    ASSERT_TRUE(served_->start()) << served_->stderr_text();
    // The start before this one printed upgrade lines, so this relies on stdout_text covering the
    // latest start alone.
    EXPECT_EQ(served_->stdout_text().find("Upgraded the"), std::string::npos);
}

// The middle pair puts sessions on a different kind of store than credentials.
INSTANTIATE_TEST_SUITE_P(Stores, SchemaVersions,
                         ::testing::Values(Stores{StoreKind::Sqlite, StoreKind::Sqlite},
                                           Stores{StoreKind::Postgres, StoreKind::Redis},
                                           Stores{StoreKind::MySql, StoreKind::MySql}),
                         stores_name);

}  // namespace
}  // namespace sentrel::e2e

// Schema versions: which stored versions a start upgrades, accepts or refuses, and the steps run
// on a real SQLite database, from a fresh one, again on a current one, and against versions that
// no server writes.

#include <gtest/gtest.h>

#include "drivers/sqlite/connection.hpp"
#include "sql/dialects/sqlite.hpp"
#include "sql/schema_version.hpp"
#include "support/run_coroutine.hpp"
#include "support/test_dirs.hpp"

namespace sentrel {
namespace {

using drivers::OlderSchema;
using testing::take;

TEST(SchemaVersion, WhatAStartDoesWithEachStoredVersion) {
    struct Case {
        std::int64_t found;
        OlderSchema older;
        // False lets the start go on without an upgrade, true asks for the steps to be run, and an
        // error refuses the start with that text.
        std::expected<bool, std::string> wanted;
    };
    const std::string refused_older =
        "the session store has schema version 1, older than this server's 3; start once with auto_init_schema = true";
    // The server's own version is 3 in each case. The setting matters only for versions from 0 to
    // 2: version 4 is refused even under Accept, and a negative one even under Upgrade. INT64_MIN
    // checks that the lowest value is still printed in full.
    const Case cases[] = {
        {3, OlderSchema::Refuse, false},
        {1, OlderSchema::Upgrade, true},
        {0, OlderSchema::Upgrade, true},
        {1, OlderSchema::Accept, false},
        {1, OlderSchema::Refuse, std::unexpected(refused_older)},
        {4, OlderSchema::Upgrade, std::unexpected("the session store has schema version 4, newer than this server's 3")},
        {4, OlderSchema::Accept, std::unexpected("the session store has schema version 4, newer than this server's 3")},
        {-1, OlderSchema::Upgrade, std::unexpected("the session store has schema version -1, which no server writes")},
        {INT64_MIN, OlderSchema::Upgrade,
         std::unexpected("the session store has schema version -9223372036854775808, which no server writes")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sql::needs_upgrade("session", c.found, 3, c.older), c.wanted) << c.found;
    }
}

class SqliteSchemaSteps : public ::testing::Test {
protected:
    SqliteSchemaSteps() {
        drivers::SqliteConnectOptions options;
        options.filename = (dir_.path() / "steps.db").string();
        options.create_if_missing = true;
        db_ = take(drivers::SqliteConnection::open(options));
    }

    // The callback counts the bring-ups that got as far as finishing, which lets the tests tell a
    // run of the steps from a start that had nothing to do.
    std::expected<sql::SchemaVersions, drivers::SqlError> bring_up(OlderSchema older = OlderSchema::Upgrade) {
        return sql::bring_schema_up<sql::dialects::Sqlite>(*db_, "test", steps, older, [this](drivers::SqliteConnection&) {
            ++finished_;
            return std::expected<void, drivers::SqlError>{};
        });
    }

    // The version reached is the number of steps, here 2. SQLite's ADD COLUMN fails on a column
    // that exists, so the second step carries a query that gives 1 once y is there, while the
    // first relies on IF NOT EXISTS.
    static constexpr sql::SchemaStep steps[] = {
        {{"CREATE TABLE IF NOT EXISTS a (x INTEGER)"}},
        {{"ALTER TABLE a ADD COLUMN y TEXT"}, "SELECT COUNT(*) FROM pragma_table_info('a') WHERE name = 'y'"},
    };
    // Declared before the connection, so that it is destroyed after it and the database is closed
    // before its directory goes.
    testing::TempDir dir_;
    std::unique_ptr<drivers::SqliteConnection> db_;
    int finished_ = 0;
};

TEST_F(SqliteSchemaSteps, AFreshStoreRunsEveryStepOnceAndACurrentOneNone) {
    const auto fresh = take(bring_up());
    EXPECT_EQ(fresh.from, 0);
    EXPECT_EQ(fresh.to, 2);
    EXPECT_EQ(finished_, 1);
    const auto again = take(bring_up());
    EXPECT_EQ(again.from, 2);
    EXPECT_EQ(again.to, 2);
    EXPECT_EQ(finished_, 1);
    // A store whose row was lost runs the steps again, each harmless where it is done.
    ASSERT_TRUE(db_->execute("DELETE FROM sentrel_schema"));
    // Table a and its column y are still there, so this run passes only if both steps tolerate
    // finished work.
    EXPECT_EQ(take(bring_up()).to, 2);
    EXPECT_EQ(finished_, 2);
}

TEST_F(SqliteSchemaSteps, StoredVersionsThatNoServerWritesAreRefusedAndNothingRuns) {
    take(bring_up());
    for (const char* version : {"-1", "999", "'two'", "NULL"}) {
        SCOPED_TRACE(version);
        // The version column is rebuilt without a type or NOT NULL, so SQLite stores the text and
        // the NULL as they are given. The row is named 'test' because bring_up looks up that
        // store.
        ASSERT_TRUE(db_->execute(std::string("DROP TABLE sentrel_schema; CREATE TABLE sentrel_schema (store TEXT "
                                             "PRIMARY KEY, version); INSERT INTO sentrel_schema VALUES ('test', ") +
                                 version + ")"));
        EXPECT_FALSE(bring_up().has_value());
        // Still 1 from the bring-up at the top: a refusal comes before the finishing callback.
        EXPECT_EQ(finished_, 1);
    }
}

}  // namespace
}  // namespace sentrel

// Stores as older releases left them (tests/fixtures/old_stores): this server upgrades each at
// its first start, and every account of the older server logs in as it did, the second factor,
// the session and the AppRole secret id included.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <regex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/http_client.hpp"
#include "support/read_file.hpp"
#include "support/sentrel_process.hpp"
#include "support/services.hpp"
#include "support/store_places.hpp"
#include "totp/totps.hpp"

namespace sentrel::e2e {
namespace {

using namespace sentrel::testing;
using nlohmann::json;

// Turns a saved store into a running one and puts a server on it. Each parameter names a fixture
// folder: SetUp loads it and leaves the store's address in url_, the test starts a server on that
// address, and TearDown drops the database that SetUp created. The account names, passwords, TOTP
// secret and cookie come from the folder's fixture.json, held in about_. Order counts in the test:
// the upgrade lines belong to the first start, the logins run on the upgraded store, and a second
// start on the same store must upgrade nothing.
struct OldStore {
    // The commit that made it, and its folder under tests/fixtures/old_stores/<commit>/.
    const char* commit;
    // Decides how SetUp loads the fixture and which backend name the server's configuration gets.
    StoreKind kind;
    // Kept apart from kind because the two can differ: the MySql store lies in a folder called
    // mariadb.
    const char* folder;
};

// The kind alone would not do as a test name, since two of the parameters are Sqlite, and
// googletest needs names to be unique within a suite.
std::string old_store_name(const ::testing::TestParamInfo<OldStore>& info) {
    return std::string("Commit") + info.param.commit + store_kind_name(info.param.kind);
}

// Runs `command` through the shell; false when it fails.
bool shell(const std::string& command) { return std::system(command.c_str()) == 0; }

// The code belongs to the clock's current time step, so it is computed right before the login that
// sends it.
std::string totp_code_now(const std::string& secret, const std::string& account) {
    const auto totps = totp::Totps::from_secret(secret, std::nullopt, account, std::nullopt);
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    return *totps->code_at(static_cast<std::uint64_t>(now.count()));
}

class OldStores : public ::testing::TestWithParam<OldStore> {
protected:
    // A skip or a failed assertion in here returns early; googletest then leaves out the test body
    // but still runs TearDown.
    void SetUp() override {
        fixture_ = std::filesystem::path(SENTREL_SOURCE_DIR) / "tests/fixtures/old_stores" / GetParam().commit /
                   GetParam().folder;
        about_ = json::parse(read_whole_file(fixture_ / "fixture.json"));
        std::random_device random;
        // Eight hex digits, so 42 gives fixture_0000002a. The random part keeps runs that share a
        // database server apart, and a name of lower-case letters, digits and underscores needs no
        // quoting in SQL.
        database_ = fmt::format("fixture_{:08x}", random());
        switch (GetParam().kind) {
            case StoreKind::Sqlite: {
                const auto file = dir_.path() / "sentrel.db";
                // The server upgrades the file in place, so it gets a copy; working on the fixture
                // itself would leave nothing old for the next run.
                std::filesystem::copy_file(fixture_ / "sentrel.db", file);
                url_ = "sqlite://" + file.string();
                break;
            }
            case StoreKind::Postgres: {
                SENTREL_REQUIRE_SERVICE("SENTREL_TEST_POSTGRES_URL", server_url_);
                url_ = server_url_.substr(0, server_url_.rfind('/') + 1) + database_;
                ASSERT_TRUE(shell(fmt::format("psql -q '{}' -c 'CREATE DATABASE {}'", server_url_, database_)));
                // Set once the database exists and before the dump is loaded, so that a failed
                // load is still cleaned up. FORCE ends connections that are still open, which
                // would otherwise make the drop fail.
                dropped_ = fmt::format("psql -q '{}' -c 'DROP DATABASE {} WITH (FORCE)'", server_url_, database_);
                // Without ON_ERROR_STOP psql goes on after a failed statement and still exits 0,
                // and a half-loaded dump would pass for a good one.
                ASSERT_TRUE(shell(fmt::format("psql -q -v ON_ERROR_STOP=1 '{}' -f '{}' > /dev/null", url_,
                                              (fixture_ / "dump.sql").string())));
                break;
            }
            case StoreKind::MySql: {
                SENTREL_REQUIRE_SERVICE("SENTREL_TEST_MYSQL_URL", server_url_);
                std::smatch parts;
                const std::regex form("mysql://([^:]+):([^@]+)@([^:]+):([0-9]+)/.*");
                ASSERT_TRUE(std::regex_match(server_url_, parts, form)) << server_url_;
                // The password must follow -p without a space, or the client prompts for it and
                // reads the next word as the database name.
                const std::string client =
                    fmt::format("mariadb -h {} -P {} -u {} -p{}", parts[3].str(), parts[4].str(), parts[1].str(), parts[2].str());
                url_ = server_url_.substr(0, server_url_.rfind('/') + 1) + database_;
                ASSERT_TRUE(shell(fmt::format("{} -e 'CREATE DATABASE {}'", client, database_)));
                dropped_ = fmt::format("{} -e 'DROP DATABASE {}'", client, database_);
                ASSERT_TRUE(shell(fmt::format("{} {} < '{}'", client, database_, (fixture_ / "dump.sql").string())));
                break;
            }
            case StoreKind::Redis: FAIL() << "no Redis fixture";
        }
    }
    void TearDown() override {
        // Empty for SQLite, whose copy lies in dir_, and when SetUp ended before creating a
        // database.
        if (!dropped_.empty()) (void)shell(dropped_);
    }

    // The name and password travel as basic authentication, and the JSON body carries extras such
    // as totp_code. The realm goes into the URL unescaped, so it must need no escaping.
    HttpReply log_in(const SentrelProcess& server, const std::string& realm, const std::string& user,
                     const std::string& password, const json& body = json::object()) const {
        return curl(server.url("/login?realm=" + realm), {"-X", "POST", "-u", user + ":" + password, "-H",
                                                          "Content-Type: application/json", "--data-binary", body.dump()});
    }

    TempDir dir_;
    std::filesystem::path fixture_;
    json about_;
    // The address from the environment, used to create and drop databases; url_ is the one the
    // server under test gets.
    std::string server_url_;
    std::string database_;
    std::string url_;
    std::string dropped_;
};

TEST_P(OldStores, AreUpgradedAndTheirAccountsLogIn) {
    const std::string backend = GetParam().kind == StoreKind::Sqlite     ? "sqlite"
                                : GetParam().kind == StoreKind::Postgres ? "postgresql"
                                                                         : "mysql";
    SentrelProcess server(dir_, {.tables = fmt::format("[database_params]\nbackend = \"{}\"\nconnection_url = \"{}\"\n",
                                                       backend, url_),
                                 .log_level = "info"});
    ASSERT_TRUE(server.start()) << server.stderr_text() << server.stdout_text();
    // A single database is configured, yet both stores must report their upgrade. The target
    // version is left out of the searched text, so raising it does not break this test.
    for (const char* store : {"credential", "session"}) {
        EXPECT_NE(server.stdout_text().find(fmt::format("Upgraded the {} schema from version 0 to ", store)),
                  std::string::npos)
            << server.stdout_text();
    }

    EXPECT_EQ(log_in(server, "_", "admin", about_["admin_password"]).status, 200);
    for (const json& user : about_["users"]) {
        const auto reply = log_in(server, user["realm"], user["username"], user["password"]);
        EXPECT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(log_in(server, user["realm"], user["username"], "wrong password").status, 401);
    }

    const json& second = about_["totp"];
    // Without a code the right password must not be enough, which shows that the second factor
    // outlived the upgrade.
    const auto asked = log_in(server, second["realm"], second["username"], second["password"]);
    EXPECT_NE(asked.body.find("TotpRequired"), std::string::npos) << asked.body;
    const auto with_code = log_in(server, second["realm"], second["username"], second["password"],
                                  {{"totp_code", totp_code_now(second["secret"], second["username"])}});
    EXPECT_NE(with_code.body.find("\"Authenticated\""), std::string::npos) << with_code.body;

    // The session that the older server made goes on.
    const auto whoami = curl(server.url("/whoami?realm=" + about_["realm"].get<std::string>()),
                             {"-H", "Cookie: " + about_["session_cookie"].get<std::string>()});
    EXPECT_EQ(whoami.status, 200) << whoami.body;

    // Not every fixture has to hold an AppRole; where one does, its object is sent unchanged as
    // the login body.
    if (about_.contains("approle")) {
        const auto machine = curl(server.url("/auth/approle/login"),
                                  {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary",
                                   about_["approle"].dump()});
        EXPECT_EQ(machine.status, 200) << machine.body;
    }

    // The next start finds the schema current.
    EXPECT_EQ(server.stop(SIGTERM), 0);
    ASSERT_TRUE(server.start()) << server.stderr_text();
    // The first start did print such lines, so this relies on stdout_text covering the latest
    // start alone.
    EXPECT_EQ(server.stdout_text().find("Upgraded the"), std::string::npos);
}

// A further release needs its folder with fixture.json and either sentrel.db or dump.sql, and a
// line here.
INSTANTIATE_TEST_SUITE_P(Releases, OldStores,
                         ::testing::Values(OldStore{"f88582e", StoreKind::Sqlite, "sqlite"},
                                           OldStore{"f88582e", StoreKind::Postgres, "postgres"},
                                           OldStore{"f88582e", StoreKind::MySql, "mariadb"},
                                           OldStore{"9d6c5b4", StoreKind::Sqlite, "sqlite"}),
                         old_store_name);

}  // namespace
}  // namespace sentrel::e2e

// --backup end to end: the SQLite files of a running server's stores copied, private, under their
// own names, each a database that the sqlite3 tool opens with every realm; a store on a database
// server named with its tool, and exit status 1.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include <nlohmann/json.hpp>

#include "support/http_client.hpp"
#include "support/run_process.hpp"
#include "support/sentrel_process.hpp"
#include "support/sqlite3_tool.hpp"
#include "support/store_places.hpp"

namespace sentrel::e2e {
namespace {

using namespace sentrel::testing;
using nlohmann::json;

constexpr const char* admin_password = "initial-admin-password";

struct Case {
    StoreKind credentials;
    StoreKind sessions;
    // The line that names a store's tool; empty when every store is on SQLite.
    std::string tool_line;
};

class Backup : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(make_test_store_places(GetParam().credentials, GetParam().sessions, dir_,
                                                       redis_databases::command_line, credentials_, sessions_));
        if (IsSkipped()) return;
        process_ = std::make_unique<SentrelProcess>(
            dir_, SentrelConfig{.tables = credentials_->table("database_params") +
                                          (sessions_ ? sessions_->table("sessions_store_params") : ""),
                                .log_level = "info",
                                .environment = {{"SENTREL_INITIAL_ADMIN_PASSWORD", admin_password}}});
        ASSERT_TRUE(process_->start()) << process_->stderr_text();
        const auto login = curl(process_->url("/login?realm=_"),
                                {"-X", "POST", "-u", std::string("admin:") + admin_password, "-H",
                                 "Content-Type: application/json", "--data-binary", "{}"});
        const std::string cookie = login.header("Set-Cookie").value_or("");
        ASSERT_EQ(login.status, 200);
        const json realm = {{"id", "r1"},
                            {"auth_params", {{"username_password_params", {{"allow_expired_passwords", false}}}}},
                            {"session_max_age_seconds", 3600},
                            {"session_max_stale_age_seconds", 3600}};
        ASSERT_EQ(curl(process_->url("/admins/realms"), {"-X", "POST", "-H", "Cookie: " + cookie.substr(0, cookie.find(';')),
                                                        "-H", "Content-Type: application/json", "--data-binary",
                                                        realm.dump()})
                      .status,
                  201);
    }

    TempDir dir_;
    std::unique_ptr<StorePlace> credentials_;
    std::unique_ptr<StorePlace> sessions_;
    std::unique_ptr<SentrelProcess> process_;
};

TEST_P(Backup, CopiesTheSqliteFilesOfARunningServerAndNamesTheToolsOfTheOthers) {
    const auto backup = dir_.path() / "backup";
    const auto outcome = run_sentrel(dir_.path(), {"--backup", "sentrel.toml", backup.string()});
    std::vector<std::filesystem::path> copies;
    for (const auto& entry : std::filesystem::directory_iterator(backup)) copies.push_back(entry.path());

    if (GetParam().credentials == StoreKind::Sqlite) {
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_NE(outcome.stdout_text.find(copies[0].string() + "\n"), std::string::npos) << outcome.stdout_text;
        struct stat status {};
        ASSERT_EQ(::stat(copies[0].c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0600u);
        EXPECT_EQ(sqlite3_tool(copies[0], "SELECT id FROM realm ORDER BY id"), "_\nr1\n");
        EXPECT_EQ(sqlite3_tool(copies[0], "PRAGMA integrity_check"), "ok\n");
    } else {
        EXPECT_TRUE(copies.empty());
    }
    if (GetParam().tool_line.empty()) {
        EXPECT_EQ(outcome.exit_status, 0) << outcome.stderr_text;
        // A second backup into the same place replaces nothing.
        const auto again = run_sentrel(dir_.path(), {"--backup", "sentrel.toml", backup.string()});
        EXPECT_EQ(again.exit_status, 1);
        EXPECT_NE(again.stderr_text.find("already exists: a backup never replaces a file"), std::string::npos)
            << again.stderr_text;
    } else {
        EXPECT_EQ(outcome.exit_status, 1);
        EXPECT_NE(outcome.stdout_text.find(GetParam().tool_line), std::string::npos) << outcome.stdout_text;
        EXPECT_NE(outcome.stderr_text.find("a store on a database server is not backed up"), std::string::npos)
            << outcome.stderr_text;
    }
    // The server went on serving.
    EXPECT_EQ(curl(process_->url("/public/health")).status, 200);
}

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
    return store_kind_name(info.param.credentials) + "Credentials" + store_kind_name(info.param.sessions) + "Sessions";
}

INSTANTIATE_TEST_SUITE_P(
    Stores, Backup,
    ::testing::Values(Case{StoreKind::Sqlite, StoreKind::Sqlite, ""},
                      Case{StoreKind::Sqlite, StoreKind::Redis, "the session store is on Redis: back it up with BGSAVE"},
                      Case{StoreKind::Postgres, StoreKind::Postgres, "the credential store is on PostgreSQL: back it up with pg_dump"},
                      Case{StoreKind::MySql, StoreKind::MySql, "the session store is on MySQL: back it up with mariadb-dump"}),
    case_name);

}  // namespace
}  // namespace sentrel::e2e

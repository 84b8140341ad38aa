// --copy-stores end to end: a store of the previous release, used by a server (sessions, throttle
// counts, a known client), copied from SQLite into each pair of backends and back into SQLite.
// The round trip leaves every copied table as it was; the servers on the copies log the users
// in and take the session made before the moves; a target that holds records is refused.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "drivers/redis/connection.hpp"
#include "drivers/redis/url.hpp"
#include "support/fixture_keys.hpp"
#include "support/http_client.hpp"
#include "support/read_file.hpp"
#include "support/run_process.hpp"
#include "support/sentrel_process.hpp"
#include "support/sqlite3_tool.hpp"
#include "support/store_places.hpp"
#include "totp/totps.hpp"

namespace sentrel::e2e {
namespace {

using namespace sentrel::testing;
using nlohmann::json;

std::vector<std::string> sorted_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::ranges::sort(lines);
    return lines;
}

// Each copied table as the sqlite3 tool lists it, in key order; JSON documents are left out,
// since PostgreSQL and MariaDB keep them as documents, not as the text they were given, and so
// are the ended sessions, which Redis does not keep.
const std::pair<std::string_view, std::string_view> copied_tables[] = {
    {"realm", "id, cookie_max_age_seconds, max_stale_age_seconds, certificate_max_age_seconds"},
    {"userpass", "*"},
    {"admin", "id, userpass, jwt, fido2, certificate, totp_enabled, totp_secret, totp_auth_url, totp_last_step_start"},
    {"admin_realms", "*"},
    {"approle_roles", "*"},
    {"app_secret_ids", "*"},
    {"app_tokens", "*"},
    {"k8s_roles", "*"},
    {"session WHERE stale_at > strftime('%s', 'now')", "*"},
    {"login_throttle_clients", "*"},
    {"login_throttle_accounts", "*"},
    {"login_known_clients", "*"},
};

std::string totp_code_now(const std::string& secret, const std::string& account) {
    const auto totps = totp::Totps::from_secret(secret, std::nullopt, account, std::nullopt);
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    return *totps->code_at(static_cast<std::uint64_t>(now.count()));
}

struct CopyCase {
    StoreKind credentials;
    StoreKind sessions;
};

class CopyStores : public ::testing::TestWithParam<CopyCase> {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(make_test_store_places(GetParam().credentials, GetParam().sessions, moved_dir_,
                                                       redis_databases::copy_stores, credentials_, sessions_));
        if (IsSkipped()) return;
        // Only this test writes there (one case at a time), and a copy goes only into an empty store.
        if (sessions_ && GetParam().sessions == StoreKind::Redis) {
            auto redis = drivers::RedisConnection::open(*drivers::parse_redis_url(sessions_->url()));
            ASSERT_TRUE(redis && redis->command({"FLUSHDB"})) << sessions_->url();
        }
        const auto fixture = std::filesystem::path(SENTREL_SOURCE_DIR) / "tests/fixtures/old_stores/f88582e/sqlite";
        about_ = json::parse(read_whole_file(fixture / "fixture.json"));
        std::filesystem::copy_file(fixture / "sentrel.db", source_file());
        const std::string root = "host_name = \"127.0.0.1\"\nhost_port = 0\n";
        source_dir_.write("copy.toml", root + sqlite_tables(source_file()));
        back_dir_.write("copy.toml", root + sqlite_tables(back_file()));
        moved_dir_.write("copy.toml", root + moved_tables());
    }

    std::filesystem::path source_file() const { return source_dir_.path() / "sentrel.db"; }
    std::filesystem::path back_file() const { return back_dir_.path() / "sentrel.db"; }
    static std::string sqlite_tables(const std::filesystem::path& file) {
        return fmt::format("[database_params]\nbackend = \"sqlite\"\nconnection_url = \"sqlite://{}\"\n\n", file.string());
    }
    std::string moved_tables() const {
        return credentials_->table("database_params") + (sessions_ ? sessions_->table("sessions_store_params") : "");
    }

    static HttpReply log_in(const SentrelProcess& server, const std::string& realm, const std::string& user,
                            const std::string& password, const json& body = json::object()) {
        return curl(server.url("/login?realm=" + realm), {"-X", "POST", "-u", user + ":" + password, "-H",
                                                          "Content-Type: application/json", "--data-binary", body.dump()});
    }

    static ProcessOutcome copy(const TempDir& from, const TempDir& to) {
        return run_sentrel(from.path(), {"--copy-stores", (from.path() / "copy.toml").string(),
                                         (to.path() / "copy.toml").string()});
    }

    // A server on the stores answers the session made before the moves, and logs every kind of
    // account in.
    void expect_serving(const TempDir& dir, const std::string& tables) const {
        SentrelProcess server(dir, {.tables = tables, .log_level = "info"});
        ASSERT_TRUE(server.start()) << server.stderr_text() << server.stdout_text();
        const auto whoami = curl(server.url("/whoami?realm=" + about_["realm"].get<std::string>()),
                                 {"-H", "Cookie: " + about_["session_cookie"].get<std::string>()});
        EXPECT_EQ(whoami.status, 200) << whoami.body;
        EXPECT_EQ(log_in(server, "_", "admin", about_["admin_password"]).status, 200);
        const json& user = about_["users"][0];
        EXPECT_EQ(log_in(server, user["realm"], user["username"], user["password"]).status, 200);
        const json& second = about_["totp"];
        const auto with_code = log_in(server, second["realm"], second["username"], second["password"],
                                      {{"totp_code", totp_code_now(second["secret"], second["username"])}});
        EXPECT_NE(with_code.body.find("\"Authenticated\""), std::string::npos) << with_code.body;
        const auto machine = curl(server.url("/auth/approle/login"), {"-X", "POST", "-H", "Content-Type: application/json",
                                                                      "--data-binary", about_["approle"].dump()});
        EXPECT_EQ(machine.status, 200) << machine.body;
        EXPECT_EQ(server.stop(SIGTERM), 0);
    }

    TempDir source_dir_;
    TempDir moved_dir_;
    TempDir back_dir_;
    json about_;
    std::unique_ptr<StorePlace> credentials_;
    std::unique_ptr<StorePlace> sessions_;
};

TEST_P(CopyStores, MovesEveryRecordThereAndBackUnchangedAndRefusesATargetWithRecords) {
    {
        // The source in use: a failed guess leaves a client and an account count, a login a
        // known client and a session.
        SentrelProcess server(source_dir_, {.tables = sqlite_tables(source_file()), .log_level = "info"});
        ASSERT_TRUE(server.start()) << server.stderr_text();
        const json& user = about_["users"][0];
        EXPECT_EQ(log_in(server, user["realm"], user["username"], "wrong password").status, 401);
        EXPECT_EQ(log_in(server, user["realm"], user["username"], user["password"]).status, 200);
        EXPECT_EQ(log_in(server, "_", "admin", "wrong password").status, 401);
        EXPECT_EQ(server.stop(SIGTERM), 0);
    }
    for (const char* table : {"session", "login_throttle_clients", "login_throttle_accounts", "login_known_clients"}) {
        EXPECT_NE(sqlite3_tool(source_file(), fmt::format("SELECT COUNT(*) FROM {}", table)), "0\n") << table;
    }

    const auto moved = copy(source_dir_, moved_dir_);
    ASSERT_EQ(moved.exit_status, 0) << moved.stderr_text << moved.stdout_text;
    EXPECT_NE(moved.stdout_text.find("credential store, realm: 2 copied\n"), std::string::npos) << moved.stdout_text;
    EXPECT_NE(moved.stdout_text.find("session store, session: 2 copied\n"), std::string::npos) << moved.stdout_text;
    EXPECT_NE(moved.stdout_text.find(" records copied\n"), std::string::npos) << moved.stdout_text;
    // Not on a terminal: no progress line.
    EXPECT_EQ(moved.stderr_text.find('\r'), std::string::npos) << moved.stderr_text;

    const auto again = copy(source_dir_, moved_dir_);
    EXPECT_EQ(again.exit_status, 1);
    EXPECT_NE(again.stderr_text.find("the target's credential store holds records (table realm): --copy-stores "
                                     "writes only into empty stores"),
              std::string::npos)
        << again.stderr_text;

    const auto back = copy(moved_dir_, back_dir_);
    ASSERT_EQ(back.exit_status, 0) << back.stderr_text << back.stdout_text;
    for (const auto& [table, columns] : copied_tables) {
        const std::string listing = fmt::format("SELECT {} FROM {}", columns, table);
        EXPECT_EQ(sorted_lines(sqlite3_tool(back_file(), listing)), sorted_lines(sqlite3_tool(source_file(), listing)))
            << table;
    }

    ASSERT_NO_FATAL_FAILURE(expect_serving(moved_dir_, moved_tables()));
    ASSERT_NO_FATAL_FAILURE(expect_serving(back_dir_, sqlite_tables(back_file())));
}

std::string copy_case_name(const ::testing::TestParamInfo<CopyCase>& info) {
    return store_kind_name(info.param.credentials) + "Credentials" + store_kind_name(info.param.sessions) + "Sessions";
}

INSTANTIATE_TEST_SUITE_P(Stores, CopyStores,
                         ::testing::Values(CopyCase{StoreKind::Postgres, StoreKind::Redis},
                                           CopyCase{StoreKind::Postgres, StoreKind::Postgres},
                                           CopyCase{StoreKind::MySql, StoreKind::MySql}),
                         copy_case_name);

}  // namespace
}  // namespace sentrel::e2e

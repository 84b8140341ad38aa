// The program's command line end to end: --help, --version and wrong command lines, the
// configuration check (which changes nothing in the stores), the super administrator's password
// recovery, the line that tells where the server listens and the warning for unknown keys.

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <memory>
#include <regex>

#include <nlohmann/json.hpp>

#include "support/fixture_keys.hpp"
#include "support/http_client.hpp"
#include "support/read_file.hpp"
#include "support/run_process.hpp"
#include "support/sentrel_process.hpp"
#include "support/services.hpp"
#include "support/spawn_sentrel.hpp"
#include "support/store_places.hpp"

namespace sentrel::e2e {
namespace {

using namespace sentrel::testing;
using nlohmann::json;

// Runs the built program as a child process in a temporary directory and judges it by its exit
// status, its text on stdout and stderr, and what it leaves behind. Commands that end by
// themselves go through run_sentrel; a serving process is a SentrelProcess, or a bare spawn where
// the port must be read from the log. The configuration checks compare snapshots taken by
// files_of, and the failing ones share a helper that sets the check beside a real start. The
// password tests share a fixture that prepares the administrators on a running server, which then
// has to stop for the resets and start again to show which passwords work.
constexpr const char* initial_password = "initial-admin-password";

TEST(CommandLine, HelpAndVersion) {
    TempDir dir;
    const auto help = run_sentrel(dir.path(), {"--help"});
    EXPECT_EQ(help.exit_status, 0);
    EXPECT_TRUE(help.stdout_text.starts_with("Usage: sentrel [CONFIG]\n")) << help.stdout_text;
    // The names are searched for anywhere in the text, so the wording around them may change
    // without breaking the test.
    for (const char* named : {"--check-config CONFIG", "--reset-admin-password CONFIG USER", "--backup CONFIG DIR",
                              "--version", "SENTREL_INITIAL_ADMIN_PASSWORD", "HTTPS_PROXY"}) {
        EXPECT_NE(help.stdout_text.find(named), std::string::npos) << named;
    }
    EXPECT_EQ(help.stderr_text, "");
    EXPECT_EQ(run_sentrel(dir.path(), {"-h"}).stdout_text, help.stdout_text);

    const auto version = run_sentrel(dir.path(), {"--version"});
    EXPECT_EQ(version.exit_status, 0);
    EXPECT_EQ(version.stdout_text, std::string("sentrel ") + SENTREL_VERSION + "\n");
}

TEST(CommandLine, AWrongCommandLineExitsWithTwoAndSaysWhy) {
    TempDir dir;
    // The directory is empty, so these messages must come from the arguments alone, before a.toml
    // or sentrel.toml is looked for. With "--check-config a.toml b.toml" the first file is taken
    // and the second is the one named. The comparison below is exact, so the blank at the end of
    // the --help message counts.
    const std::map<std::vector<std::string>, std::string> cases{
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"-x", "sentrel.toml"}, "unknown option '-x'"},
        {{"--check-config"}, "--check-config needs FILE"},
        {{"--check-config", "a.toml", "b.toml"}, "unexpected argument 'b.toml' after --check-config FILE"},
        {{"--reset-admin-password", "a.toml"}, "--reset-admin-password needs CONFIG USER"},
        {{"--backup", "a.toml"}, "--backup needs CONFIG DIR"},
        {{"--help", "more"}, "unexpected argument 'more' after --help "},
        {{"--"}, "-- needs CONFIG"},
    };
    for (const auto& [arguments, message] : cases) {
        SCOPED_TRACE(arguments.front());
        const auto outcome = run_sentrel(dir.path(), arguments);
        EXPECT_EQ(outcome.exit_status, 2);
        EXPECT_EQ(outcome.stderr_text, "sentrel: " + message + "\nTry 'sentrel --help' for more information.\n");
        EXPECT_EQ(outcome.stdout_text, "");
    }
}

// Every file in the directory with its content, the test's own output files aside. A SQLite
// reader of a database in WAL mode may leave an empty log and its index beside the file (they
// hold no data): they are left out, and an unempty log fails the test.
std::map<std::string, std::string> files_of(const TempDir& dir) {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        const std::string name = entry.path().filename().string();
        // The database of these tests is named ":sentrel.db", which begins with a colon and not a
        // dot, so it stays in the snapshot.
        if (name.starts_with('.') || name.ends_with(".log") || name.ends_with("-shm")) continue;
        if (name.ends_with("-wal")) {
            EXPECT_EQ(std::filesystem::file_size(entry.path()), 0u) << name;
            continue;
        }
        // The whole content is kept, so comparing two snapshots compares the files byte for byte.
        files[name] = read_whole_file(entry.path());
    }
    return files;
}

// The map keeps its keys sorted, so two lists compare equal whatever order the directory was read
// in, and a failure prints names instead of database content.
std::vector<std::string> names(const std::map<std::string, std::string>& files) {
    std::vector<std::string> listed;
    for (const auto& [name, content] : files) listed.push_back(name);
    return listed;
}

TEST(CheckConfig, AGoodConfigurationIsOkBeforeAndAfterTheFirstStartAndNothingIsWritten) {
    TempDir dir;
    // Constructing the process is enough to put sentrel.toml in the directory; nothing runs until
    // start(). One unknown key stands at the top level and one in a table next to its correctly
    // spelt neighbour, so both forms of the warning are met.
    SentrelProcess process(dir, {.root_keys = "colour = \"blue\"\n",
                                 .tables = "[stale_session_collector_config]\ncleanup_interval_seconds = 60\ncleanup_intervl = 5\n",
                                 .log_level = "info"});
    const auto before = files_of(dir);

    const auto fresh = run_sentrel(dir.path(), {"--check-config", "sentrel.toml"});
    EXPECT_EQ(fresh.exit_status, 0) << fresh.stderr_text;
    EXPECT_TRUE(fresh.stdout_text.ends_with("configuration OK\n")) << fresh.stdout_text;
    EXPECT_NE(fresh.stdout_text.find("SQLite file ':sentrel.db' does not exist yet: the first start creates it"),
              std::string::npos)
        << fresh.stdout_text;
    // A check that opened the store by creating it would show here as an additional ":sentrel.db".
    EXPECT_EQ(names(files_of(dir)), names(before));

    ASSERT_TRUE(process.start()) << process.stderr_text();
    EXPECT_EQ(curl(process.url("/login?realm=_"), {"-X", "POST", "-u", std::string("admin:") + initial_password,
                                                   "-H", "Content-Type: application/json", "--data-binary", "{}"})
                  .status,
              200);
    // The snapshot must wait for the server's clean end: files_of fails on a write-ahead log that
    // still holds data, and a running server could change the database between the two snapshots.
    EXPECT_EQ(process.stop(SIGTERM), 0);
    const auto served = files_of(dir);
    ASSERT_TRUE(served.contains(":sentrel.db"));

    const auto checked = run_sentrel(dir.path(), {"--check-config", "sentrel.toml"});
    EXPECT_EQ(checked.exit_status, 0) << checked.stderr_text;
    EXPECT_TRUE(checked.stdout_text.ends_with("configuration OK\n")) << checked.stdout_text;
    EXPECT_EQ(checked.stdout_text.find("does not exist yet"), std::string::npos);
    const auto after = files_of(dir);
    EXPECT_EQ(names(after), names(served));
    // EXPECT_TRUE on the comparison, rather than EXPECT_EQ, keeps a failure from printing the
    // whole database.
    EXPECT_TRUE(after == served) << "the check changed a file";
    // Each unknown key is named, once.
    for (const std::string warning : {"unknown configuration key 'cleanup_intervl' in table "
                                      "'stale_session_collector_config' ignored",
                                      "unknown configuration key 'colour' at the top level ignored"}) {
        const auto named = checked.stdout_text.find(warning);
        EXPECT_NE(named, std::string::npos) << checked.stdout_text;
        // The search goes on one character past the first hit, so a second copy of the warning
        // would be found. If the first search failed, npos + 1 wraps to 0 and this one merely
        // repeats it; the line above has then already reported the failure.
        EXPECT_EQ(checked.stdout_text.find(warning, named + 1), std::string::npos);
    }
}

// The check fails with the line that a start with the same configuration prints, in a directory
// of its own, and writes nothing; answers that line.
std::string expect_fails_as_start_up(const std::string& tables, const std::function<void()>& expect_nothing_written,
                                     const std::string& root_keys = {}) {
    TempDir checked_dir;
    TempDir started_dir;
    // Neither object is started: they only write the same configuration into both directories, and
    // run_sentrel does the running.
    SentrelProcess checked(checked_dir, {.root_keys = root_keys, .tables = tables, .log_level = "info"});
    SentrelProcess started(started_dir, {.root_keys = root_keys, .tables = tables, .log_level = "info"});

    const auto check = run_sentrel(checked_dir.path(), {"--check-config", "sentrel.toml"},
                                   {{"SENTREL_INITIAL_ADMIN_PASSWORD", initial_password}});
    EXPECT_EQ(check.exit_status, 1);
    EXPECT_EQ(check.stdout_text.find("configuration OK"), std::string::npos);
    EXPECT_TRUE(check.stderr_text.starts_with("Error: \"Authentication server error: ")) << check.stderr_text;
    EXPECT_EQ(names(files_of(checked_dir)), std::vector<std::string>{"sentrel.toml"});
    // This has to come before the real start, which uses the same tables and so the same outside
    // store: anything the start wrote there would be blamed on the check.
    expect_nothing_written();

    const auto start = run_sentrel(started_dir.path(), {"sentrel.toml"},
                                   {{"SENTREL_INITIAL_ADMIN_PASSWORD", initial_password}});
    EXPECT_EQ(start.exit_status, 1);
    // The runs have different directories, so the texts can be equal only if the message does not
    // contain the directory's path.
    EXPECT_EQ(check.stderr_text, start.stderr_text);
    return check.stderr_text;
}

TEST(CheckConfig, AMissingKeyFileFailsAsStartUpDoes) {
    // The public key is a real fixture, so the private key's path is the only one of the two that
    // is made up to be missing.
    expect_fails_as_start_up("[session_jwt_params]\njwt_ec_private_key = \"/nonexistent/private.pem\"\n"
                             "jwt_ec_public_key = \"" + fixture_key_path("es256_public.pem") + "\"\n",
                             [] {});
}

TEST(CheckConfig, ANetworkThatIsNoNetworkFailsAsStartUpDoes) {
    const std::pair<std::string, std::string> cases[] = {
        {"key_set_allowed_networks = [\"10.0.0.0/8\", \"10.0.0.1/8\"]\n",
         "key_set_allowed_networks: '10.0.0.1/8' is not a network: it has address bits set past its prefix length"},
        {"trusted_proxies = [\"10.0.0.5\", \"proxy.example\"]\n",
         "trusted_proxies: 'proxy.example' is not a network: 'proxy.example' is no IPv4 or IPv6 address"},
    };
    for (const auto& [root_keys, message] : cases) {
        const std::string failure = expect_fails_as_start_up("", [] {}, root_keys);
        EXPECT_NE(failure.find(message), std::string::npos) << failure;
    }
}

TEST(CheckConfig, AWrongStorePasswordFailsAsStartUpDoes) {
    std::string server_url;
    // The test MariaDB checks passwords (the test PostgreSQL trusts loopback).
    SENTREL_REQUIRE_SERVICE("SENTREL_TEST_MYSQL_URL", server_url);
    TempDir dir;
    const auto store = make_store_place(StoreKind::MySql, dir, server_url);
    std::string table = store->table("database_params");
    const auto credentials = table.find("sentrel:sentrel@");
    // Without this stop, replace() would throw on npos. The 16 below is the length of
    // "sentrel:sentrel@": seven letters, a colon, seven letters and the at sign.
    ASSERT_NE(credentials, std::string::npos) << table;
    table.replace(credentials, 16, "sentrel:wrong-password@");
    // Only the copied text carries the wrong password; the store object is unchanged and can still
    // count what is in the database.
    expect_fails_as_start_up(table, [&] { EXPECT_EQ(store->objects(), 0); });
}

// A server whose credential store is a fresh place of `kind`, with a realm administrator "ra"
// of realm "r1" and a super administrator "root2" without a credential of its own.
class ResetAdminPassword : public ::testing::TestWithParam<StoreKind> {
protected:
    void SetUp() override {
        std::string service_url;
        if (const char* variable = store_service_variable(GetParam())) SENTREL_REQUIRE_SERVICE(variable, service_url);
        store_ = make_store_place(GetParam(), dir_, service_url, redis_databases::command_line);
        // The high burst keeps the many logins from one address clear of the rate limit, leaving
        // the throttle on failed guesses as the thing under test. No minimum password length is
        // given, and the test below expects 8 to apply.
        process_ = std::make_unique<SentrelProcess>(
            dir_, SentrelConfig{.root_keys = "login_rate_limit_burst = 100000\n",
                                .tables = store_->table("database_params"),
                                .log_level = "info",
                                .min_password_length = std::nullopt});
        ASSERT_TRUE(process_->start()) << process_->stderr_text();
        const std::string cookie = session_cookie("admin", initial_password);
        ASSERT_FALSE(cookie.empty());
        const json realm = {{"id", "r1"},
                            {"auth_params", {{"username_password_params", {{"allow_expired_passwords", false}}}}},
                            {"session_max_age_seconds", 3600},
                            {"session_max_stale_age_seconds", 3600}};
        ASSERT_EQ(as_admin(cookie, "/admins/realms", realm).status, 201);
        ASSERT_EQ(as_admin(cookie, "/admins", {{"id", "ra"}, {"realms", {"r1"}}}).status, 201);
        // Membership of realm "_" is what makes root2 a super administrator, while ra belongs to
        // r1 only.
        ASSERT_EQ(as_admin(cookie, "/admins", {{"id", "root2"}, {"realms", {"_"}}}).status, 201);
    }

    HttpReply as_admin(const std::string& cookie, const std::string& path, const json& body) {
        return curl(process_->url(path), {"-X", "POST", "-H", "Cookie: _ea_=" + cookie, "-H",
                                          "Content-Type: application/json", "--data-binary", body.dump()});
    }

    // The session cookie of a login in realm "_"; empty when refused.
    std::string session_cookie(const std::string& user, const std::string& password) {
        const auto reply = curl(process_->url("/login?realm=_"), {"-X", "POST", "-u", user + ":" + password, "-H",
                                                                  "Content-Type: application/json", "--data-binary",
                                                                  "{}"});
        const std::string cookie = reply.header("Set-Cookie").value_or("");
        if (reply.status != 200 || !cookie.starts_with("_ea_=")) return {};
        // The 5 is the length of "_ea_=". In "_ea_=abc; Path=/" the semicolon is at 8, so 8 - 5 =
        // 3 characters, "abc", are taken.
        return cookie.substr(5, cookie.find(';') - 5);
    }

    // The new password goes in on standard input, not among the arguments. The command reads the
    // same sentrel.toml as the server, and so reaches the same store.
    ProcessOutcome reset(const std::string& user, const std::string& input) {
        return run_sentrel(dir_.path(), {"--reset-admin-password", "sentrel.toml", user}, {}, input);
    }

    // Members are destroyed in reverse order, process_, then store_, then dir_, so the directory
    // outlives what uses it. Keep this order.
    TempDir dir_;
    std::unique_ptr<StorePlace> store_;
    std::unique_ptr<SentrelProcess> process_;
};

TEST_P(ResetAdminPassword, SetsTheNewPasswordOfASuperAdministratorOnly) {
    // Someone guessing has brought "admin" to the throttle; the reset clears the count, so the
    // old password's refusal after it is a first failure, not the eleventh.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(session_cookie("admin", "a guess"), "");
    // The resets run with no server up, so the server started later must find the new passwords in
    // the store.
    ASSERT_EQ(process_->stop(SIGTERM), 0);

    const auto done = reset("admin", "new secret one\n");
    EXPECT_EQ(done.exit_status, 0) << done.stderr_text;
    EXPECT_TRUE(done.stdout_text.ends_with(
        "password of super administrator 'admin' set on its credential 'admin' of realm \"_\"\n"))
        << done.stdout_text;
    // A super administrator without a credential gets one named after it; input without a line end counts.
    const auto created = reset("root2", "new secret two");
    EXPECT_EQ(created.exit_status, 0) << created.stderr_text;

    const std::map<std::string, std::string> refusals{
        {"ra", "administrator 'ra' is not a super administrator: only a super administrator's password can be "
               "reset here; a super administrator can set the passwords of other administrators"},
        {"nobody", "there is no administrator 'nobody'"},
    };
    for (const auto& [user, message] : refusals) {
        const auto refused = reset(user, "whatever\n");
        // These command lines are well formed, so a refusal exits with 1; 2 is for a wrong command
        // line.
        EXPECT_EQ(refused.exit_status, 1);
        EXPECT_EQ(refused.stderr_text, "Error: \"" + message + "\"\n");
    }
    const auto empty = reset("admin", "\n");
    EXPECT_EQ(empty.exit_status, 1);
    EXPECT_EQ(empty.stderr_text, "Error: \"the new password is empty\"\n");
    // "seven c" has 7 characters, one too few. Were the line end counted, it would have 8 and
    // pass.
    const auto short_one = reset("admin", "seven c\n");
    EXPECT_EQ(short_one.exit_status, 1);
    EXPECT_EQ(short_one.stderr_text, "Error: \"password must be at least 8 characters\"\n");

    ASSERT_TRUE(process_->start()) << process_->stderr_text();
    EXPECT_EQ(session_cookie("admin", initial_password), "");
    // This also shows that the two refused resets of admin, the empty and the short one, left the
    // password set before them in place.
    EXPECT_NE(session_cookie("admin", "new secret one"), "");
    EXPECT_NE(session_cookie("root2", "new secret two"), "");
    EXPECT_EQ(session_cookie("ra", "whatever"), "");
}

INSTANTIATE_TEST_SUITE_P(CredentialStores, ResetAdminPassword, ::testing::Values(StoreKind::Sqlite, StoreKind::Postgres),
                         [](const auto& info) { return store_kind_name(info.param); });

TEST(Listening, TheLineNamesThePortThatWasBound) {
    TempDir dir;
    // Port 0 lets the system choose a free port, so the test depends on no fixed one and the log
    // line is the only place to learn it.
    dir.write("sentrel.toml", "host_name = \"127.0.0.1\"\nhost_port = 0\n" + session_keys_table());
    const pid_t pid = spawn_sentrel({.working_dir = dir.path(),
                                     .arguments = {"sentrel.toml"},
                                     .environment = {{"SENTREL_INITIAL_ADMIN_PASSWORD", initial_password}},
                                     .stdout_file = dir.path() / "stdout.log",
                                     .stderr_file = dir.path() / "stderr.log"});
    // The line end is part of the pattern, so a line caught half written does not match: ":54" of
    // ":54321" would otherwise give a wrong port.
    const std::regex listening(R"(INFO.*Listening on http://127\.0\.0\.1:(\d+)\n)");
    std::smatch found;
    std::string output;
    // At 20 ms a round this waits about 30 seconds at most. The match holds iterators into output,
    // so output must not change after a hit; the search sits in the loop condition and ends the
    // loop before the next read.
    for (int attempt = 0; attempt < 1500 && !std::regex_search(output, found, listening); ++attempt) {
        // The wait serves as the pause between reads and also ends the loop early when the child
        // has exited, since no line will follow.
        if (wait_for_child(pid, std::chrono::milliseconds(20))) break;
        output = read_whole_file(dir.path() / "stdout.log");
    }
    ASSERT_FALSE(found.empty()) << output << read_whole_file(dir.path() / "stderr.log");
    const std::string port = found[1];
    EXPECT_NE(port, "0");
    // A request to the port shows that the line names the one being served, not merely a number
    // other than 0.
    const auto version = curl("http://127.0.0.1:" + port + "/public/version");
    EXPECT_EQ(version.status, 200);
    // The additional parentheses keep the macro from splitting its argument at the comma inside
    // the braces.
    EXPECT_EQ(version.body, (json{{"version", SENTREL_VERSION}}.dump()));
    // No object owns this child, so the test has to end it itself.
    kill_child(pid);
}

}  // namespace
}  // namespace sentrel::e2e

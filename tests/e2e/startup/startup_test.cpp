// The process's entry: which file it reads, and the one line it prints when start-up fails.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/http_client.hpp"
#include "support/read_file.hpp"
#include "support/run_process.hpp"
#include "support/sentrel_process.hpp"
#include "support/test_dirs.hpp"

namespace {

using sentrel::testing::run_sentrel;
using sentrel::testing::SentrelProcess;
using sentrel::testing::TempDir;

TEST(Startup, MissingDefaultFileEndsBeforeAnyLog) {
    TempDir dir;
    const auto outcome = run_sentrel(dir.path(), {});
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_EQ(outcome.stderr_text,
              "Error: \"Failed to read configuration file 'sentrel.toml': No such file or directory\"\n");
    EXPECT_EQ(outcome.stdout_text, "");
}

TEST(Startup, InvalidTomlIsQuotedOnOneLine) {
    TempDir dir;
    dir.write("bad.toml", "host_name = \"h\"\nhost_port = \"9998\"\n");
    const auto outcome = run_sentrel(dir.path(), {"bad.toml", "ignored"});
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_EQ(outcome.stderr_text,
              "Error: \"Failed to parse configuration file 'bad.toml': TOML parse error at line 2, column 13\\n"
              "  |\\n2 | host_port = \\\"9998\\\"\\n  |             ^^^^^^\\n"
              "invalid type: string \\\"9998\\\", expected u16\\n\"\n");
    EXPECT_EQ(outcome.stdout_text, "");
}

TEST(Startup, LogsTheConfigurationWithoutSecretsBeforePreparationFails) {
    TempDir dir;
    dir.write("sentrel.toml",
              "host_name = \"no such host.invalid\"\nhost_port = 1\n"
              "[database_params]\nbackend = \"redis\"\nconnection_url = \"redis://:pw-in-url@127.0.0.1:1\"\n"
              "[dev_seed]\nrealm_id = \"r\"\nadmin_username = \"a\"\nadmin_password = \"seed-secret\"\n");
    const auto outcome = run_sentrel(dir.path(), {});
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_EQ(outcome.stderr_text, "Error: \"Authentication server error: DB Error: DB initialization error: "
                                   "Redis database backend is not supported\"\n");
    EXPECT_NE(outcome.stdout_text.find("fn_name=\"main\" Configuration loaded successfully from: sentrel.toml\n"),
              std::string::npos);
    EXPECT_NE(outcome.stdout_text.find("fn_name=\"start_sentrel\" Authentication Server configuration: ServerParams {\n"),
              std::string::npos);
    EXPECT_EQ(outcome.stdout_text.find("pw-in-url"), std::string::npos);
    EXPECT_EQ(outcome.stdout_text.find("seed-secret"), std::string::npos);
    EXPECT_EQ(outcome.stdout_text.find("DEBUG"), std::string::npos);
}

// Pools as large as the configuration allows start no thread and reserve nothing for connections
// they have not opened: under an address-space limit the server starts and serves.
TEST(Startup, GenerousPoolLimitsCostNothingUpFront) {
    for (const std::uint64_t max_connections : {std::uint64_t{1'000'000}, std::uint64_t{4'294'967'295}}) {
        TempDir dir;
        SentrelProcess process(dir, {.tables = "[database_params]\nbackend = \"sqlite\"\nconnection_url = \"sqlite://" +
                                               (dir.path() / "sentrel.db").string() + "\"\nmax_connections = " +
                                               std::to_string(max_connections) + "\n",
                                     .log_level = "info"});
        rlimit unlimited{};
        ASSERT_EQ(::getrlimit(RLIMIT_AS, &unlimited), 0);
        // Only the child runs under the limit: it is set around the fork.
        const rlimit limited{.rlim_cur = rlim_t{4} << 30, .rlim_max = unlimited.rlim_max};
        ASSERT_EQ(::setrlimit(RLIMIT_AS, &limited), 0);
        const bool started = process.start();
        ASSERT_EQ(::setrlimit(RLIMIT_AS, &unlimited), 0);
        ASSERT_TRUE(started) << max_connections << ": " << process.stderr_text();
        EXPECT_EQ(sentrel::testing::curl(process.url("/public/version")).status, 200) << max_connections;
        EXPECT_EQ(process.stop(SIGTERM), 0) << max_connections;
    }
}

// The initial administrator password meets the floor of every password, counted in code points:
// a shorter one ends the first start with nothing written, and a start with a long enough one
// then seeds the store as any first start does.
TEST(Startup, AShortInitialAdministratorPasswordEndsTheFirstStart) {
    TempDir dir;
    const std::string database = (dir.path() / "sentrel.db").string();
    const std::string tables = "[database_params]\nbackend = \"sqlite\"\nconnection_url = \"sqlite://" + database + "\"\n";
    const std::string seven = "p\u00e4ssw\u00f6r";  // 7 code points in 9 bytes
    {
        SentrelProcess refused(dir, {.tables = tables, .min_password_length = std::nullopt});
        const auto outcome = run_sentrel(dir.path(), {"sentrel.toml"}, {{"SENTREL_INITIAL_ADMIN_PASSWORD", seven}});
        EXPECT_EQ(outcome.exit_status, 1);
        EXPECT_EQ(outcome.stderr_text,
                  "Error: \"Authentication server error: DB Error: DB initialization error: failed to set the app "
                  "admin initial password: environment variable SENTREL_INITIAL_ADMIN_PASSWORD must hold at least 8 "
                  "characters\"\n");
    }
    const std::string eight = seven + "t";
    SentrelProcess started(dir, {.tables = tables,
                                 .environment = {{"SENTREL_INITIAL_ADMIN_PASSWORD", eight}},
                                 .min_password_length = std::nullopt});
    ASSERT_TRUE(started.start()) << started.stderr_text();
    const auto login = sentrel::testing::curl(started.url("/login?realm=_"),
                                              {"-X", "POST", "-u", "admin:" + eight, "-H",
                                               "Content-Type: application/json", "--data-binary", "{}"});
    EXPECT_EQ(login.status, 200) << login.body;
    EXPECT_EQ(started.stop(SIGTERM), 0);
}

// The OTLP exporter is a module loaded only for telemetry, which start-up never sets up: the
// running server maps none of gRPC.
TEST(Startup, ARunningServerMapsNoTelemetryExporter) {
    TempDir dir;
    SentrelProcess process(dir, {.tables = "[database_params]\nbackend = \"sqlite\"\nconnection_url = \"sqlite://" +
                                           (dir.path() / "sentrel.db").string() + "\"\n",
                                 .log_level = "info"});
    ASSERT_TRUE(process.start()) << process.stderr_text();
    ASSERT_EQ(sentrel::testing::curl(process.url("/public/version")).status, 200);
    const std::string maps =
        sentrel::testing::read_whole_file("/proc/" + std::to_string(process.pid()) + "/maps");
    for (const std::string_view library : {"libvantor_otlp", "libgrpc", "libprotobuf", "libabsl"}) {
        EXPECT_EQ(maps.find(library), std::string::npos) << library;
    }
    EXPECT_EQ(process.stop(SIGTERM), 0);
}

// The built-in store holds password hashes, TOTP seeds and session tokens: under the usual umask
// its files are still the owner's alone, and the log file is not readable by all.
TEST(Startup, TheStoreFilesAreTheOwnersWhateverTheUmask) {
    namespace fs = std::filesystem;
    TempDir dir;
    SentrelProcess process(dir, {.log_keys = "file = \"sentrel\"\n"});
    const mode_t previous = ::umask(022);
    const bool started = process.start();
    ::umask(previous);
    ASSERT_TRUE(started) << process.stderr_text();
    const auto mode_of = [&](const std::string& name) {
        return fs::status(dir.path() / name).permissions() & fs::perms::all;
    };
    constexpr auto owner_only = fs::perms::owner_read | fs::perms::owner_write;
    EXPECT_EQ(mode_of(":sentrel.db"), owner_only);
    EXPECT_EQ(mode_of(":sentrel.db-wal"), owner_only);
    std::size_t log_files = 0;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        if (!entry.path().filename().string().starts_with("sentrel.20")) continue;
        ++log_files;
        EXPECT_EQ(mode_of(entry.path().filename()), owner_only | fs::perms::group_read) << entry.path();
    }
    EXPECT_EQ(log_files, 1u);
    EXPECT_EQ(process.stop(SIGTERM), 0);
}

// A reader of the log that went away before the first line: standard output is a pipe whose
// reading end is closed.
TEST(Startup, AClosedStandardOutputDoesNotEndTheProcess) {
    TempDir dir;
    dir.write("sentrel.toml", "host_name = \"127.0.0.1\"\nhost_port = 1\n"
                              "[database_params]\nbackend = \"redis\"\nconnection_url = \"redis://127.0.0.1:1\"\n");
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    ::close(pipe_ends[0]);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::chdir(dir.path().c_str()) != 0) ::_exit(127);
        const auto err = dir.path() / "stderr.log";
        ::dup2(pipe_ends[1], STDOUT_FILENO);
        ::freopen(err.c_str(), "w", stderr);
        // An ignored SIGPIPE would be inherited and hide the fault.
        std::signal(SIGPIPE, SIG_DFL);
        ::execl(SENTREL_BINARY, SENTREL_BINARY, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(pipe_ends[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    // It went on past the lost log lines to the failure it had to report.
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(sentrel::testing::read_whole_file(dir.path() / "stderr.log"),
              "Error: \"Authentication server error: DB Error: DB initialization error: "
              "Redis database backend is not supported\"\n");
}

}  // namespace

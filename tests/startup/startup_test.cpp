// The process's entry: which file it reads, and the one line it prints when start-up fails.

#include <gtest/gtest.h>

#include "support/run_process.hpp"
#include "support/test_dirs.hpp"

namespace {

using sentrel::testing::run_sentrel;
using sentrel::testing::TempDir;

TEST(Startup, MissingDefaultFileEndsBeforeAnyLog) {
    TempDir dir;
    const auto outcome = run_sentrel(dir.path(), {});
    EXPECT_EQ(outcome.exit_status, 1);
    // The whole text is compared, so a second line on standard error would fail the test too.
    EXPECT_EQ(outcome.stderr_text,
              "Error: \"Failed to read configuration file 'sentrel.toml': No such file or directory\"\n");
    EXPECT_EQ(outcome.stdout_text, "");
}

TEST(Startup, InvalidTomlIsQuotedOnOneLine) {
    TempDir dir;
    dir.write("bad.toml", "host_name = \"h\"\nhost_port = \"9998\"\n");
    // The first argument names the file; the second must have no effect.
    const auto outcome = run_sentrel(dir.path(), {"bad.toml", "ignored"});
    EXPECT_EQ(outcome.exit_status, 1);
    // The parse error's own line breaks and quotes arrive escaped, so only the final newline is
    // real. Column 13 is the value's opening quote, after the 12 characters of "host_port = ", and
    // the six carets span the four digits with their quotes.
    EXPECT_EQ(outcome.stderr_text,
              "Error: \"Failed to parse configuration file 'bad.toml': TOML parse error at line 2, column 13\\n"
              "  |\\n2 | host_port = \\\"9998\\\"\\n  |             ^^^^^^\\n"
              "invalid type: string \\\"9998\\\", expected u16\\n\"\n");
    EXPECT_EQ(outcome.stdout_text, "");
}

TEST(Startup, LogsTheConfigurationWithoutSecretsBeforePreparationFails) {
    TempDir dir;
    // One secret sits inside the connection URL and one in a field of its own. The unsupported
    // backend makes start-up fail without a database to connect to.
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
    // The configuration must really have been printed, or the searches for the secrets below would
    // prove nothing.
    EXPECT_NE(outcome.stdout_text.find("fn_name=\"start_sentrel\" Authentication Server configuration: ServerParams {\n"),
              std::string::npos);
    EXPECT_EQ(outcome.stdout_text.find("pw-in-url"), std::string::npos);
    EXPECT_EQ(outcome.stdout_text.find("seed-secret"), std::string::npos);
    // The file sets no log level, so this holds for the default one.
    EXPECT_EQ(outcome.stdout_text.find("DEBUG"), std::string::npos);
}

}  // namespace

// The line format and the level filter, observed on standard output.

#include <gtest/gtest.h>

#include <string>

#include "support/capture_stdout.hpp"
#include "vantor_logger/logger.hpp"

namespace {

namespace log = vantor_logger;

using sentrel::testing::captured_stdout;
using sentrel::testing::without_colours;

// Configures the logger once for the suite, then lets the tests capture what log calls write and
// compare the text. The filter is shared by the whole process, so the tests choose targets and
// levels to suit it. The second set-up asks for trace; if it took effect, the lines marked hidden
// would appear.
class Logger : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ::setenv("NO_COLOR", "1", 1);
        // The most specific target wins: sentrel::quiet::x falls under warn, sentrel::quiet::inner
        // under debug, and other targets under info.
        log::log_init("info,sentrel::quiet=warn,sentrel::quiet::inner=debug");
        log::log_init("trace");  // a second set-up changes nothing
    }
};

TEST_F(Logger, WritesFieldsBeforeTheMessage) {
    const std::string out = captured_stdout([] {
        log::info("sentrel::server::sentrel", "start_sentrel", {{"realm", "r\"1"}, {"count", 3}, {"ok", true}},
                  "done {}", 42);
    });
    // Checked before the colours are stripped, and with NO_COLOR set, which must not switch them
    // off either.
    EXPECT_NE(out.find("\x1b[32m INFO\x1b[0m"), std::string::npos) << "colours stay on without a terminal";
    // Two spaces precede INFO because the level is padded to five characters. The quote inside the
    // realm value must come out escaped.
    const std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO ThreadId\(\d{2,}\) )"
                          R"(sentrel::server::sentrel: tests/logger/logger_test\.cpp:\d+: )"
                          R"(fn_name="start_sentrel" realm="r\\"1" count=3 ok=true done 42\n)");
    EXPECT_TRUE(std::regex_match(without_colours(out), line)) << out;
}

TEST_F(Logger, FiltersByLevelAndTarget) {
    const std::string out = without_colours(captured_stdout([] {
        log::debug("sentrel::server", "f", {}, "hidden debug");
        log::info("sentrel::server", "f", {}, "shown info");
        log::info("sentrel::quiet::x", "f", {}, "hidden quiet info");
        log::warn("sentrel::quiet::x", "f", {}, "shown quiet warn");
        log::debug("sentrel::quiet::inner", "f", {}, "shown inner debug");
        log::trace("sentrel::quiet::inner", "f", {}, "hidden inner trace");
    }));
    for (const char* shown : {"shown info", "shown quiet warn", "shown inner debug"}) {
        EXPECT_NE(out.find(shown), std::string::npos) << shown;
    }
    // One search covers all the filtered messages, since each begins with this word.
    EXPECT_EQ(out.find("hidden"), std::string::npos) << out;
}

TEST_F(Logger, MultiLineMessagesContinueOnTheNextLines) {
    const std::string out = without_colours(captured_stdout([] { log::info("sentrel::x", "f", {}, "A {{\n    b,\n}}"); }));
    EXPECT_TRUE(out.ends_with("fn_name=\"f\" A {\n    b,\n}\n")) << out;
}

}  // namespace

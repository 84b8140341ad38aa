// The line format, the level filter and the escaping of outside texts, observed on standard output.

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>

#include "capture.hpp"
#include "vantor_logger/logger.hpp"
#include "vantor_logger/span.hpp"

namespace {

namespace log = vantor_logger;
using logger_test::captured_stdout;
using logger_test::without_colours;

// Set up once for the whole suite, because the logger keeps the first configuration of the
// process. All tests here therefore share one filter.
class Logger : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ::setenv("NO_COLOR", "1", 1);
        // Info is the default, sentrel::quiet starts at warn, and sentrel::quiet::inner, though
        // below it, starts at debug. The filter test depends on these three levels.
        log::log_init("info,sentrel::quiet=warn,sentrel::quiet::inner=debug");
        log::log_init("trace");  // a second set-up changes nothing
    }
};

TEST_F(Logger, WritesFieldsBeforeTheMessage) {
    const std::string out = captured_stdout([] {
        log::info("sentrel::server::sentrel", "start_sentrel", {{"realm", "r\"1"}, {"count", 3}, {"ok", true}},
                  "done {}", 42);
    });
    // Looked for in the raw output, since without_colours takes the sequences away before the
    // pattern is applied.
    EXPECT_NE(out.find("\x1b[32m INFO\x1b[0m"), std::string::npos) << "colours stay on without a terminal";
    // line_start already ends with a space, so the level is preceded by two.
    const std::regex line(logger_test::line_start +
                          R"( INFO ThreadId\(\d{2,}\) )"
                          R"(sentrel::server::sentrel: tests/unit/logger/logger_test\.cpp:\d+: )"
                          R"(fn_name="start_sentrel" realm="r\\"1" count=3 ok=true done 42\n)");
    // The match must cover the whole capture, so any further output fails the test too.
    EXPECT_TRUE(std::regex_match(without_colours(out), line)) << out;
}

TEST_F(Logger, FiltersByLevelAndTarget) {
    // Each message says whether it should appear. The target sentrel::quiet::x has no rule of its
    // own and takes that of sentrel::quiet, while the more specific rule wins for
    // sentrel::quiet::inner.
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
    EXPECT_EQ(out.find("hidden"), std::string::npos) << out;
}

TEST_F(Logger, TheProgramsOwnLineBreaksContinueOnTheNextLines) {
    const std::string out = without_colours(captured_stdout([] {
        // Line breaks in the format string itself are written as they are; the doubled braces are
        // the format syntax for single ones.
        log::info("sentrel::x", "f", {}, "A {{\n    b,\n}}");
        // Preformatted exempts an argument from the escaping that a plain string argument gets in
        // the next test.
        log::info("sentrel::x", "g", {}, "dump: {}", log::Preformatted{"R {\n    x: \"y\",\n}"});
    }));
    EXPECT_NE(out.find("fn_name=\"f\" A {\n    b,\n}\n"), std::string::npos) << out;
    EXPECT_NE(out.find("fn_name=\"g\" dump: R {\n    x: \"y\",\n}\n"), std::string::npos) << out;
}

// Outside texts reach a line only escaped, whether as a message argument, a text field or a
// display value: none can end the line, forge another or send a terminal sequence.
TEST_F(Logger, EscapesControlCharactersOfOutsideTexts) {
    struct Case {
        std::string text;
        std::string in_message;  // unquoted
        std::string in_field;    // quoted
    };
    const Case cases[] = {
        {"a\nb", R"(a\nb)", R"("a\nb")"},
        {"a\r\n2026-01-01T00:00:00.000000Z  INFO forged", R"(a\r\n2026-01-01T00:00:00.000000Z  INFO forged)",
         R"("a\r\n2026-01-01T00:00:00.000000Z  INFO forged")"},
        {"tab\there", R"(tab\there)", R"("tab\there")"},
        {"\x1b[31mred", R"(\u{1b}[31mred)", R"("\u{1b}[31mred")"},
        {std::string("nul\0byte", 8), R"(nul\0byte)", R"("nul\0byte")"},
        {"del\x7f", R"(del\u{7f})", R"("del\u{7f}")"},
        {"c1 \xc2\x9b" "31m", R"(c1 \u{9b}31m)", R"("c1 \u{9b}31m")"},
        {"bad \x9b utf8", R"(bad \x9b utf8)", R"("bad \x9b utf8")"},
        // A lead byte must not swallow a line feed as its continuation.
        {"cut \xe2\n\x41", R"(cut \xe2\nA)", R"("cut \xe2\nA")"},
        {"overlong \xc0\x8a", R"(overlong \xc0\x8a)", R"("overlong \xc0\x8a")"},
        {"quote \" and \\", R"(quote " and \)", R"("quote \" and \\")"},
        // Line and paragraph separators and the bidirectional controls.
        {"e\u2028INJECTED", R"(e\u{2028}INJECTED)", R"("e\u{2028}INJECTED")"},
        {"p\u2029", R"(p\u{2029})", R"("p\u{2029}")"},
        {"\u061c\u200e\u200f", R"(\u{61c}\u{200e}\u{200f})", R"("\u{61c}\u{200e}\u{200f}")"},
        {"\u202a\u202b\u202c\u202d\u202e", R"(\u{202a}\u{202b}\u{202c}\u{202d}\u{202e})",
         R"("\u{202a}\u{202b}\u{202c}\u{202d}\u{202e}")"},
        {"\u2066\u2067\u2068\u2069", R"(\u{2066}\u{2067}\u{2068}\u{2069})", R"("\u{2066}\u{2067}\u{2068}\u{2069}")"},
        // Their neighbours stay as they are.
        {"\u061b\u200d\u2027\u202f\u2065\u206a", "\u061b\u200d\u2027\u202f\u2065\u206a",
         "\"\u061b\u200d\u2027\u202f\u2065\u206a\""},
        {"caf\xc3\xa9 \xe2\x9c\x93", "caf\xc3\xa9 \xe2\x9c\x93", "\"caf\xc3\xa9 \xe2\x9c\x93\""},
    };
    for (const Case& c : cases) {
        const std::string out = without_colours(captured_stdout([&c] {
            // One text takes all three ways into a line: as a quoted field, as a display value and
            // as a message argument.
            log::warn("sentrel::x", "f", {{"user", c.text}, {"shown", log::Display{c.text}}}, "login of {} refused",
                      c.text);
            // A single character is an argument too and must not break the line either.
            log::warn("sentrel::x", "f", {}, "char {}", '\n');
        }));
        const std::string expected_line = "fn_name=\"f\" user=" + c.in_field + " shown=" + c.in_message +
                                          " login of " + c.in_message + " refused\n";
        EXPECT_NE(out.find(expected_line), std::string::npos) << c.in_message << "\n" << out;
        EXPECT_NE(out.find("fn_name=\"f\" char \\n\n"), std::string::npos) << out;
        // Two calls give exactly two line feeds, so no text has added a line of its own.
        EXPECT_EQ(std::ranges::count(out, '\n'), 2) << out;
    }
}

TEST_F(Logger, LinesNameTheSpansTheyLieIn) {
    const std::string out = without_colours(captured_stdout([] {
        // The span's field holds a line feed, so this also checks that span fields are escaped.
        const log::Span outer(log::Level::Info, "sentrel::x", "request", {{"path", "/login\n"}, {"n", 7}});
        {
            const log::Span inner(log::Level::Info, "sentrel::x", "verify");
            // Debug lies below the level set for this target, so the span must be missing from the
            // names although it is open when the line is written.
            const log::Span hidden(log::Level::Debug, "sentrel::x", "hidden");
            log::info("sentrel::x", "f", {}, "inside");
        }
        log::info("sentrel::x", "g", {}, "after inner");
    }));
    // Span names stand before the target, outermost first and joined by colons; the fields of the
    // spans follow the message.
    const std::regex inside(logger_test::line_start + R"( INFO ThreadId\(\d{2,}\) request:verify: sentrel::x: )"
                            R"(tests/unit/logger/logger_test\.cpp:\d+: )"
                            R"(fn_name="f" inside path="/login\\n" n=7\n)");
    const std::regex after(logger_test::line_start + R"( INFO ThreadId\(\d{2,}\) request: sentrel::x: \S+: )"
                           R"(fn_name="g" after inner path="/login\\n" n=7\n)");
    // Cuts just after the first line feed, so that each pattern has to match one entire line.
    const std::size_t split = out.find('\n') + 1;
    EXPECT_TRUE(std::regex_match(out.substr(0, split), inside)) << out;
    EXPECT_TRUE(std::regex_match(out.substr(split), after)) << out;
    // The outer span ended with the captured function, so nothing may be left open on this thread.
    EXPECT_TRUE(log::current_spans().empty());
}

}  // namespace

// The JSON line layout: a valid object for any field and message bytes, with the text lines'
// fields under "fields".

#include <chrono>
#include <source_location>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json_line.hpp"

namespace vantor_logger {
namespace {

TEST(JsonLine, CarriesTheEventAndSurvivesHostileBytes) {
    const auto where = std::source_location::current();
    // Mixes JSON's own special characters, control bytes, two bytes that are never valid in UTF-8,
    // and a line separator.
    const std::string hostile = std::string("a\"b\\c\nd\x01\x7f") + "\xff\xfe" + "\u2028e";
    // The count of microseconds is 2026-01-02T03:04:05 UTC plus 6, which checks that the fraction
    // is padded to six digits.
    const Event event{.time = std::chrono::system_clock::time_point(std::chrono::microseconds(1'767'323'045'000'006)),
                      .level = Level::Warn,
                      .target = "sentrel::main",
                      .where = where,
                      .fn_name = "main",
                      .fields = {{"event", "auth.login.failure"}, {"count", 3}, {"ok", false}, {"user", hostile},
                                 {"ratio", 0.5}},
                      .message = hostile};
    const std::string line = format_json_line(event, {});
    ASSERT_TRUE(line.ends_with("}\n"));
    // The only line feed is the one that ends the line, so one event stays one line.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    // These are the raw UTF-8 bytes of U+2028. They must be absent here, yet parsing gives the
    // character back below, so it was written as an escape.
    EXPECT_EQ(line.find("\xe2\x80\xa8"), std::string::npos);
    const auto parsed = nlohmann::json::parse(line);
    EXPECT_EQ(parsed["time"], "2026-01-02T03:04:05.000006Z");
    EXPECT_EQ(parsed["level"], "WARN");
    EXPECT_EQ(parsed["target"], "sentrel::main");
    EXPECT_EQ(parsed["fields"]["fn_name"], "main");
    EXPECT_EQ(parsed["fields"]["event"], "auth.login.failure");
    EXPECT_EQ(parsed["fields"]["count"], 3);
    EXPECT_EQ(parsed["fields"]["ok"], false);
    EXPECT_EQ(parsed["fields"]["ratio"], 0.5);
    // Each invalid byte becomes one U+FFFD; everything else survives the round trip.
    EXPECT_EQ(parsed["fields"]["user"], "a\"b\\c\nd\x01\x7f\uFFFD\uFFFD\u2028e");
    EXPECT_FALSE(parsed.contains("spans"));
}

}  // namespace
}  // namespace vantor_logger

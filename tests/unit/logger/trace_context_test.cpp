/*
 * Checks parse_traceparent with one header read byte by byte, one of a later version, and a list
 * of malformed ones that must give no result.
 */
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "vantor_logger/trace_context.hpp"

namespace {

using vantor_logger::parse_traceparent;

TEST(Traceparent, ReadsTheIdsOfAValidHeaderAndNothingElse) {
    const auto read = parse_traceparent("00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
    ASSERT_TRUE(read);
    // The first and last bytes of each id show that both are read at the right offset and in the
    // order written.
    EXPECT_EQ(read->trace_id[0], 0x4b);
    EXPECT_EQ(read->trace_id[15], 0x36);
    EXPECT_EQ(read->span_id[0], 0x00);
    EXPECT_EQ(read->span_id[7], 0xb7);
    // A later version may add fields after a dash.
    EXPECT_TRUE(parse_traceparent("01-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01-more"));

    // Several entries keep the valid length of 55 characters, so a length check alone would pass
    // them. One ends in a zero byte, which needs the explicit length to be part of the string, and
    // the last has its dash one place too early.
    for (const std::string& refused : std::initializer_list<std::string>{
             "",
             "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01 ",   // trailing space
             "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01-x",  // version 00 has no more
             "00-4BF92F3577B34DA6A3CE929D0E0E4736-00f067aa0ba902b7-01",    // upper case
             "00-00000000000000000000000000000000-00f067aa0ba902b7-01",    // no trace id
             "00-4bf92f3577b34da6a3ce929d0e0e4736-0000000000000000-01",    // no parent id
             "ff-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01",    // forbidden version
             "01-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01x",   // no dash after a field
             "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-0g",
             "00_4bf92f3577b34da6a3ce929d0e0e4736_00f067aa0ba902b7_01",
             std::string("00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-0\0", 55),
             "00-4bf92f3577b34da6a3ce929d0e0e473-600f067aa0ba902b7-01",
         }) {
        EXPECT_FALSE(parse_traceparent(refused)) << refused;
    }
}

}  // namespace

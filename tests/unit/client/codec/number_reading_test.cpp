// Integers at the edges of their ranges, and the sign of zero.

#include <gtest/gtest.h>

#include <cstdint>

#include "sentrel_client/codec/json.hpp"

namespace codec = sentrel_client::codec;

namespace {

// Both members start at 1, so a reading that left a field untouched could not pass for the zeros
// expected below.
struct Numbers {
    std::int64_t signed_value = 1;
    std::uint64_t unsigned_value = 1;
};

}  // namespace

template <>
struct codec::Record<Numbers> {
    static constexpr std::string_view name = "Numbers";
    static constexpr auto fields =
        std::tuple{field("signed_value", &Numbers::signed_value), field("unsigned_value", &Numbers::unsigned_value)};
};

namespace {

// Returns either the two numbers or the error text, so one string comparison covers success and
// failure alike.
std::string read_back(std::string_view signed_text, std::string_view unsigned_text) {
    const std::string body = "{\"signed_value\":" + std::string(signed_text) + ",\"unsigned_value\":" +
                             std::string(unsigned_text) + "}";
    auto read = codec::read_json<Numbers>(body);
    if (!read) return read.error();
    return std::to_string(read->signed_value) + " " + std::to_string(read->unsigned_value);
}

TEST(NumberReading, MinusZeroIsZeroForSignedAndUnsignedFields) {
    EXPECT_EQ(read_back("-0", "-0"), "0 0");
    EXPECT_EQ(read_back("0", "0"), "0 0");
}

TEST(NumberReading, SixtyFourBitLimits) {
    EXPECT_EQ(read_back("-9223372036854775808", "18446744073709551615"), "-9223372036854775808 18446744073709551615");
    EXPECT_EQ(read_back("9223372036854775807", "0"), "9223372036854775807 0");
    // 2^63 still fits an unsigned 64-bit integer, so it is reported as an integer out of range.
    // The prefix takes 16 columns and the 19 digits end at column 35.
    EXPECT_EQ(read_back("9223372036854775808", "0"),
              "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 35");
    EXPECT_EQ(read_back("0", "-1"), "invalid value: integer `-1`, expected u64 at line 1 column 37");
    // 2^64 fits neither 64-bit type and is treated as a floating point number, hence a type error
    // instead of a value error.
    EXPECT_TRUE(read_back("0", "18446744073709551616").starts_with("invalid type: floating point"));
}

}  // namespace

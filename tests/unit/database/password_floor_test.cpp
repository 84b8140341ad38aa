// The floor on passwords set from plaintext counts Unicode code points, not bytes.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "database/password_floor.hpp"

namespace sentrel::database {
namespace {

TEST(PasswordFloor, CountsCodePointsAgainstTheSetting) {
    struct Case {
        std::string password;
        std::uint32_t min_length;
        bool refused;
    };
    const Case cases[] = {
        {"seven c", 8, true},
        {"eight ch", 8, false},
        {"", 8, true},
        {"", 0, false},
        {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", 8, true},  // seven code points in 14 bytes
        {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", 8, false},
        {"\U0001F510\U0001F510\U0001F510\U0001F510\U0001F510\U0001F510\U0001F510", 8, true},
        {"a\0bcdefg", 8, true},
    };
    for (const Case& c : cases) {
        const auto refusal = password_floor_refusal(c.password, c.min_length);
        EXPECT_EQ(refusal.has_value(), c.refused) << c.password << " / " << c.min_length;
        if (refusal) {
            EXPECT_EQ(*refusal, "password must be at least " + std::to_string(c.min_length) + " characters");
        }
    }
}

}  // namespace
}  // namespace sentrel::database

// The propagation macros: the value or the error goes on, and the expression runs once.

#include <gtest/gtest.h>

#include <expected>
#include <string>

#include "sentrel_client/error/expected_macros.hpp"

namespace {

// Counts the calls of number(). Other tests in this file call it too, so a test that checks the
// count has to reset it first.
int evaluations = 0;

std::expected<int, std::string> number(bool good) {
    ++evaluations;
    if (good) return 7;
    return std::unexpected(std::string("no number"));
}

std::expected<void, std::string> check(bool good) {
    if (good) return {};
    return std::unexpected(std::string("check failed"));
}

std::expected<int, std::string> doubled(bool good) {
    // The macro declares value in the surrounding scope, so the next line can use it.
    ASSIGN_OR_RETURN(const int value, number(good));
    return value * 2;
}

std::expected<int, std::size_t> mapped(bool good) {
    int value = 0;
    // Here the macro assigns to an existing variable. The third argument turns the string error
    // into the function's own error type, its length: "no number" gives 9.
    ASSIGN_OR_RETURN(value, number(good), [](const std::string& text) { return text.size(); });
    RETURN_IF_ERROR(check(value > 0), [](const std::string& text) { return text.size(); });
    return value;
}

// Using the macro twice in one scope shows that its expansions do not clash.
std::expected<int, std::string> checked(bool first, bool second) {
    RETURN_IF_ERROR(check(first));
    RETURN_IF_ERROR(check(second));
    return 1;
}

TEST(ExpectedMacros, PassTheValueOnOrReturnTheErrorAfterOneEvaluation) {
    evaluations = 0;
    EXPECT_EQ(doubled(true), 14);
    EXPECT_EQ(doubled(false), std::unexpected(std::string("no number")));
    // One call for each doubled(). A macro that named its expression twice, once to test and once
    // to take the value, would push the count above 2.
    EXPECT_EQ(evaluations, 2);
}

TEST(ExpectedMacros, MapTheErrorWhenAskedTo) {
    EXPECT_EQ(mapped(true), 7);
    EXPECT_EQ(mapped(false), std::unexpected(std::string("no number").size()));
}

TEST(ExpectedMacros, ReturnTheFirstFailedCheck) {
    EXPECT_EQ(checked(true, true), 1);
    EXPECT_EQ(checked(false, true), std::unexpected(std::string("check failed")));
    EXPECT_EQ(checked(true, false), std::unexpected(std::string("check failed")));
}

}  // namespace

#pragma once
// Test services (PostgreSQL, MariaDB, Redis) named by environment variables. Without its
// variable a test skips, unless services are required: then it fails. CI requires them; so
// does any run that sets CI to a value other than an explicit no ("", "0", "false", "no",
// "off", in any letter case).

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

namespace sentrel::testing {

inline bool services_required() {
    const char* ci = std::getenv("CI");
    if (ci == nullptr) return false;
    std::string value(ci);
    std::ranges::transform(value, value.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    constexpr std::array<std::string_view, 5> explicit_no{"", "0", "false", "no", "off"};
    return std::ranges::find(explicit_no, value) == explicit_no.end();
}

// The service's URL from `variable`, when set and not empty.
inline std::optional<std::string> service_url(const char* variable) {
    const char* set = std::getenv(variable);
    if (set == nullptr || *set == '\0') return std::nullopt;
    return std::string(set);
}

// Puts the service's URL into `value`; skips the test without it, or fails it when services
// are required. For SetUp() and test bodies.
#define SENTREL_REQUIRE_SERVICE(variable, value)                                                      \
    do {                                                                                              \
        if (auto sentrel_url = ::sentrel::testing::service_url(variable)) {                           \
            (value) = std::move(*sentrel_url);                                                        \
        } else if (::sentrel::testing::services_required()) {                                         \
            FAIL() << (variable) << " is not set, and CI requires the test services";                 \
        } else {                                                                                      \
            GTEST_SKIP() << (variable) << " is not set (scripts/test-services.sh starts the service)"; \
        }                                                                                             \
    } while (false)

}  // namespace sentrel::testing

#pragma once
// Test services named by environment variables. Without the variable a test is skipped, but in
// CI (CI=true) it fails instead: CI must never skip them.

#include <cstdlib>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace sentrel::testing {

inline bool require_service(const char* variable, std::string& value) {
    if (const char* set = std::getenv(variable); set && *set) {
        value = set;
        return true;
    }
    return false;
}

inline bool in_ci() {
    const char* ci = std::getenv("CI");
    return ci && std::string_view(ci) == "true";
}

// Skips the test (fails it in CI) when the service is not configured.
#define SENTREL_REQUIRE_SERVICE(variable, value)                                            \
    do {                                                                                    \
        if (!::sentrel::testing::require_service(variable, value)) {                        \
            if (::sentrel::testing::in_ci()) FAIL() << variable << " is not set in CI";     \
            GTEST_SKIP() << variable << " is not set";                                     \
        }                                                                                   \
    } while (false)

}  // namespace sentrel::testing

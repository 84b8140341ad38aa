#include "runtime/loop_check.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "support/loop_checks.hpp"

namespace sentrel::runtime {
namespace {

using testing::ScopedLoopChecks;

TEST(LoopChecks, AbortNamingTheObjectWhenTouchedOffItsLoop) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const ScopedLoopChecks on(true);
    const LoopChecker checker("test::Owned");
    checker.check();
    checker.check();
    EXPECT_DEATH(std::thread([&] { checker.check(); }).join(),
                 "loop-ownership violation: test::Owned touched at .*loop_check_test\\.cpp:[0-9]+ on thread "
                 "[0-9]+, but it belongs to the loop of thread [0-9]+");
}

TEST(LoopChecks, BindToTheThreadOfTheFirstCheck) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const ScopedLoopChecks on(true);
    const LoopChecker checker("test::Owned");
    // Made here, first touched on its loop's thread: the thread that touches it first owns it.
    std::thread([&] { checker.check(); }).join();
    EXPECT_DEATH(checker.check(), "test::Owned touched at");
}

TEST(LoopChecks, CheckNothingWhileOff) {
    const ScopedLoopChecks off(false);
    const LoopChecker checker("test::Owned");
    checker.check();
    std::thread([&] { checker.check(); }).join();
    // Switched on later, the checker has no owner yet and binds to this thread.
    const ScopedLoopChecks on(true);
    checker.check();
}

}  // namespace
}  // namespace sentrel::runtime

#include "runtime/loop_check.hpp"

#include <thread>

#include <gtest/gtest.h>

namespace sentrel::runtime {
namespace {

// Switches the checks as a test needs them, and back to what the environment said.
class LoopChecks : public ::testing::Test {
protected:
    void TearDown() override { set_loop_checks_enabled(switched_on_); }

private:
    const bool switched_on_ = loop_checks_enabled();
};

TEST_F(LoopChecks, AbortsNamingTheObjectWhenTouchedOffItsLoop) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    set_loop_checks_enabled(true);
    const LoopChecker checker("test::Owned");
    checker.check();
    checker.check();
    EXPECT_DEATH(std::thread([&] { checker.check(); }).join(),
                 "loop-ownership violation: test::Owned touched at .*loop_check_test\\.cpp:[0-9]+ on thread "
                 "[0-9]+, but it belongs to the loop of thread [0-9]+");
}

TEST_F(LoopChecks, BindToTheThreadOfTheFirstCheck) {
    set_loop_checks_enabled(true);
    const LoopChecker checker("test::Owned");
    // Made here, first touched on its loop's thread: the thread that touches it first owns it.
    std::thread([&] { checker.check(); }).join();
    EXPECT_DEATH(checker.check(), "test::Owned touched at");
}

TEST_F(LoopChecks, CheckNothingWhileOff) {
    set_loop_checks_enabled(false);
    const LoopChecker checker("test::Owned");
    checker.check();
    std::thread([&] { checker.check(); }).join();
    // Switched on later, the checker has no owner yet and binds to this thread.
    set_loop_checks_enabled(true);
    checker.check();
}

}  // namespace
}  // namespace sentrel::runtime

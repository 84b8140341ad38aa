// The main of every test program. CTest reads a test as skipped only from the exit code: a run
// whose selected tests were all skipped on purpose (GTEST_SKIP) exits with
// SENTREL_TEST_SKIPPED_EXIT_CODE. Any failure exits 1, including a failed suite set-up, after
// which GoogleTest prints the suite's tests as skipped.

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (RUN_ALL_TESTS() != 0) return 1;
    const ::testing::UnitTest& run = *::testing::UnitTest::GetInstance();
    const bool only_skips = run.skipped_test_count() > 0 && run.successful_test_count() == 0;
    return only_skips ? SENTREL_TEST_SKIPPED_EXIT_CODE : 0;
}

// The daily log file and its non-blocking writer.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "support/read_file.hpp"
#include "vantor_logger/rolling_file.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vantor_logger::RollingFileAppender;

// Gives each test a directory of its own, named after the process and the test, so that tests
// running at the same time do not share files.
class RollingFile : public ::testing::Test {
protected:
    void SetUp() override {
        directory_ = fs::temp_directory_path() /
                     ("rolling-" + std::to_string(::getpid()) + "-" +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(directory_);
    }
    void TearDown() override { fs::remove_all(directory_); }

    fs::path directory_;
};

// 2026-12-31T23:59:59Z, a second before the year and the day change.
const std::chrono::system_clock::time_point new_years_eve{std::chrono::seconds{1798761599}};

TEST_F(RollingFile, StartsANewFileEachUtcDay) {
    std::chrono::system_clock::time_point now = new_years_eve;
    // The clock reads `now` by reference, so the test moves the time by changing that variable.
    RollingFileAppender file(directory_, "sentrel.log", [&now] { return now; });
    file.write("first\n");
    file.write("second\n");
    // Reaches midnight exactly, the first moment of 2027-01-01.
    now += 1s;
    file.write("third\n");
    // It is now 23:00 on the same day, so this line must not start a third file.
    now += 23h;
    file.write("fourth\n");

    EXPECT_EQ(sentrel::testing::read_whole_file(directory_ / "sentrel.log.2026-12-31"), "first\nsecond\n");
    EXPECT_EQ(sentrel::testing::read_whole_file(directory_ / "sentrel.log.2027-01-01"), "third\nfourth\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(directory_), fs::directory_iterator()), 2);
}

TEST_F(RollingFile, AppendsToTheFileOfTheDayAfterARestart) {
    const auto clock = [] { return new_years_eve; };
    // Each appender is a temporary that is gone at the end of its statement. The second one finds
    // the file already there and must add to it, not truncate it.
    RollingFileAppender(directory_, "app", clock).write("before restart\n");
    RollingFileAppender(directory_, "app", clock).write("after restart\n");
    EXPECT_EQ(sentrel::testing::read_whole_file(directory_ / "app.2026-12-31"), "before restart\nafter restart\n");
}

TEST_F(RollingFile, AFileThatCannotBeOpenedIsReportedOnce) {
    // Nothing creates the directory `missing`, so every attempt to open the file fails.
    RollingFileAppender file(directory_ / "missing", "app", [] { return new_years_eve; });
    ::testing::internal::CaptureStderr();
    file.write("lost\n");
    file.write("lost too\n");
    const std::string errors = ::testing::internal::GetCapturedStderr();
    // Comparing the whole text shows that the second failed write added no message.
    EXPECT_EQ(errors, "Failed to open log file " + (directory_ / "missing" / "app.2026-12-31").string() +
                          ": No such file or directory\n");
}

TEST_F(RollingFile, TheGuardWritesEveryQueuedLineBeforeItStops) {
    {
        // The guard lives until the end of the block, and the file is read only after that. The
        // test also needs the default queue to drop none of the 1000 lines.
        auto [writer, guard] = vantor_logger::non_blocking(RollingFileAppender(directory_, "app", [] {
            return new_years_eve;
        }));
        for (int i = 0; i < 1000; ++i) writer.write("line " + std::to_string(i) + "\n");
    }
    const std::string text = sentrel::testing::read_whole_file(directory_ / "app.2026-12-31");
    EXPECT_EQ(std::ranges::count(text, '\n'), 1000);
    EXPECT_TRUE(text.starts_with("line 0\nline 1\n")) << text.substr(0, 40);
    EXPECT_TRUE(text.ends_with("line 999\n"));
}

TEST_F(RollingFile, AFullQueueDropsLinesInsteadOfBlocking) {
    // Both flags stand outside the block because the writer thread reads them until the guard has
    // stopped it.
    std::atomic<bool> writing{false};
    std::atomic<bool> release{false};
    {
        // The clock of the first line holds the writer thread, so the queue fills behind it.
        auto [writer, guard] = vantor_logger::non_blocking(
            RollingFileAppender(directory_, "app",
                                [&writing, &release] {
                                    writing = true;
                                    while (!release.load()) std::this_thread::sleep_for(1ms);
                                    return new_years_eve;
                                }),
            4);
        // Waiting for the clock to be called makes sure that this line has left the queue, so all
        // four places are free for the lines that follow.
        writer.write("held\n");
        while (!writing.load()) std::this_thread::sleep_for(1ms);
        // If a full queue blocked here, the release below would never be reached and the test
        // would hang.
        for (int i = 0; i < 10; ++i) writer.write("queued " + std::to_string(i) + "\n");
        // Must come before the block ends, since the guard waits for the writer thread.
        release = true;
    }
    // Four of the ten lines fit, and the later ones, 4 to 9, are dropped; those already queued are
    // kept.
    EXPECT_EQ(sentrel::testing::read_whole_file(directory_ / "app.2026-12-31"), "held\nqueued 0\nqueued 1\nqueued 2\nqueued 3\n");
}

}  // namespace

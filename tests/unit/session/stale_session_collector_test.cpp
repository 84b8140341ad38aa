/*
 * Drives start_stale_session_collector on a clock that the tests move by hand, so that schedules
 * of many seconds run without waiting. The collector is instantiated with ManualTimer, whose waits
 * go into the static list of ManualTimers; moving the clock posts those that are due to the
 * io_context, and polling the context then resumes the coroutines. SweepRecorder takes the store's
 * place and notes the second at which each sweep begins. run_collector ties these together and
 * resets the clock and the list before and after a run, because both are static and would
 * otherwise carry over from one run to the next.
 */
#include "session/stale_session_collector.hpp"

#include <chrono>
#include <functional>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "metrics/registry.hpp"
#include "support/capture_stdout.hpp"
#include "support/stub_stores.hpp"
#include "vantor_logger/logger.hpp"

namespace sentrel::session {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using sentrel::testing::captured_stdout;
using sentrel::testing::StubSessionStore;
using sentrel::testing::without_colours;

// Time that moves only when the test says so.
struct ManualClock {
    using duration = std::chrono::seconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<ManualClock>;
    static constexpr bool is_steady = true;

    static time_point now() { return current; }
    // Counts from the epoch after a reset, so a recorded start reads directly as seconds since the
    // collector began.
    static inline time_point current{};
};

// Waits that complete when the test has moved the clock past their expiry. Completions are posted
// to the io_context, so polling it runs everything that is due, in order.
class ManualTimers {
public:
    // A wait whose expiry has already passed is released here and does not hang until the next
    // advance. A collector that is late after a long sweep can so catch up within the same poll.
    static void add(ManualClock::time_point expiry, std::function<void()> fire) {
        pending().push_back({expiry, std::move(fire)});
        release_due();
    }
    static void advance(ManualClock::duration step) {
        ManualClock::current += step;
        release_due();
    }
    // Clearing the list also destroys the handlers of the waits that have not fired.
    static void reset() {
        pending().clear();
        ManualClock::current = {};
    }

private:
    struct Wait {
        ManualClock::time_point expiry;
        std::function<void()> fire;
    };
    static std::vector<Wait>& pending() {
        static std::vector<Wait> waits;
        return waits;
    }
    // Releases in the order the waits were added, not by expiry.
    static void release_due() {
        auto& waits = pending();
        for (auto it = waits.begin(); it != waits.end();) {
            if (it->expiry <= ManualClock::now()) {
                // The callback is moved out and its entry erased before the call. The callback
                // must not add a wait itself, as that could invalidate the iterator; the ones made
                // by ManualTimer only post, which never runs the handler inline.
                auto fire = std::move(it->fire);
                it = waits.erase(it);
                fire();
            } else {
                ++it;
            }
        }
    }
};

// Keeps no wait of its own. Starting one copies the expiry and the executor into the shared list,
// so a later expires_at does not move it and destroying the timer does not cancel it.
class ManualTimer {
public:
    using clock_type = ManualClock;
    using time_point = ManualClock::time_point;

    explicit ManualTimer(asio::any_io_executor executor) : executor_(std::move(executor)) {}
    void expires_at(time_point expiry) { expiry_ = expiry; }

    template <class Token>
    auto async_wait(Token&& token) {
        return asio::async_initiate<Token, void(boost::system::error_code)>(
            [this](auto handler) {
                // std::function needs a copyable target, while an asio completion handler may be
                // move-only, so the handler is held through a shared_ptr.
                auto shared = std::make_shared<decltype(handler)>(std::move(handler));
                ManualTimers::add(expiry_, [executor = executor_, shared] {
                    // The handler is called as an rvalue, since it may be used once only, and
                    // always with a success code: no wait here ends as cancelled.
                    asio::post(executor, [shared] { std::move (*shared)(boost::system::error_code{}); });
                });
            },
            token);
    }

private:
    asio::any_io_executor executor_;
    time_point expiry_{};
};

// Records when each sweep starts; the first sweep takes `first_sweep_duration` of manual time.
// Every sweep fails with `failure` when one is given.
class SweepRecorder final : public StubSessionStore {
public:
    explicit SweepRecorder(ManualClock::duration first_sweep_duration, std::optional<AuthError> failure = {})
        : first_sweep_duration_(first_sweep_duration), failure_(std::move(failure)) {}

    std::vector<ManualClock::rep> starts;
    // Highest number of sweeps in progress together; 1 shows that none overlapped.
    int most_at_once = 0;

    SessionTask<std::uint64_t> delete_expired_sessions() override {
        starts.push_back(ManualClock::now().time_since_epoch().count());
        ++running_;
        most_at_once = std::max(most_at_once, running_);
        // The start is already recorded, so a size of 1 means the first sweep. It suspends with
        // running_ still raised, and a second sweep begun meanwhile would push most_at_once to 2.
        if (starts.size() == 1 && first_sweep_duration_ > 0s) {
            ManualTimer timer(co_await asio::this_coro::executor);
            timer.expires_at(ManualClock::now() + first_sweep_duration_);
            co_await timer.async_wait(asio::use_awaitable);
        }
        --running_;
        // Comes after the bookkeeping, so a failing sweep still counts as started and finished.
        if (failure_) co_return std::unexpected(*failure_);
        // The counter test relies on this number: two sweeps must add 6.
        co_return std::uint64_t{3};
    }

private:
    ManualClock::duration first_sweep_duration_;
    std::optional<AuthError> failure_;
    int running_ = 0;
};

// The length of expected_starts also tells run_collector how many sweeps to wait for.
struct Schedule {
    std::uint64_t interval;
    ManualClock::duration first_sweep_duration;
    std::vector<ManualClock::rep> expected_starts;
};

// Starts the collector on `store` and moves the clock one second at a time, running all that
// falls due, until `sweeps` sweeps have started.
void run_collector(const std::shared_ptr<SweepRecorder>& store, std::uint64_t interval, std::size_t sweeps) {
    ManualTimers::reset();
    asio::io_context context;
    {
        const auto handle = start_stale_session_collector<ManualTimer>(store, interval, context.get_executor());
    }  // releasing the handle leaves the task running
    // Runs the collector up to its first wait while the clock still reads 0, which is how a start
    // at second 0 gets recorded.
    context.poll();
    // The limit of 1000 s ends the loop if the collector stops sweeping, so the test fails on its
    // expectations and does not hang.
    while (store->starts.size() < sweeps && ManualClock::now().time_since_epoch() < 1000s) {
        ManualTimers::advance(1s);
        // When poll runs out of work it leaves the context stopped, and a stopped context runs no
        // handlers until it is restarted.
        context.restart();
        context.poll();
    }
    // The waits left over hold handlers and an executor of this context, so they are dropped while
    // it still exists.
    ManualTimers::reset();
}

TEST(StaleSessionCollector, SweepsAtOnceThenKeepsItsSchedule) {
    const Schedule schedules[] = {
        {10, 0s, {0, 10, 20, 30}},
        {0, 0s, {0, 1, 2, 3}},  // an interval of 0 sweeps every second
        // A sweep of 25 s: the ticks at 10 and 20 are taken at once when it ends, then the
        // schedule goes on at 30 as before, and no two sweeps ever run together.
        {10, 25s, {0, 25, 25, 30, 40}},
    };
    for (const auto& schedule : schedules) {
        const auto store = std::make_shared<SweepRecorder>(schedule.first_sweep_duration);
        run_collector(store, schedule.interval, schedule.expected_starts.size());
        // The whole list has to match, so a surplus sweep within the last poll fails the test as
        // well.
        EXPECT_THAT(store->starts, ElementsAreArray(schedule.expected_starts)) << "interval " << schedule.interval;
        EXPECT_EQ(store->most_at_once, 1);
    }
}

TEST(StaleSessionCollector, CountsTheSessionsItDeletesNotItsSweeps) {
    const auto swept = [] {
        const std::string scrape = metrics::registry().scrape();
        // The leading newline and trailing space pick out the sample line itself, not a comment
        // line that mentions the metric; stoull then reads the digits up to the end of that line.
        const std::string name = "\nsentrel_sessions_swept_total ";
        return std::stoull(scrape.substr(scrape.find(name) + name.size()));
    };
    // Other tests may have swept in this process already, so only the difference is checked.
    const auto before = swept();
    run_collector(std::make_shared<SweepRecorder>(0s), 0, 2);
    EXPECT_EQ(swept() - before, 6U) << "two sweeps of three sessions each";
}

TEST(StaleSessionCollector, LogsItsStartAndEachSweep) {
    vantor_logger::log_init("info");
    const auto succeeding = std::make_shared<SweepRecorder>(0s);
    const std::string success = without_colours(captured_stdout([&] { run_collector(succeeding, 0, 2); }));
    const auto failing = std::make_shared<SweepRecorder>(0s, AuthError::Generic("Failed to delete expired sessions: disk I/O error"));
    const std::string failure = without_colours(captured_stdout([&] { run_collector(failing, 7, 3); }));

    EXPECT_THAT(success, HasSubstr("fn_name=\"start_stale_session_collector\" Starting stale session collector: "
                                   "cleanup every 0 seconds\n"));
    EXPECT_THAT(success, HasSubstr("fn_name=\"start_stale_session_collector\" Successfully cleaned up stale sessions\n"));
    EXPECT_THAT(failure, HasSubstr("Starting stale session collector: cleanup every 7 seconds\n"));
    // A failed sweep does not end the task: every sweep logs its own failure.
    EXPECT_EQ(failing->starts.size(), 3U);
    EXPECT_THAT(failure, HasSubstr("ERROR ThreadId("));
    std::size_t failures = 0;
    // Each search resumes one character past the last match, so no line is counted twice.
    for (auto at = failure.find("Failed to clean up stale sessions: Failed to delete expired sessions: disk I/O error\n");
         at != std::string::npos; at = failure.find("Failed to clean up stale sessions:", at + 1)) {
        ++failures;
    }
    EXPECT_EQ(failures, 3U);
}

TEST(StaleSessionCollector, PeriodIsAtLeastOneSecondAndBounded) {
    EXPECT_EQ(collector_period(0), 1s);
    EXPECT_EQ(collector_period(1), 1s);
    EXPECT_EQ(collector_period(60), 60s);
    // Huge intervals meet one common cap: the largest 64-bit value and half of it give the same
    // period, which the next line places above 99 years.
    EXPECT_EQ(collector_period(UINT64_MAX), collector_period(UINT64_MAX / 2));
    EXPECT_GT(collector_period(UINT64_MAX), std::chrono::hours(24 * 365 * 99));
}

}  // namespace
}  // namespace sentrel::session

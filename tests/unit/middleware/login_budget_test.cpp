// A login's store operations share one budget: each ends at its own deadline or the budget's end,
// and once one failed the rest are not tried.

#include <chrono>
#include <expected>

#include <gtest/gtest.h>

#include "http/request.hpp"
#include "middleware/login_budget.hpp"
#include "runtime/operation_deadline.hpp"
#include "support/run_coroutine.hpp"

namespace sentrel::middleware {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = LoginBudget::Clock;
using testing::run_coroutine;
using Outcome = std::expected<Clock::time_point, database::AuthDbError>;

// A store operation allowed `own`: the end it computed, or a time-out once that end passed when
// `stalls`; `computes_end` false is an operation that never computes one (a cache hit).
struct FakeOperation {
    Clock::duration own = 10s;
    bool stalls = false;
    bool computes_end = true;
    int runs = 0;

    asio::awaitable<Outcome> operator()() {
        ++runs;
        if (!computes_end) co_return Clock::now() + own;
        const auto end = runtime::bounded_operation_end(Clock::now() + own);
        if (!stalls) co_return end;
        co_await testing::sleep_for(std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()) + 1ms);
        co_return std::unexpected(database::AuthDbError::Query("timed out"));
    }
};

TEST(LoginBudget, OperationsEndAtTheBudgetCountedFromTheFirst) {
    run_coroutine([]() -> asio::awaitable<void> {
        LoginBudget budget(1s);
        FakeOperation operation;
        const auto first_started = Clock::now();
        const Outcome first = co_await budget.run(operation());
        co_await testing::sleep_for(50ms);
        const Outcome second = co_await budget.run(operation());
        EXPECT_TRUE(first && second);
        // Both end where the budget ends, a second after the first began.
        EXPECT_LE(*first - first_started, 1s + 200ms);
        EXPECT_EQ(*second, *first);

        // An operation whose own deadline comes first keeps it.
        FakeOperation short_one{.own = 100ms};
        const auto started = Clock::now();
        const Outcome own = co_await budget.run(short_one());
        EXPECT_TRUE(own && *own - started <= 500ms);
    });
}

TEST(LoginBudget, AFailureOrASpentBudgetTriesNothingMore) {
    run_coroutine([]() -> asio::awaitable<void> {
        LoginBudget budget(10s);
        FakeOperation stalled{.own = 50ms, .stalls = true};
        FakeOperation next;
        EXPECT_FALSE(co_await budget.run(stalled()));
        const Outcome after = co_await budget.run(next());
        EXPECT_EQ(next.runs, 0);
        EXPECT_EQ(testing::failure_text(after), "DB query error: not tried: an earlier store operation of this login failed");

        LoginBudget short_budget(50ms);
        EXPECT_TRUE(co_await short_budget.run(next()));
        co_await testing::sleep_for(60ms);
        const Outcome late = co_await short_budget.run(next());
        EXPECT_EQ(next.runs, 1);
        EXPECT_EQ(testing::failure_text(late), "DB query error: not tried: the login's store operations timed out after 0.05 s");
    });
}

// An operation that never took its bound leaves none behind for the next operation on the thread;
// and a request without a budget runs its operations on their own deadlines.
TEST(LoginBudget, BoundsStayWithTheirOperation) {
    run_coroutine([]() -> asio::awaitable<void> {
        LoginBudget budget(100ms);
        FakeOperation cached{.computes_end = false};
        EXPECT_TRUE(co_await budget.run(cached()));
        const auto started = Clock::now();
        EXPECT_GE(runtime::bounded_operation_end(started + 10s), started + 10s);

        http::Request request;
        FakeOperation operation;
        const Outcome unbounded = co_await within_login_budget(request, operation());
        EXPECT_TRUE(unbounded && *unbounded - started >= 10s);
        request.extensions.insert(LoginBudget(100ms));
        const Outcome bounded = co_await within_login_budget(request, operation());
        EXPECT_TRUE(bounded && *bounded - started <= 1s);
    });
}

}  // namespace
}  // namespace sentrel::middleware

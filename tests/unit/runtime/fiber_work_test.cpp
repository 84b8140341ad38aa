// Blocking-style work in fibers on an event loop: the loop goes on while the work waits for a
// socket, results and exceptions reach the coroutine, and work whose coroutine is destroyed ends
// with its waits refused.

#include <algorithm>
#include <chrono>
#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "runtime/fiber_work.hpp"
#include "support/run_coroutine.hpp"

namespace sentrel::runtime {
namespace {

namespace asio = boost::asio;

struct SocketPair {
    SocketPair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) != 0) throw std::runtime_error("socketpair");
        ours = fds[0];
        theirs = fds[1];
    }
    ~SocketPair() {
        ::close(ours);
        ::close(theirs);
    }
    int ours;
    int theirs;
};

// Reads what is there once the socket is readable, the way a driver would.
std::string read_when_ready(int fd) {
    if (wait_for_socket(fd, SocketWait::read) != Waited::ready) return "refused";
    std::array<char, 64> buffer{};
    const auto got = ::read(fd, buffer.data(), buffer.size());
    return got > 0 ? std::string(buffer.data(), static_cast<std::size_t>(got)) : "nothing";
}

TEST(FiberWork, TheLoopServesOtherWorkWhileTheWorkWaitsForItsSocket) {
    SocketPair sockets;
    std::vector<std::string> events;
    asio::io_context context;
    const auto loop_thread = std::this_thread::get_id();
    auto waiting = asio::co_spawn(
        context,
        [&]() -> asio::awaitable<std::string> {
            auto work = [&] {
                events.push_back("work waits");
                EXPECT_EQ(std::this_thread::get_id(), loop_thread);
                auto text = read_when_ready(sockets.ours);
                events.push_back("work resumed");
                return text;
            };
            co_return co_await run_in_fiber(work);
        },
        asio::use_future);
    asio::post(context, [&] {
        events.push_back("loop answers");
        ASSERT_EQ(::write(sockets.theirs, "pong", 4), 4);
    });
    context.run();
    EXPECT_EQ(waiting.get(), "pong");
    EXPECT_EQ(events, (std::vector<std::string>{"work waits", "loop answers", "work resumed"}));
}

TEST(FiberWork, ManyWorksWaitAtOnceOnOneLoop) {
    constexpr int works = 40;
    std::vector<std::unique_ptr<SocketPair>> sockets;
    for (int i = 0; i < works; ++i) sockets.push_back(std::make_unique<SocketPair>());
    asio::io_context context;
    std::vector<std::string> answers(works);
    for (int i = 0; i < works; ++i) {
        asio::co_spawn(
            context,
            [&, i]() -> asio::awaitable<void> {
                auto work = [&] { return read_when_ready(sockets[i]->ours); };
                answers[i] = co_await run_in_fiber(work);
            },
            asio::detached);
    }
    // Answered in reverse order, after every work is waiting.
    asio::post(context, [&] {
        for (int i = works - 1; i >= 0; --i) {
            const std::string text = std::to_string(i);
            ASSERT_EQ(::write(sockets[i]->theirs, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        }
    });
    context.run();
    for (int i = 0; i < works; ++i) EXPECT_EQ(answers[i], std::to_string(i));
}

// A wait under an operation deadline: how it ended, and after how long.
struct TimedWait {
    Waited waited;
    std::chrono::steady_clock::duration took;
};

TimedWait wait_under_deadline(int fd, std::chrono::milliseconds allowance) {
    const auto started = std::chrono::steady_clock::now();
    const OperationDeadline deadline(started + allowance, allowance);
    const Waited waited = wait_for_socket(fd, SocketWait::read);
    return {waited, std::chrono::steady_clock::now() - started};
}

// Each work keeps its own deadline: a quiet socket times out at its work's end, on a thread and in
// fibers alike, while a work with a later deadline whose socket gets data is served.
TEST(FiberWork, AWaitEndsAtItsOperationsDeadline) {
    using std::chrono::milliseconds;
    SocketPair quiet;
    const auto on_thread = wait_under_deadline(quiet.ours, milliseconds(100));
    EXPECT_EQ(on_thread.waited, Waited::timed_out);
    EXPECT_GE(on_thread.took, milliseconds(100));
    EXPECT_LT(on_thread.took, milliseconds(1000));

    SocketPair answered;
    SocketPair also_quiet;
    asio::io_context context;
    std::vector<TimedWait> waits(3, TimedWait{Waited::given_up, {}});
    const std::array<std::pair<int, milliseconds>, 3> works{
        {{quiet.ours, milliseconds(150)}, {answered.ours, milliseconds(5000)}, {also_quiet.ours, milliseconds(50)}}};
    for (std::size_t i = 0; i < works.size(); ++i) {
        asio::co_spawn(
            context,
            [&, i]() -> asio::awaitable<void> {
                auto work = [&] {
                    auto first = wait_under_deadline(works[i].first, works[i].second);
                    // A later wait of a timed-out work times out at once.
                    if (first.waited == Waited::timed_out) {
                        const OperationDeadline passed(std::chrono::steady_clock::now(), works[i].second);
                        EXPECT_EQ(wait_for_socket(works[i].first, SocketWait::read), Waited::timed_out);
                    }
                    return first;
                };
                waits[i] = co_await run_in_fiber(work);
            },
            asio::detached);
    }
    asio::steady_timer answer(context, milliseconds(300));
    answer.async_wait([&](boost::system::error_code) { ASSERT_EQ(::write(answered.theirs, "x", 1), 1); });
    context.run();
    EXPECT_EQ(waits[0].waited, Waited::timed_out);
    EXPECT_GE(waits[0].took, milliseconds(150));
    EXPECT_EQ(waits[1].waited, Waited::ready);
    // The answer's timer runs from before the fibers start their waits: most of its 300 ms, and far
    // less than the wait's own deadline.
    EXPECT_GE(waits[1].took, milliseconds(250));
    EXPECT_LT(waits[1].took, milliseconds(5000));
    EXPECT_EQ(waits[2].waited, Waited::timed_out);
    EXPECT_LT(waits[2].took, waits[0].took);
    EXPECT_EQ(OperationDeadline::current(), nullptr);
}

TEST(FiberWork, AnExceptionOfTheWorkIsRethrownInTheCoroutine) {
    auto outcome = testing::run_coroutine([]() -> asio::awaitable<std::string> {
        auto work = []() -> int { throw std::runtime_error("driver failed"); };
        try {
            co_await run_in_fiber(work);
        } catch (const std::runtime_error& error) {
            co_return error.what();
        }
        co_return "no exception";
    });
    EXPECT_EQ(outcome, "driver failed");
}

TEST(FiberWork, WorkOfADestroyedCoroutineEndsWithItsWaitsRefused) {
    SocketPair sockets;
    std::vector<std::string> seen;
    {
        asio::io_context context;
        asio::co_spawn(
            context,
            [&]() -> asio::awaitable<void> {
                auto work = [&] {
                    seen.push_back(read_when_ready(sockets.ours));
                    // Later waits of the same work are refused at once.
                    seen.push_back(read_when_ready(sockets.ours));
                };
                co_await run_in_fiber(work);
                seen.push_back("coroutine resumed");
            },
            asio::detached);
        // Nobody answers: the work is still waiting when the loop and its coroutines go.
        context.run_for(std::chrono::milliseconds(20));
        EXPECT_TRUE(seen.empty());
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"refused", "refused"}));
    // The loop watched the socket without owning it.
    EXPECT_NE(::fcntl(sockets.ours, F_GETFD), -1);
}

TEST(FiberWork, BlockingIsRefusedInAFiberOnlyAndWaitsOutsideOneBlock) {
    SocketPair sockets;
    ASSERT_EQ(::write(sockets.theirs, "x", 1), 1);
    EXPECT_TRUE(may_block());
    EXPECT_FALSE(blocking_refused());
    EXPECT_EQ(read_when_ready(sockets.ours), "x");

    const auto in_fiber = testing::run_coroutine([]() -> asio::awaitable<std::pair<bool, bool>> {
        auto work = [] {
            const bool allowed = may_block();
            return std::pair(allowed, blocking_refused());
        };
        co_return co_await run_in_fiber(work);
    });
    EXPECT_EQ(in_fiber, std::pair(false, true));
}

bool is_resident(const void* address) {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    unsigned char resident = 0;
    EXPECT_EQ(::mincore(reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(address) & ~(page - 1)), 1,
                        &resident),
              0);
    return resident & 1;
}

// Fills a buffer on the fiber's stack, waits for the socket, and tells whether the buffer is as
// it was; `buffer_at` gets the buffer's address.
bool stack_kept_across_a_wait(int fd, const void*& buffer_at) {
    std::array<volatile unsigned char, 16 * 1024> buffer;
    for (auto& byte : buffer) byte = 0xA5;
    buffer_at = const_cast<const unsigned char*>(buffer.data());
    if (read_when_ready(fd) == "refused") return false;
    return std::ranges::all_of(buffer, [](unsigned char byte) { return byte == 0xA5; });
}

TEST(FiberWork, IdleReleaseEmptiesKeptStacksAndSparesTheStacksOfWaitingWork) {
    SocketPair sockets;
    asio::io_context context;
    const void* ended_at = nullptr;
    const void* waiting_at = nullptr;
    std::vector<bool> intact;
    auto run = [&](const void*& buffer_at) {
        asio::co_spawn(
            context,
            [&]() -> asio::awaitable<void> {
                auto work = [&] { return stack_kept_across_a_wait(sockets.ours, buffer_at); };
                intact.push_back(co_await run_in_fiber(work));
            },
            asio::detached);
    };
    ASSERT_EQ(::write(sockets.theirs, "x", 1), 1);
    run(ended_at);
    context.run();
    context.restart();
    ASSERT_TRUE(is_resident(ended_at)) << "the ended fiber's stack is kept with its pages";

    run(waiting_at);  // takes the kept stack and waits on it
    context.poll();
    release_kept_fiber_stacks();
    ASSERT_EQ(::write(sockets.theirs, "y", 1), 1);
    context.run();
    context.restart();
    EXPECT_EQ(intact, (std::vector<bool>{true, true}));

    release_kept_fiber_stacks();
    EXPECT_FALSE(is_resident(ended_at));
    EXPECT_FALSE(is_resident(waiting_at));
    ASSERT_EQ(::write(sockets.theirs, "z", 1), 1);
    run(ended_at);
    context.run();
    EXPECT_EQ(intact, (std::vector<bool>{true, true, true})) << "a released stack serves the next fiber";
}

TEST(FiberWork, FibersRunOnlyForCoroutinesOfAnEventLoop) {
    asio::io_context context;
    asio::thread_pool threads(2);
    EXPECT_TRUE(runs_fibers(context.get_executor()));
    EXPECT_FALSE(runs_fibers(threads.get_executor()));
    EXPECT_FALSE(runs_fibers(asio::make_strand(context.get_executor())));
    threads.join();
}

}  // namespace
}  // namespace sentrel::runtime

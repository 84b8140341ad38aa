#pragma once
// Blocking driver code run on an event loop without blocking it. `run_in_fiber(work)` runs
// `work()` on the calling coroutine's thread, on a stack of its own. Whenever the work waits for a
// socket (`wait_for_socket`), the work is put aside and the loop serves other requests until the
// socket is ready. Outside such work `wait_for_socket` blocks the thread in poll(), so one driver
// code path serves the event loops and the database threads alike.
//
// Work that could block in any other way (connecting, disk writes) does not belong here. Each piece
// of work keeps its own operation deadline (OperationDeadline) while it is put aside.

#include <functional>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/context/fiber.hpp>

#include "runtime/captured_call.hpp"
#include "runtime/operation_deadline.hpp"

namespace sentrel::runtime {

enum class SocketWait { read, write };
// How a wait for a socket ended: the socket is ready, the wait failed or was given up (the work's
// coroutine was destroyed), or the operation's deadline passed (see OperationDeadline).
enum class Waited { ready, given_up, timed_out };

// Waits until `fd` is ready for `what`, until the operation's deadline at the latest. Past it the
// answer is timed_out at once. Unless ready, the caller treats the link as lost, and later waits
// of the same work that was given up are given up too.
Waited wait_for_socket(int fd, SocketWait what) noexcept;

// Whether the calling code may block its thread: true on a thread of its own; false in a fiber,
// and the fiber's work is then known to need running again on a thread (see blocking_refused).
bool may_block() noexcept;
// In a fiber: whether its work was refused blocking. On a thread: false.
bool blocking_refused() noexcept;

// Whether work started from a coroutine on `executor` may run in a fiber: the executor must be an
// event loop's own, which runs on one thread only, so that the fiber never changes threads.
bool runs_fibers(const boost::asio::any_io_executor& executor);

// Gives back the memory of the stacks that threads keep for their next fibers, which a burst of
// work leaves resident; for idle times, as a fiber that takes such a stack faults its pages in anew.
void release_kept_fiber_stacks() noexcept;

namespace detail {

// One piece of work on its own stack, run in steps by the coroutine that owns it.
class FiberTask {
public:
    struct Wait {
        int fd;
        SocketWait what;
        // The end of the operation's deadline, when one is in force.
        std::optional<OperationDeadline::Clock::time_point> deadline;
    };

    // `body` must not throw.
    explicit FiberTask(std::move_only_function<void()> body);
    // An unfinished body is run to its end, every wait refused.
    ~FiberTask();
    FiberTask(const FiberTask&) = delete;
    FiberTask& operator=(const FiberTask&) = delete;

    // Runs the body until it ends (nullopt) or waits for a socket (that wait); `waited` answers the
    // previous wait.
    std::optional<Wait> resume(Waited waited);
    // Inside the body: puts it aside until the owner answers the wait.
    Waited suspend(Wait wait);
    // Inside the body: notes that it would have had to block.
    void refuse_blocking() { blocking_refused_ = true; }
    bool blocking_refused() const { return blocking_refused_; }

private:
    boost::context::fiber fiber_;
    boost::context::fiber owner_;
    std::optional<Wait> wait_;
    Waited waited_ = Waited::ready;
    // The body's deadline in force, kept while it is put aside.
    const OperationDeadline* deadline_ = nullptr;
    bool refused_ = false;
    bool blocking_refused_ = false;
};

// Runs the task to its end on the calling coroutine's event loop, waiting there for its sockets.
boost::asio::awaitable<void> drive(FiberTask& task);

}  // namespace detail

// Runs `work()` in a fiber on the calling coroutine's thread (see runs_fibers); an exception thrown
// by the work is rethrown in the coroutine.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_in_fiber(F& work) {
    CapturedCall<std::invoke_result_t<F&>> call;
    detail::FiberTask task([&] { call.run(work); });
    co_await detail::drive(task);
    co_return call.take();
}

}  // namespace sentrel::runtime

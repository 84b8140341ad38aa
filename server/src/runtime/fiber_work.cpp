#include "runtime/fiber_work.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include <poll.h>
#include <sys/mman.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/context/protected_fixedsize_stack.hpp>

#include "runtime/thread_annotations.hpp"

namespace sentrel::runtime {
namespace {

namespace asio = boost::asio;
namespace ctx = boost::context;

// Driver calls and row decoding need little; the guard page turns an overflow into a crash.
constexpr std::size_t stack_size = 512 * 1024;
// Enough for the fibers one loop has open at once in steady use (at most a pool's connections).
constexpr std::size_t kept_stacks_per_thread = 16;

class KeptStacks;

// Every thread's kept stacks, for the idle upkeep that gives their pages back. Never destroyed:
// threads may end after static destruction.
struct KeptStacksRegistry {
    Mutex mutex;
    std::vector<KeptStacks*> all GUARDED_BY(mutex);
};

KeptStacksRegistry& registry() {
    static auto* kept = new KeptStacksRegistry();
    return *kept;
}

// Each thread keeps the stacks of its ended fibers for the next ones: mapping a stack with its
// guard page costs three system calls.
class KeptStacks {
public:
    KeptStacks() {
        stacks_.reserve(kept_stacks_per_thread);
        const MutexLock lock(registry().mutex);
        registry().all.push_back(this);
    }
    ~KeptStacks() {
        {
            const MutexLock lock(registry().mutex);
            std::erase(registry().all, this);
        }
        for (auto& stack : stacks_) allocator().deallocate(stack);
    }

    ctx::stack_context take() {
        {
            const MutexLock lock(mutex_);
            if (!stacks_.empty()) {
                const ctx::stack_context stack = stacks_.back();
                stacks_.pop_back();
                released_ = std::min(released_, stacks_.size());
                return stack;
            }
        }
        return allocator().allocate();
    }

    void give_back(ctx::stack_context& stack) noexcept {
        {
            const MutexLock lock(mutex_);
            if (stacks_.size() < kept_stacks_per_thread) {
                stacks_.push_back(stack);  // within the reserved capacity
                return;
            }
        }
        allocator().deallocate(stack);
    }

    // The stacks stay mapped; a fiber that takes one again faults in the pages it touches.
    void release_pages() noexcept {
        const MutexLock lock(mutex_);
        for (std::size_t i = released_; i < stacks_.size(); ++i) {
            const ctx::stack_context& stack = stacks_[i];
            ::madvise(static_cast<char*>(stack.sp) - stack.size, stack.size, MADV_DONTNEED);
        }
        released_ = stacks_.size();
    }

private:
    static ctx::protected_fixedsize_stack allocator() { return ctx::protected_fixedsize_stack(stack_size); }

    // Taken by the owning thread for every fiber, by the idle upkeep now and then.
    Mutex mutex_;
    // Taken and given back at the end, so the stacks below `released_` hold no pages.
    std::vector<ctx::stack_context> stacks_ GUARDED_BY(mutex_);
    std::size_t released_ GUARDED_BY(mutex_) = 0;
};

KeptStacks& kept_stacks() {
    thread_local KeptStacks stacks;
    return stacks;
}

struct StackAllocator {
    ctx::stack_context allocate() { return kept_stacks().take(); }
    void deallocate(ctx::stack_context& stack) noexcept { kept_stacks().give_back(stack); }
};

// The task whose body runs on this thread right now.
thread_local detail::FiberTask* running_task = nullptr;

Waited poll_for(int fd, SocketWait what, const OperationDeadline* deadline) noexcept {
    pollfd watched{fd, static_cast<short>(what == SocketWait::read ? POLLIN : POLLOUT), 0};
    for (;;) {
        int timeout_ms = -1;
        if (deadline != nullptr) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline->end() - OperationDeadline::Clock::now());
            if (left.count() <= 0) return Waited::timed_out;
            timeout_ms = static_cast<int>(std::min<std::int64_t>(left.count(), std::numeric_limits<int>::max()));
        }
        // Readiness includes errors and hang-ups: the driver's next call reports them.
        const int polled = ::poll(&watched, 1, timeout_ms);
        if (polled > 0) return Waited::ready;
        if (polled < 0 && errno != EINTR) return Waited::given_up;
    }
}

// Cancels the socket wait it watches once the deadline passes. Shared with the timer's handler,
// which may run after the work has ended.
class DeadlineAlarm : public std::enable_shared_from_this<DeadlineAlarm> {
public:
    explicit DeadlineAlarm(asio::any_io_executor executor) : timer_(std::move(executor)) {}

    void watch(asio::posix::stream_descriptor& socket, OperationDeadline::Clock::time_point end) {
        watched_ = &socket;
        if (armed_ == end) return;
        armed_ = end;
        rang_ = false;
        timer_.expires_at(end);
        timer_.async_wait([alarm = shared_from_this(), end](boost::system::error_code error) {
            if (error || alarm->armed_ != end) return;
            alarm->rang_ = true;
            if (alarm->watched_ != nullptr) alarm->watched_->cancel();
        });
    }
    // Ends the watch of one wait: whether the deadline cut it short.
    bool unwatch() {
        watched_ = nullptr;
        return rang_;
    }
    void stop() {
        watched_ = nullptr;
        armed_.reset();
        timer_.cancel();
    }

private:
    asio::steady_timer timer_;
    std::optional<OperationDeadline::Clock::time_point> armed_;
    asio::posix::stream_descriptor* watched_ = nullptr;
    bool rang_ = false;
};

// A socket the loop watches for a task without owning it: the driver closes it.
class BorrowedSocket {
public:
    explicit BorrowedSocket(asio::any_io_executor executor) : executor_(std::move(executor)) {}
    ~BorrowedSocket() { forget(); }
    BorrowedSocket(const BorrowedSocket&) = delete;
    BorrowedSocket& operator=(const BorrowedSocket&) = delete;

    asio::posix::stream_descriptor& watch(int fd) {
        if (!descriptor_ || descriptor_->native_handle() != fd) {
            forget();
            descriptor_.emplace(executor_, fd);
        }
        return *descriptor_;
    }

private:
    void forget() noexcept {
        if (descriptor_) (void)descriptor_->release();
        descriptor_.reset();
    }

    asio::any_io_executor executor_;
    std::optional<asio::posix::stream_descriptor> descriptor_;
};

}  // namespace

void release_kept_fiber_stacks() noexcept {
    const MutexLock lock(registry().mutex);
    for (KeptStacks* stacks : registry().all) stacks->release_pages();
}

Waited wait_for_socket(int fd, SocketWait what) noexcept {
    const OperationDeadline* deadline = OperationDeadline::current();
    if (deadline != nullptr && deadline->passed()) return Waited::timed_out;
    if (running_task == nullptr) return poll_for(fd, what, deadline);
    std::optional<OperationDeadline::Clock::time_point> end;
    if (deadline != nullptr) end = deadline->end();
    return running_task->suspend({fd, what, end});
}

bool may_block() noexcept {
    if (running_task == nullptr) return true;
    running_task->refuse_blocking();
    return false;
}

bool blocking_refused() noexcept { return running_task != nullptr && running_task->blocking_refused(); }

bool runs_fibers(const asio::any_io_executor& executor) {
    return executor.target<asio::io_context::executor_type>() != nullptr;
}

namespace detail {

FiberTask::FiberTask(std::move_only_function<void()> body)
    : fiber_(std::allocator_arg, StackAllocator{}, [this, body = std::move(body)](ctx::fiber&& owner) mutable {
          owner_ = std::move(owner);
          body();
          return std::move(owner_);
      }) {}

FiberTask::~FiberTask() {
    refused_ = true;
    while (fiber_) resume(Waited::given_up);
}

std::optional<FiberTask::Wait> FiberTask::resume(Waited waited) {
    waited_ = waited;
    wait_.reset();
    FiberTask* const outer = std::exchange(running_task, this);
    const OperationDeadline* const outer_deadline = detail::exchange_operation_deadline(deadline_);
    fiber_ = std::move(fiber_).resume();
    deadline_ = detail::exchange_operation_deadline(outer_deadline);
    running_task = outer;
    if (!fiber_) return std::nullopt;
    return wait_;
}

Waited FiberTask::suspend(Wait wait) {
    if (refused_) return Waited::given_up;
    wait_ = wait;
    owner_ = std::move(owner_).resume();
    if (waited_ == Waited::given_up) refused_ = true;
    return waited_;
}

asio::awaitable<void> drive(FiberTask& task) {
    const auto executor = co_await asio::this_coro::executor;
    BorrowedSocket socket(executor);
    // Made for the first wait with a deadline, and kept armed at that deadline for the next ones.
    std::shared_ptr<DeadlineAlarm> alarm;
    for (auto wait = task.resume(Waited::ready); wait;) {
        const auto what = wait->what == SocketWait::read ? asio::posix::stream_descriptor::wait_read
                                                         : asio::posix::stream_descriptor::wait_write;
        auto& watched = socket.watch(wait->fd);
        if (wait->deadline) {
            if (!alarm) alarm = std::make_shared<DeadlineAlarm>(executor);
            alarm->watch(watched, *wait->deadline);
        }
        auto [error] = co_await watched.async_wait(what, asio::as_tuple(asio::use_awaitable));
        const bool rang = alarm && alarm->unwatch();
        wait = task.resume(!error ? Waited::ready : rang ? Waited::timed_out : Waited::given_up);
    }
    if (alarm) alarm->stop();
}

}  // namespace detail
}  // namespace sentrel::runtime

#pragma once
// Bounded thread pools for blocking work (database drivers, Argon2). A coroutine hands a function
// to a pool with `co_await pool.run(f)`; the function runs on one of the pool's threads and the
// coroutine resumes on its own executor with the result, so no event loop ever blocks. Jobs
// beyond the thread count wait in arrival order. Threads start when a job finds every started
// thread busy, so a generous limit costs nothing until the load needs it.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/captured_call.hpp"
#include "runtime/thread_annotations.hpp"
#include "vantor_logger/trace_context.hpp"

namespace sentrel::runtime {

class BlockingPool {
public:
    // At most `max_threads` threads (at least 1); thread names are `name` (truncated to 15
    // characters by the system). No thread starts before the first job.
    BlockingPool(std::string_view name, std::size_t max_threads);
    // Runs the jobs already queued, then joins the threads.
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // A job must not throw: an exception leaving it ends the process. The type cannot say
    // noexcept, because clang 16 (the thread-safety check) cannot build libstdc++ 12's
    // move_only_function of a noexcept signature.
    using Job = std::move_only_function<void()>;

    std::size_t max_threads() const { return max_threads_; }
    // Threads started so far.
    std::size_t started_threads() const;

    // Queues `job` for one of the threads, starting a thread when none is free and the limit
    // allows. Throws std::system_error when no thread runs at all and none can be started; the
    // job is then not queued.
    void post(Job job);

    // Runs `f()` on the pool and resumes the awaiting coroutine on its executor with the result;
    // an exception thrown by `f` is rethrown in the coroutine.
    template <class F>
    boost::asio::awaitable<std::invoke_result_t<F>> run(F f);

private:
    // Owned jointly by the pool and its threads, so a thread that outlives the pool object (the
    // pool destroyed from inside one of its jobs) can still finish safely.
    struct Queue {
        runtime::Mutex mutex;
        std::condition_variable wake;
        std::deque<Job> jobs GUARDED_BY(mutex);
        std::size_t waiting_threads GUARDED_BY(mutex) = 0;
        bool stopping GUARDED_BY(mutex) = false;
    };
    static void work(const std::shared_ptr<Queue>& queue);
    void start_thread() REQUIRES(queue_->mutex);

    const std::string thread_name_;
    const std::size_t max_threads_;
    const std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
    std::vector<std::thread> threads_ GUARDED_BY(queue_->mutex);
};

template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> BlockingPool::run(F f) {
    // Other requests ran on the home thread meanwhile: the caller goes on in its own trace.
    const auto trace = vantor_logger::current_trace_context();
    // The coroutine frame stays suspended until the completion, so the job may write into it.
    CapturedCall<std::invoke_result_t<F>> call;
    auto initiate = [this, &f, &call](auto handler) {
        auto home = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                        boost::asio::execution::outstanding_work.tracked);
        post([&f, &call, home = std::move(home), handler = std::move(handler)]() mutable noexcept {
            call.run(f);
            boost::asio::post(home, [handler = std::move(handler)]() mutable { std::move(handler)(); });
        });
    };
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(std::move(initiate),
                                                                                        boost::asio::use_awaitable);
    vantor_logger::set_current_trace_context(trace);
    co_return call.take();
}

}  // namespace sentrel::runtime

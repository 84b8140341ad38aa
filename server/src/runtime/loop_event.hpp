#pragma once
// A coroutine's wait for something that code of its own event loop signals once (an answer taken
// in, say); the signal may come before the wait begins. The waiter resumes in a later turn of the
// loop, so the code that signals goes on with its own work first.

#include <functional>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace sentrel::runtime {

class LoopEvent {
public:
    explicit LoopEvent(boost::asio::io_context::executor_type executor) : executor_(std::move(executor)) {}
    LoopEvent(const LoopEvent&) = delete;
    LoopEvent& operator=(const LoopEvent&) = delete;

    void signal() {
        signalled_ = true;
        if (resume_) boost::asio::post(executor_, std::exchange(resume_, nullptr));
    }

    // One waiter at most.
    boost::asio::awaitable<void> wait() {
        if (signalled_) co_return;
        co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
            [this](auto handler) { resume_ = [handler = std::move(handler)]() mutable { std::move(handler)(); }; },
            boost::asio::use_awaitable);
    }

private:
    boost::asio::io_context::executor_type executor_;
    bool signalled_ = false;
    std::move_only_function<void()> resume_;
};

}  // namespace sentrel::runtime

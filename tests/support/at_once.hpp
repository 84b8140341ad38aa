#pragma once
// Tasks started together on one executor, each with what to do with its result, and one wait
// for all of them: for tests that put many store calls in flight at once.

#include <exception>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace sentrel::testing {

class AtOnce {
public:
    explicit AtOnce(boost::asio::any_io_executor executor)
        : executor_(executor), all_done_(executor, boost::asio::steady_timer::time_point::max()) {}

    // Starts `task`; `done(result)` runs on the executor when it completes.
    template <class T, class Done>
    void start(boost::asio::awaitable<T> task, Done done) {
        ++pending_;
        boost::asio::co_spawn(executor_, std::move(task),
                              [this, done = std::move(done)](std::exception_ptr failure, auto result) {
                                  if (failure) std::rethrow_exception(failure);
                                  done(std::move(result));
                                  if (--pending_ == 0) all_done_.cancel();
                              });
    }

    // Resumes once every started task is done.
    boost::asio::awaitable<void> all_done() {
        if (pending_ > 0) co_await all_done_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }

private:
    boost::asio::any_io_executor executor_;
    boost::asio::steady_timer all_done_;
    int pending_ = 0;
};

}  // namespace sentrel::testing

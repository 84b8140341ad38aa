/*
 * Gives each request its own LoginBudget and words the error of operations that were not tried.
 */
#include "middleware/login_budget.hpp"

#include <fmt/format.h>

namespace sentrel::middleware {

// An earlier failure takes precedence over the elapsed time when both apply.
std::string LoginBudget::not_tried() const {
    return failed_ ? std::string("not tried: an earlier store operation of this login failed")
                   : fmt::format("not tried: the login's store operations {}", runtime::timed_out_after(length_));
}

http::ChainLink login_budget(LoginBudget::Clock::duration length) {
    // This lambda is itself a coroutine and reads `length` through its closure, which must still
    // exist when the body starts.
    auto start_budget = [length](http::Request& request,
                                 const http::Handler& next) -> boost::asio::awaitable<http::Response> {
        request.extensions.insert(LoginBudget(length));
        co_return co_await next(request);
    };
    return {"login_budget", std::move(start_budget), {}, http::extension_types<LoginBudget>()};
}

}  // namespace sentrel::middleware

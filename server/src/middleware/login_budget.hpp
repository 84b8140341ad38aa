#pragma once
// One time budget for the store operations of a login or password change (the credential and
// session stores', the throttle's charges included), from its first store operation on, the
// hashing of its password included. Each operation ends at its own deadline or at the budget's
// end, whichever comes first. Once one has failed (the login then answers a store failure), or
// the budget is spent, the further operations of the request fail at once without reaching a
// store, so its answer comes when the deadline passed rather than after more waits for a stalled
// store. A failure, not only a missed deadline: a store may fail an operation early because
// another one on its connection timed out.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "database/errors.hpp"
#include "http/chain_link.hpp"
#include "runtime/operation_deadline.hpp"
#include "sentrel_client/error/auth_error.hpp"

namespace sentrel::middleware {

class LoginBudget {
public:
    using Clock = runtime::OperationDeadline::Clock;

    explicit LoginBudget(Clock::duration length) noexcept : length_(length) {}

    // Runs `operation` within what is left of the budget, which starts with the first one.
    template <class T, class E>
    boost::asio::awaitable<std::expected<T, E>> run(boost::asio::awaitable<std::expected<T, E>> operation);

    // The budget's end, once its first operation started.
    std::optional<Clock::time_point> end() const noexcept { return end_; }
    // The budget ran out outside an operation (the hashing of the password): nothing more is tried.
    void spend() noexcept { failed_ = true; }

private:
    // The text of an operation that was not tried.
    std::string not_tried() const;

    Clock::duration length_;
    std::optional<Clock::time_point> end_;
    bool failed_ = false;
};

// Each request of the scope gets a LoginBudget of `length` in its extensions.
http::ChainLink login_budget(LoginBudget::Clock::duration length);

// `operation`, within the request's login budget when it has one.
template <class T, class E>
boost::asio::awaitable<std::expected<T, E>> within_login_budget(http::Request& request,
                                                                boost::asio::awaitable<std::expected<T, E>> operation);

namespace detail {
inline database::AuthDbError not_tried_error(std::type_identity<database::AuthDbError>, std::string text) {
    return database::AuthDbError::Query(std::move(text));
}
inline sentrel_client::error::AuthError not_tried_error(std::type_identity<sentrel_client::error::AuthError>, std::string text) {
    return sentrel_client::error::AuthError::Db(std::move(text));
}
}  // namespace detail

template <class T, class E>
boost::asio::awaitable<std::expected<T, E>> LoginBudget::run(boost::asio::awaitable<std::expected<T, E>> operation) {
    const auto now = Clock::now();
    if (!end_) end_ = now + length_;
    if (failed_ || now >= *end_) co_return std::unexpected(detail::not_tried_error(std::type_identity<E>{}, not_tried()));
    // Set right before the operation starts, which takes it on this thread before it first waits.
    const runtime::NextOperationBound bound(*end_);
    auto result = co_await std::move(operation);
    if (!result) failed_ = true;
    co_return result;
}

template <class T, class E>
boost::asio::awaitable<std::expected<T, E>> within_login_budget(http::Request& request,
                                                                boost::asio::awaitable<std::expected<T, E>> operation) {
    if (auto* budget = request.extensions.get<LoginBudget>()) co_return co_await budget->run(std::move(operation));
    co_return co_await std::move(operation);
}

}  // namespace sentrel::middleware

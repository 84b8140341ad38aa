#pragma once
// The deadline of the store operation that the calling code runs. While an OperationDeadline
// lives, every wait of the calling code for a store's socket (wait_for_socket, on its thread or in
// its fiber) and every wait for a lock ends at its end at the latest; a driver whose wait timed out
// fails the operation and gives its connection up.

#include <chrono>
#include <string>

namespace sentrel::runtime {

class OperationDeadline {
public:
    using Clock = std::chrono::steady_clock;

    // `length` is the whole operation's allowance, for the error text; an outer deadline that ends
    // earlier stays in force.
    OperationDeadline(Clock::time_point end, Clock::duration length) noexcept;
    ~OperationDeadline();
    OperationDeadline(const OperationDeadline&) = delete;
    OperationDeadline& operator=(const OperationDeadline&) = delete;

    // The deadline in force for the calling code, or null.
    static const OperationDeadline* current() noexcept;

    Clock::time_point end() const noexcept { return end_; }
    bool passed() const noexcept { return Clock::now() >= end_; }
    // "timed out after {} s", with the operation's allowance.
    std::string timed_out() const;

private:
    Clock::time_point end_;
    Clock::duration length_;
    const OperationDeadline* outer_;
};

// "timed out after {} s" for an operation allowed `length`.
std::string timed_out_after(OperationDeadline::Clock::duration length);
// The deadline in force passed (false without one).
bool operation_deadline_passed() noexcept;
// The text that ends the error of a wait that timed out: "timed out after {} s".
std::string operation_timed_out();
// `limit`, shortened to what is left of the deadline in force (at least a second, whole seconds):
// for connecting, which waits inside a driver.
std::chrono::seconds within_operation_deadline(std::chrono::seconds limit) noexcept;
// When a wait of `limit` from now ends, or the deadline in force, whichever comes first; no limit
// of its own (0 or less) ends with the deadline, or never without one.
OperationDeadline::Clock::time_point end_within_operation_deadline(OperationDeadline::Clock::duration limit) noexcept;

// A bound on the end of the next store operation that the calling code starts, which a caller
// with a budget for several operations (a login) sets for each of them. The operation takes it
// when it computes its end (bounded_operation_end), before its first wait: awaited right after the
// bound is set, on the same thread, it is the one that takes it. An untaken bound is dropped with
// the object.
class NextOperationBound {
public:
    using Clock = OperationDeadline::Clock;

    explicit NextOperationBound(Clock::time_point end) noexcept;
    ~NextOperationBound();
    NextOperationBound(const NextOperationBound&) = delete;
    NextOperationBound& operator=(const NextOperationBound&) = delete;

private:
    friend Clock::time_point bounded_operation_end(Clock::time_point end) noexcept;

    Clock::time_point end_;
};

// `end`, the end of a store operation that starts now, or the bound that the caller set for its
// next operation when that comes first; the bound is taken.
NextOperationBound::Clock::time_point bounded_operation_end(NextOperationBound::Clock::time_point end) noexcept;

namespace detail {
// Makes `deadline` the one in force on this thread, returning the one before; fibers keep their own.
const OperationDeadline* exchange_operation_deadline(const OperationDeadline* deadline) noexcept;
}  // namespace detail

}  // namespace sentrel::runtime

/*
 * Keeps two pointers per thread, one to the deadline in force and one to a bound set for the next
 * operation, and derives wait limits and error texts from them. Deadlines form a stack through
 * outer_: the constructor pushes and the destructor restores, so they must end in the reverse
 * order of their construction.
 */
#include "runtime/operation_deadline.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace sentrel::runtime {
namespace {

thread_local const OperationDeadline* in_force = nullptr;
thread_local NextOperationBound* next_bound = nullptr;

}  // namespace

OperationDeadline::OperationDeadline(Clock::time_point end, Clock::duration length) noexcept
    : end_(end), length_(length), outer_(in_force) {
    // The outer end is copied with its length, so the error names the allowance that ran out: 30 s
    // inside an outer 5 s reports 5 s.
    if (outer_ != nullptr && outer_->end_ <= end_) {
        end_ = outer_->end_;
        length_ = outer_->length_;
    }
    in_force = this;
}

OperationDeadline::~OperationDeadline() { in_force = outer_; }

const OperationDeadline* OperationDeadline::current() noexcept { return in_force; }

std::string OperationDeadline::timed_out() const { return timed_out_after(length_); }

std::string timed_out_after(OperationDeadline::Clock::duration length) {
    return fmt::format("timed out after {} s", std::chrono::duration<double>(length).count());
}

bool operation_deadline_passed() noexcept { return in_force != nullptr && in_force->passed(); }

std::string operation_timed_out() { return in_force != nullptr ? in_force->timed_out() : "timed out"; }

std::chrono::seconds within_operation_deadline(std::chrono::seconds limit) noexcept {
    if (in_force == nullptr) return limit;
    // Rounds up, so 1.2 s left gives 2. A deadline already passed gives 1, because 0 would read as
    // no limit.
    const auto left = std::max(std::chrono::ceil<std::chrono::seconds>(in_force->end() - OperationDeadline::Clock::now()),
                               std::chrono::seconds(1));
    // No limit of its own (0) waits for as long as the deadline allows.
    return limit <= std::chrono::seconds::zero() ? left : std::min(left, limit);
}

OperationDeadline::Clock::time_point end_within_operation_deadline(OperationDeadline::Clock::duration limit) noexcept {
    const auto own = limit > OperationDeadline::Clock::duration::zero() ? OperationDeadline::Clock::now() + limit
                                                                        : OperationDeadline::Clock::time_point::max();
    return in_force == nullptr ? own : std::min(own, in_force->end());
}

NextOperationBound::NextOperationBound(Clock::time_point end) noexcept : end_(end) { next_bound = this; }

NextOperationBound::~NextOperationBound() {
    // The bound may have been taken, or replaced by a later one, which must stay.
    if (next_bound == this) next_bound = nullptr;
}

NextOperationBound::Clock::time_point bounded_operation_end(NextOperationBound::Clock::time_point end) noexcept {
    // Taking the bound clears it, so a second operation runs to its own end.
    NextOperationBound* const bound = std::exchange(next_bound, nullptr);
    return bound == nullptr ? end : std::min(end, bound->end_);
}

namespace detail {

const OperationDeadline* exchange_operation_deadline(const OperationDeadline* deadline) noexcept {
    return std::exchange(in_force, deadline);
}

}  // namespace detail
}  // namespace sentrel::runtime

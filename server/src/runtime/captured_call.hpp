#pragma once
// A call whose outcome is carried to another stack or thread: its result (an empty value for
// void) or the exception it threw.

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace sentrel::runtime {

template <class Result>
class CapturedCall {
public:
    // Calls `f`, which returns Result; never throws.
    template <class F>
    void run(F& f) noexcept {
        try {
            if constexpr (std::is_void_v<Result>) {
                f();
                result_.emplace();
            } else {
                result_.emplace(f());
            }
        } catch (...) {
            failure_ = std::current_exception();
        }
    }

    // The result, or the exception rethrown; once, after run.
    Result take() {
        if (failure_) std::rethrow_exception(failure_);
        if constexpr (!std::is_void_v<Result>) return std::move(*result_);
    }

private:
    std::optional<std::conditional_t<std::is_void_v<Result>, std::monostate, Result>> result_;
    std::exception_ptr failure_;
};

}  // namespace sentrel::runtime

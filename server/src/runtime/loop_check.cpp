/*
 * The inline check calls in here only while the flag is on; the first caller claims the checker
 * with one atomic exchange, and a caller on another thread is reported and ends the process.
 */
#include "runtime/loop_check.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <fmt/std.h>

#include "vantor_logger/logger.hpp"

namespace sentrel::runtime {

namespace detail {

namespace {
bool switched_on_by_environment() {
    const char* value = std::getenv("SENTREL_LOOP_CHECKS");
    // Exactly "1" counts: unset, empty or "true" leaves the checks off.
    return value != nullptr && std::string_view(value) == "1";
}
}  // namespace

std::atomic<bool> loop_checks_on{switched_on_by_environment()};

}  // namespace detail

void set_loop_checks_enabled(bool enabled) noexcept { detail::loop_checks_on.store(enabled); }

void LoopChecker::check_thread(const std::source_location& where) const noexcept {
    const std::thread::id here = std::this_thread::get_id();
    std::thread::id owner{};
    // The empty id means unclaimed. A failed exchange loads the stored id into `owner`: after
    // thread A claims, A's next check fails the exchange but finds itself there, while B finds A
    // and falls through.
    if (thread_.compare_exchange_strong(owner, here) || owner == here) return;
    const std::string text = fmt::format("{} touched at {}:{} on thread {}, but it belongs to the loop of thread {}",
                                         owner_, where.file_name(), where.line(), here, owner);
    vantor_logger::error("sentrel::runtime::loop_check", "check", {{"object", std::string_view(owner_)}},
                         "loop-ownership violation: {}", text);
    // The log's writer thread may not get to write the line before the abort.
    std::fprintf(stderr, "loop-ownership violation: %s\n", text.c_str());
    std::abort();
}

}  // namespace sentrel::runtime

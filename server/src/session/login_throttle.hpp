#pragma once
// The per-account login throttle: after ten consecutive failed logins of one account (realm,
// user name), every login of it waits, 1 s after the tenth failure and twice as long after each
// further one, up to 15 minutes. A count lapses 15 minutes after its last failure; only a
// successful login clears it earlier. The session store keeps the counts, so that the instances
// sharing it agree; this is the rule they are read by.

#include <chrono>
#include <cstdint>
#include <optional>

namespace sentrel::session {

// Consecutive failed logins of one account.
struct LoginFailures {
    std::int64_t count = 0;
    std::int64_t last_failure_ms = 0;  // Unix milliseconds

    friend bool operator==(const LoginFailures&, const LoginFailures&) = default;
};

// How long a count is kept after its last failure.
inline constexpr std::int64_t login_failures_kept_ms = 15 * 60 * 1000;

// How long logins of the account still wait at `now_ms`; nothing when they may go on.
std::optional<std::chrono::milliseconds> login_throttle_wait(const LoginFailures& failures, std::int64_t now_ms);

// Whole Unix milliseconds now.
std::int64_t unix_now_ms();

}  // namespace sentrel::session

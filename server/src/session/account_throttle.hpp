#pragma once
// The account throttle's rule. Every guess at an account (a password, a TOTP code) is charged
// before it is checked, to two counts that the session store keeps, so that every instance
// sharing it agrees and no two guesses in flight see the same count:
//   - per account and client: after ten consecutive failures, that client waits before each
//     further guess, 1 s after the tenth and twice as long after each further one, up to
//     15 minutes; the count lapses 15 minutes after its last charge;
//   - per account: a window of an hour opened by its first charge; over 100 failures in it, only
//     the clients known to the account (those that logged in to it in the last 30 days) may
//     guess, so that many addresses together cannot guess on and nobody can lock its user out.
// A guess stays charged only when it was refused; the request that charged takes every other
// outcome back.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace sentrel::session {

// An account as the throttle counts it; compared byte for byte. `scheme` is the scheme text of
// the stores (scheme_text).
struct LoginAccount {
    std::string_view realm_id;
    std::string_view username;
    std::string_view scheme;
};

// One guess at an account from one client (its address, or its IPv6 /64), with an id of its
// own that the store records, so that only this request can take its charge back.
struct LoginGuess {
    std::string_view client;
    std::int64_t charge_id = 0;
};

// What charging a guess found. When `charged` is false the client must wait and nothing was
// charged; the client count is then the stored one, and the account count is not read.
struct LoginCharge {
    bool charged = false;
    std::int64_t client_failures = 0;
    std::int64_t client_last_ms = 0;    // Unix milliseconds of its last charge
    std::int64_t client_opened_by = 0;  // the charge id that opened the count
    std::int64_t account_failures = 0;
    std::int64_t account_window_start_ms = 0;
    std::int64_t account_opened_by = 0;
    // Read only when the account is over its cap.
    bool known_client = false;

    friend bool operator==(const LoginCharge&, const LoginCharge&) = default;
};

// The numbers of the rule.
inline constexpr std::int64_t client_failures_before_waiting = 10;
inline constexpr std::int64_t client_first_wait_ms = 1000;
inline constexpr std::int64_t client_longest_wait_ms = 15 * 60 * 1000;
// 1 s doubled this often passes the longest wait; more doublings would only overflow.
inline constexpr std::int64_t client_wait_doublings = 10;
inline constexpr std::int64_t client_failures_kept_ms = 15 * 60 * 1000;
inline constexpr std::int64_t account_window_ms = 60 * 60 * 1000;
inline constexpr std::int64_t account_failure_cap = 100;
inline constexpr std::int64_t known_client_kept_ms = std::int64_t{30} * 24 * 60 * 60 * 1000;

// How long the client still waits at `now_ms` with `failures` charged, the last at `last_ms`;
// nothing when it may guess.
std::optional<std::chrono::milliseconds> client_wait(std::int64_t failures, std::int64_t last_ms, std::int64_t now_ms);

// Whether the account is closed to the clients it does not know.
bool account_over_cap(const LoginCharge& charge);

// How long the account's window still runs at `now_ms`.
std::chrono::milliseconds account_window_left(const LoginCharge& charge, std::int64_t now_ms);

// Whole Unix milliseconds now.
std::int64_t unix_now_ms();

}  // namespace sentrel::session

#pragma once
// The per-account login throttle (session/login_throttle.hpp has the rule): before the password
// is checked, a login by Basic credentials of an account that failed too often is answered 429
// with Retry-After, whatever its credentials; afterwards the check's outcome counts a failure or
// clears the count. Counts live in the session store, so every instance sharing it agrees. A
// store that cannot be read lets the login go on: the per-peer limit still holds, and throttling
// every login for a store fault would lock everyone out.

#include <cstdint>
#include <functional>
#include <memory>

#include "http/handler.hpp"
#include "session/session_store.hpp"

namespace sentrel::middleware {

// What the checks of one login found, put into the request's extensions by the check that
// decides: a wrong password or TOTP code, or a login that was granted a session. A login that
// goes on to ask for a TOTP code, or that could not be checked, sets nothing.
enum class LoginOutcome : std::uint8_t { refused, authenticated };

// Put into the request's extensions when the throttle answers, so the metrics tell its 429 from
// the per-peer limit's.
struct ThrottledLogin {};

class LoginThrottle {
public:
    using Clock = std::function<std::int64_t()>;  // Unix milliseconds

    explicit LoginThrottle(std::shared_ptr<session::SessionStore> store, Clock clock = session::unix_now_ms)
        : store_(std::move(store)), clock_(std::move(clock)) {}

    http::Middleware middleware() const;

private:
    std::shared_ptr<session::SessionStore> store_;
    Clock clock_;
};

}  // namespace sentrel::middleware

#pragma once
// The per-account login throttle (session/login_throttle.hpp has the rule): before the password
// is checked, a login by Basic credentials of an account that failed too often is answered 429
// with Retry-After, whatever its credentials; afterwards the check's outcome counts a failure or
// clears the count. Counts live in the session store, so every instance sharing it agrees. A
// store that cannot be read lets the login go on: the per-peer limit still holds, and throttling
// every login for a store fault would lock everyone out.

#include <cstdint>
#include <functional>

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

using LoginClock = std::function<std::int64_t()>;  // Unix milliseconds

http::Middleware login_throttle(session::SessionStore& store, LoginClock clock = session::unix_now_ms);

}  // namespace sentrel::middleware

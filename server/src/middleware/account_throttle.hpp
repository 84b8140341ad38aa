#pragma once
// The account throttle, which counts the guesses at each account (session/account_throttle.hpp
// has the rule; the per-peer limit of every login request is middleware/peer_rate_limit.hpp). Its
// middleware charges the guess of a login by Basic credentials before the password is looked at,
// answering 429 with Retry-After when the client must wait or the account is closed to it; a
// bearer login that sends a TOTP code is charged by the TOTP step (charge). Once the checks have
// answered, the middleware settles the request's charge: a refused guess stays charged, a granted
// login ends the client's count and makes the client known to the account, anything else is
// taken back.
// When the store cannot charge, nothing is checked: 503 "Login temporarily unavailable", since
// an answer that checked the password would tell a guess that is right from one that is not.
//
// One throttle serves the process; copies share it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "http/chain_link.hpp"
#include "sentrel_client/models/auth_scheme.hpp"
#include "sentrel_client/models/realm.hpp"
#include "session/session_store.hpp"

namespace sentrel::middleware {

// What the checks of one login found, put into the request's extensions by the check that
// decides: a wrong password or TOTP code, or a login that was granted a session. A login that
// goes on to ask for a TOTP code, or that could not be checked, sets nothing.
enum class LoginOutcome : std::uint8_t { refused, authenticated };

// Put into the request's extensions when the throttle answers 429, so the metrics tell its 429
// from the per-peer limit's.
struct ThrottledByAccount {};

using LoginClock = std::function<std::int64_t()>;  // Unix milliseconds

class AccountThrottle {
public:
    explicit AccountThrottle(session::SessionStore& store, LoginClock clock = session::unix_now_ms);

    http::ChainLink middleware() const;

    // Charges the request's guess at the account, once per request: nothing when the check may
    // go on (or the request was charged already), else the answer that ends it.
    boost::asio::awaitable<std::optional<http::Response>> charge(http::Request& request,
                                                                 const sentrel_client::models::Realm& realm,
                                                                 std::string_view username,
                                                                 sentrel_client::models::AuthScheme scheme) const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace sentrel::middleware

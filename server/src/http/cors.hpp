#pragma once
// Cross-origin policies, applied as the outermost middleware of a scope. A request from the
// server's own origin (the scheme the client used, and the host and port of the Host header) is
// no cross-origin request and passes untouched.

#include <optional>
#include <string>
#include <vector>

#include "http/handler.hpp"

namespace sentrel::http {

class CorsPolicy {
public:
    // Any origin, method and header, preflights cached for an hour; credentials only for the
    // listed origins (a service or a page of any origin may call without a cookie).
    static CorsPolicy open(std::vector<std::string> credentialed_origins = {});
    // Exactly the listed origins, any method and header, with credentials; an empty list
    // admits no origin at all.
    static CorsPolicy restricted_to(std::vector<std::string> origins);

    bool admits(std::string_view origin) const;
    // A request that names an origin the policy does not admit is refused before the chain.
    Middleware middleware() const;

private:
    bool any_origin_ = false;
    // The origins given credentials (and, unless any origin is, the only ones admitted).
    std::vector<std::string> origins_;
    std::optional<unsigned> max_age_seconds_;
};

}  // namespace sentrel::http

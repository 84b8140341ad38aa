#pragma once
// Cross-origin policies, applied as the outermost middleware of a scope.

#include <optional>
#include <string>
#include <vector>

#include "http/handler.hpp"

namespace sentrel::http {

class CorsPolicy {
public:
    // Any origin, method and header, with credentials; preflights cached for an hour.
    static CorsPolicy open();
    // Exactly the listed origins, any method and header, with credentials; an empty list
    // admits no origin at all.
    static CorsPolicy restricted_to(std::vector<std::string> origins);

    bool admits(std::string_view origin) const;
    // A request that names an origin the policy does not admit is refused before the chain.
    Middleware middleware() const;

private:
    bool any_origin_ = false;
    std::vector<std::string> origins_;
    bool credentials_ = false;
    std::optional<unsigned> max_age_seconds_;
};

}  // namespace sentrel::http

#pragma once
// Reading cookies: the pairs of a request's Cookie headers, and the pair of a rendered
// Set-Cookie text.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "http/request.hpp"

namespace sentrel::middleware {

struct CookiePair {
    std::string_view name;
    std::string_view value;
};

// The value of the first cookie of that name across the Cookie headers, in order. A header
// holding a pair without '=' or with an empty name cannot be read and contributes no cookie.
std::optional<std::string_view> request_cookie(const http::Request& request, std::string_view name);

// The name and value of a Set-Cookie text ("name=value; Attr; ..."); the error tells what is
// wrong with it.
std::expected<CookiePair, std::string> parse_set_cookie(std::string_view text);

}  // namespace sentrel::middleware

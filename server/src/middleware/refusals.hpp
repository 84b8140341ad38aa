#pragma once
// The answers with which middlewares refuse a request. Rejections of credentials are plain
// answers without a Content-Type; failures of the realm lookup are plain text errors; the
// cookie and administrator checks answer an AuthError (Response::from_error).

#include <string>
#include <string_view>
#include <vector>

#include "http/response.hpp"

namespace sentrel::middleware {

// The body of a 429 of the peer rate limit and the account throttle.
inline constexpr std::string_view rate_limit_refusal = "Rate limit exceeded \u2014 please slow down.";

// The status and the text as body, without any Content-Type header.
http::Response plain_answer(unsigned status, std::string_view text);

// {"errors":[...]} as application/json.
http::Response errors_answer(unsigned status, const std::vector<std::string>& messages);

}  // namespace sentrel::middleware

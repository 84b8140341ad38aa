#pragma once
// Request body limits and the checks of the body readers.

#include <cstddef>
#include <expected>
#include <optional>
#include <string_view>

#include "http/request.hpp"
#include "http/response.hpp"

namespace sentrel::http {

// The largest body, raw or JSON, that the readers take and the listener reads, in bytes.
inline constexpr std::size_t default_body_limit = 1'000'000;

// 413 naming the limit.
Response payload_too_large(std::size_t limit);

// The body, or 413 when it exceeds the limit.
std::expected<std::string_view, Response> read_raw_body(const Request& request);

// 400 when the body is not declared as JSON (application/json or a "+json" type), 413 when
// it exceeds the limit; nothing when the body may be parsed.
std::optional<Response> refuse_json_body(const Request& request);

// 400 carrying the record reader's error text.
Response unreadable_json_body(std::string_view reason);

}  // namespace sentrel::http

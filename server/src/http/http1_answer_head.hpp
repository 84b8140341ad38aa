#pragma once
// The head of an HTTP/1.1 answer written in one piece: the status line, the handler's fields,
// then the framing (Connection, Content-Length), byte for byte what Beast's serializer writes for
// such an answer, at a fraction of its cost per answer.

#include <optional>
#include <string>

#include "http/response.hpp"

namespace sentrel::http {

// The head for an answer whose body holds `body_size` bytes; nothing when Beast's own rules must
// frame it: a status without a body (1xx, 204, 304), a framing field set by the handler, or a
// field that holds a CR, LF or NUL byte.
std::optional<std::string> plain_http1_head(const Response& response, std::size_t body_size, bool keep_alive);

}  // namespace sentrel::http

#pragma once
// Checks of an HTTP/1.1 request head that the parser leaves to the server: framing that a
// proxy in front could read differently (request smuggling) and the Host rule.

#include <optional>

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>

#include "http/response.hpp"

namespace sentrel::http {

// The answer refusing the head, after which the connection closes; nothing when it may be served.
std::optional<Response> refuse_http1_head(const boost::beast::http::request_header<>& head);

}  // namespace sentrel::http

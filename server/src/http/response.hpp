#pragma once
// One HTTP response; the connection adds the framing headers (length, keep-alive).

#include <memory>
#include <string>
#include <string_view>

#include "http/headers.hpp"

namespace sentrel_client::error {
class AuthError;
}

namespace sentrel::http {

inline constexpr std::string_view json_content_type = "application/json";
inline constexpr std::string_view text_content_type = "text/plain; charset=utf-8";

struct Response {
    unsigned status = 200;
    Headers headers;
    // The answer's own bytes; unused when `shared_body` is set.
    std::string body;
    // Bytes that many answers send at once (a static file): sent from where they are, never copied.
    std::shared_ptr<const std::string> shared_body;
    // Why an answer of 5xx failed, for the server's log alone; empty: its body says it.
    std::string cause;

    std::string_view payload() const { return shared_body ? std::string_view(*shared_body) : std::string_view(body); }

    static Response with_body(unsigned status, std::string_view content_type, std::string body);
    static Response json(unsigned status, std::string body) { return with_body(status, json_content_type, std::move(body)); }
    static Response text(unsigned status, std::string body) { return with_body(status, text_content_type, std::move(body)); }
    // The error's status with its message as one JSON string.
    static Response from_error(const sentrel_client::error::AuthError& error);
};

struct AnswerPolicy {
    std::string_view strict_transport_security;  // empty: no such header
};

// What every answer carries unless it set its own: `X-Content-Type-Options: nosniff`, and
// outside the console ("/admin-ui") and the key sets ("/.well-known"), whose files may be kept,
// `Cache-Control: no-store`, since answers carry cookies, secrets and per-caller records; over
// TLS, the policy's `Strict-Transport-Security`, so browsers never try plain http again.
void apply_answer_policy(Response& response, std::string_view path, const AnswerPolicy& policy);

}  // namespace sentrel::http

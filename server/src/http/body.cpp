/*
 * Checks a request's body before a reader takes it, and builds the answers that refuse it. Both
 * checks apply the same size limit; the one for JSON looks at the declared type first, so a body
 * that is both undeclared and too large gets 400, not 413.
 */
#include "http/body.hpp"

#include <fmt/format.h>

namespace sentrel::http {

namespace {

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

bool declared_as_json(const Request& request) {
    const auto content_type = request.header("Content-Type");
    if (!content_type) return false;
    // Parameters end the type: `application/problem+json; charset=utf-8` is judged as
    // `application/problem+json`, which passes by its suffix.
    const std::string_view mime = trim(content_type->substr(0, content_type->find(';')));
    if (iequals(mime, json_content_type)) return true;
    const auto slash = mime.find('/');
    // The size is tested before the suffix is cut, since `size() - 5` would wrap around for a
    // shorter type.
    return slash != std::string_view::npos && iequals(mime.substr(0, slash), "application") &&
           mime.size() > 5 && iequals(mime.substr(mime.size() - 5), "+json");
}

}  // namespace

Response payload_too_large(std::size_t limit) {
    return Response::text(413, fmt::format("Payload too large: the body exceeds the limit of {} bytes", limit));
}

// The view refers to the body without copying it, so it must not outlive the body's storage.
std::expected<std::string_view, Response> read_raw_body(const Request& request) {
    if (request.body.size() > default_body_limit) return std::unexpected(payload_too_large(default_body_limit));
    return request.body;
}

std::optional<Response> refuse_json_body(const Request& request) {
    if (!declared_as_json(request)) return Response::text(400, "Content type error: the body must be declared as JSON");
    if (request.body.size() > default_body_limit) return payload_too_large(default_body_limit);
    return std::nullopt;
}

Response unreadable_json_body(std::string_view reason) {
    return Response::text(400, fmt::format("Json deserialize error: {}", reason));
}

}  // namespace sentrel::http

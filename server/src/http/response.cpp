/*
 * Builds responses from a body or an error and completes their headers; apply_answer_policy works
 * on a finished response, so it can see which headers the answer already set.
 */
#include "http/response.hpp"

#include "http/request.hpp"
#include "sentrel_client/error/auth_error.hpp"

namespace sentrel::http {

void apply_answer_policy(Response& response, std::string_view path, const AnswerPolicy& policy) {
    if (!response.headers.get("X-Content-Type-Options")) response.headers.set("X-Content-Type-Options", "nosniff");
    if (!policy.strict_transport_security.empty()) {
        response.headers.set("Strict-Transport-Security", policy.strict_transport_security);
    }
    // An answer's own Cache-Control wins; otherwise "/admin-ui/x" leaves here without one, while
    // "/admin-uix" goes on to get no-store.
    if (response.headers.get("Cache-Control") || path_is_under(path, "/admin-ui") || path_is_under(path, "/.well-known")) return;
    response.headers.set("Cache-Control", "no-store");
}

Response Response::with_body(unsigned status, std::string_view content_type, std::string body) {
    Response response;
    response.status = status;
    // Its content type, the two that every answer gets (apply_answer_policy) and one more.
    response.headers.reserve(4);
    response.headers.set("Content-Type", content_type);
    response.body = std::move(body);
    return response;
}

Response Response::from_error(const sentrel_client::error::AuthError& error) {
    Response response = json(error.status(), error.json_body());
    // A 404 leaves the cause empty; a 503 keeps the error's message for the log.
    if (response.status >= 500) response.cause = error.message();
    return response;
}

}  // namespace sentrel::http

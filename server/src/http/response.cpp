#include "http/response.hpp"

#include "sentrel_client/error/auth_error.hpp"

namespace sentrel::http {

Response Response::with_body(unsigned status, std::string_view content_type, std::string body) {
    Response response;
    response.status = status;
    response.headers.set("Content-Type", content_type);
    response.body = std::move(body);
    return response;
}

Response Response::from_error(const sentrel_client::error::AuthError& error) {
    return json(error.status(), error.json_body());
}

}  // namespace sentrel::http

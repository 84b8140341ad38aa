/*
 * Small helpers for the handlers: an empty 204 answer, path parameters as owned strings, and
 * change log lines.
 */
#include "server/endpoints/handler_support.hpp"

#include "vantor_logger/logger.hpp"

namespace sentrel::server::endpoints {

namespace log = vantor_logger;

http::Response no_content() {
    http::Response response;
    response.status = 204;
    return response;
}

std::string path_text(const http::Request& request, std::string_view name) {
    // A missing parameter becomes an empty string.
    return std::string(request.path_param(name).value_or(""));
}

void log_change(std::string_view target, std::string_view fn_name, const std::string& message) {
    // Passed as an argument, so braces in the message are not read as format fields.
    log::info(target, fn_name, {}, "{}", message);
}

}  // namespace sentrel::server::endpoints

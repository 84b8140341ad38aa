/*
 * Builds refusals in two shapes: a bare status and body, or a JSON object wrapped around the
 * codec's rendering of the message list, such as {"errors":["a","b"]}.
 */
#include "middleware/refusals.hpp"

#include "sentrel_client/codec/json.hpp"

namespace sentrel::middleware {

http::Response plain_answer(unsigned status, std::string_view text) {
    http::Response answer;
    answer.status = status;
    answer.body = text;
    return answer;
}

http::Response errors_answer(unsigned status, const std::vector<std::string>& messages) {
    return http::Response::json(status, "{\"errors\":" + sentrel_client::codec::write_json(messages) + "}");
}

}  // namespace sentrel::middleware

#pragma once
// What the administration handlers share: their result type, the conversion of store results,
// the shapes of their answers and their change log lines.

#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "database/errors.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "sentrel_client/codec/json.hpp"
#include "sentrel_client/error/auth_error.hpp"

namespace sentrel::server::endpoints {

template <class T>
using Answer = boost::asio::awaitable<std::expected<T, sentrel_client::error::AuthError>>;

// A store result with its error converted the one way store errors reach HTTP.
template <class T>
std::expected<T, sentrel_client::error::AuthError> from_store(std::expected<T, database::AuthDbError> result) {
    if (!result) return std::unexpected(database::to_auth_error(std::move(result.error())));
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*result);
    }
}

template <class T>
http::Response json_answer(unsigned status, const T& record) {
    return http::Response::json(status, sentrel_client::codec::write_json(record));
}

http::Response no_content();

// The text of a path parameter of the matched route.
std::string path_text(const http::Request& request, std::string_view name);

// One INFO line about a change, under the handler's name.
void log_change(std::string_view target, std::string_view fn_name, const std::string& message);

}  // namespace sentrel::server::endpoints

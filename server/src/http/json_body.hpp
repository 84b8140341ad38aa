#pragma once
// Reads a JSON request body into a record with the record codecs.

#include <expected>

#include "http/body.hpp"
#include "sentrel_client/codec/json.hpp"
#include "sentrel_client/error/expected_macros.hpp"

namespace sentrel::http {

template <class T>
std::expected<T, Response> read_json_body(const Request& request) {
    if (auto refused = refuse_json_body(request)) return std::unexpected(std::move(*refused));
    ASSIGN_OR_RETURN(auto record,
                     sentrel_client::codec::read_json<T>(request.body, sentrel_client::codec::RecordForms::objects_only),
                     unreadable_json_body);
    return record;
}

}  // namespace sentrel::http

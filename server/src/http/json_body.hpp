#pragma once
// Reads a JSON request body into a record with the record codecs.

#include <expected>

#include "http/body.hpp"
#include "sentrel_client/codec/json.hpp"

namespace sentrel::http {

template <class T>
std::expected<T, Response> read_json_body(const Request& request) {
    if (auto refused = refuse_json_body(request)) return std::unexpected(std::move(*refused));
    auto record = sentrel_client::codec::read_json<T>(request.body);
    if (!record) return std::unexpected(unreadable_json_body(record.error()));
    return std::move(*record);
}

}  // namespace sentrel::http

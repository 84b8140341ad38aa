#pragma once
// A JSON body that may carry a password: the request's own copy of the text is wiped once read,
// whether or not it could be, so only the record's wiped buffers hold it from then on.

#include <expected>
#include <utility>

#include "crypto/secret_buffer.hpp"
#include "http/json_body.hpp"

namespace sentrel::server::endpoints {

template <class Record>
struct SecretBody {
    Record record;

    static std::expected<SecretBody, http::Response> read(http::Request& request) {
        auto record = http::read_json_body<Record>(request);
        crypto::SecretBuffer::take(request.body);
        if (!record) return std::unexpected(std::move(record.error()));
        return SecretBody{std::move(*record)};
    }
};

}  // namespace sentrel::server::endpoints

#pragma once
// Attaches the Realm named by the query parameter "realm"; a request that names none passes on
// without one, a request that names an unknown realm is refused.

#include <memory>
#include <optional>
#include <string_view>

#include "database/database.hpp"
#include "http/handler.hpp"

namespace sentrel::middleware {

// The raw value of the first "realm=" pair of a query string: no percent-decoding, '+' kept,
// possibly empty; nothing when no pair has exactly the key "realm".
std::optional<std::string_view> realm_id_from_query(std::string_view query);

class ExtractRealm {
public:
    explicit ExtractRealm(std::shared_ptr<database::Database> database) : database_(std::move(database)) {}

    http::Middleware middleware() const;

private:
    std::shared_ptr<database::Database> database_;
};

}  // namespace sentrel::middleware

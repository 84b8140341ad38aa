#pragma once
// Attaches the Realm named by the query parameter "realm"; a request that names none passes on
// without one, a request that names an unknown realm is refused.

#include <optional>
#include <string_view>

#include "database/realm_store.hpp"
#include "http/chain_link.hpp"

namespace sentrel::middleware {

// The raw value of the first "realm=" pair of a query string: no percent-decoding, '+' kept,
// possibly empty; nothing when no pair has exactly the key "realm".
std::optional<std::string_view> realm_id_from_query(std::string_view query);

http::ChainLink extract_realm(database::RealmStore& realm_store);

}  // namespace sentrel::middleware

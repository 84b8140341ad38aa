#pragma once
// Attaches the administration realm "_" to every request of the administration scopes.

#include "database/database.hpp"
#include "http/chain_link.hpp"

namespace sentrel::middleware {

http::ChainLink inject_admin_realm(database::Database& database);

}  // namespace sentrel::middleware

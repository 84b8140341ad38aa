#pragma once
// Attaches the administration realm "_" to every request of the administration scopes.

#include "database/realm_store.hpp"
#include "http/chain_link.hpp"

namespace sentrel::middleware {

http::ChainLink inject_admin_realm(database::RealmStore& realm_store);

}  // namespace sentrel::middleware

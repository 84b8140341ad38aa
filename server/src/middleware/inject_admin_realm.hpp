#pragma once
// Attaches the administration realm "_" to every request of the administration scopes.

#include "database/database.hpp"
#include "http/handler.hpp"

namespace sentrel::middleware {

http::Middleware inject_admin_realm(database::Database& database);

}  // namespace sentrel::middleware

#pragma once
// Identities of administrator records. A session is resolved to the administrator holding its
// scheme and subject, so two records holding one identity would leave the choice to row order:
// each identity may have one holder only.

#include <string>
#include <utility>
#include <vector>

#include "sentrel_client/models/admin.hpp"
#include "sentrel_client/models/auth_scheme.hpp"
#include "server/endpoints/handler_support.hpp"

namespace sentrel {
class Database;
}

namespace sentrel::server::endpoints {

using sentrel_client::models::Admin;
using sentrel_client::models::AuthScheme;

// Each identity of the record with the scheme it answers to, in the text that the lookup by
// scheme takes (digital credentials as their compact JSON object).
std::vector<std::pair<AuthScheme, std::string>> admin_identities(const Admin& admin);

// Conflict when a record other than `admin.id` already holds one of the record's identities.
Answer<void> require_identities_unheld(const Admin& admin, Database& database);

}  // namespace sentrel::server::endpoints

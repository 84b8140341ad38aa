#pragma once
// The identities of an administrator record. A session is resolved to the administrator holding
// its scheme and subject, so each identity may have one holder only.

#include <string>
#include <utility>
#include <vector>

#include "sentrel_client/models/admin.hpp"
#include "sentrel_client/models/auth_scheme.hpp"

namespace sentrel::database {

// Each identity of the record with the scheme it answers to, in the text that the lookup by
// scheme takes (digital credentials as their compact JSON object).
std::vector<std::pair<sentrel_client::models::AuthScheme, std::string>> admin_identities(
    const sentrel_client::models::Admin& admin);

}  // namespace sentrel::database

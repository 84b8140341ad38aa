#pragma once

#include "database/impls/mysql/mysql_access.hpp"
#include "database/records.hpp"

namespace sentrel::mysql_store {

// An approle_roles row: name, role_id, secret_id_ttl_secs, token_ttl_secs, bind_secret_id, token_policies.
Result<AppRole> approle_from_row(const MySqlRow& row);

}  // namespace sentrel::mysql_store

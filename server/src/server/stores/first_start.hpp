#pragma once
// What a maintenance command finds before the first start: a SQLite file that start-up would
// create is not there yet, and then there is nothing to open.

#include <optional>
#include <string>

#include "config/database_params.hpp"

namespace sentrel::server::stores {

// The SQLite file that the first start would create for `params`, when it does not exist yet.
std::optional<std::string> file_created_by_first_start(const config::DatabaseParams& params);

}  // namespace sentrel::server::stores

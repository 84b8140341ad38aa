#pragma once
// The pool settings of a store's database parameters, for the credential and session stores.

#include "config/database_params.hpp"
#include "drivers/core/pool_core.hpp"

namespace sentrel::server::stores {

drivers::PoolSettings pool_settings_of(const config::DatabaseParams& params);

}  // namespace sentrel::server::stores

#pragma once
// The pool settings of a store's database parameters, for the credential and session stores.

#include "config/database_params.hpp"
#include "drivers/core/pool_core.hpp"

namespace sentrel::server::stores {

drivers::PoolSettings pool_settings_of(const config::DatabaseParams& params);

// The time that the store operations of one login share: twice the longer of the two stores'
// operation time-outs, one for each store.
drivers::PoolClock::duration login_budget_of(const config::DatabaseParams& credentials,
                                             const config::DatabaseParams& sessions);

}  // namespace sentrel::server::stores

/*
 * Turns database parameters into pool settings, and two stores' settings into one time budget for
 * a login.
 */
#include "server/stores/pool_settings.hpp"

#include <algorithm>

namespace sentrel::server::stores {

drivers::PoolSettings pool_settings_of(const config::DatabaseParams& params) {
    return drivers::pool_settings(params.max_connections, params.min_connections, params.connect_timeout_secs,
                                  params.idle_timeout_secs, params.operation_timeout_secs);
}

drivers::PoolClock::duration login_budget_of(const config::DatabaseParams& credentials,
                                             const config::DatabaseParams& sessions) {
    // With operation time-outs of 5 and 8 seconds in the settings, the budget is 16 seconds, not
    // 13.
    return 2 * std::max(pool_settings_of(credentials).operation_timeout, pool_settings_of(sessions).operation_timeout);
}

}  // namespace sentrel::server::stores

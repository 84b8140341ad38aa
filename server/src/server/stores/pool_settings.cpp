#include "server/stores/pool_settings.hpp"

namespace sentrel::server::stores {

drivers::PoolSettings pool_settings_of(const config::DatabaseParams& params) {
    return drivers::pool_settings(params.max_connections, params.min_connections, params.connect_timeout_secs,
                                  params.idle_timeout_secs, params.operation_timeout_secs);
}

}  // namespace sentrel::server::stores

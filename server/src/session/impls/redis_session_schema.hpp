#pragma once
// The version of the Redis session store's keys, in the key "sentrel_schema:session", checked at
// start as the SQL stores check theirs (sql/schema_version.hpp) and brought up by the numbered
// steps of redis_session_schema.cpp.

#include <expected>

#include "drivers/redis/connection.hpp"
#include "sentrel_client/error/auth_error.hpp"
#include "drivers/core/store_access.hpp"

namespace sentrel::session {

// Runs on the connection's thread: its commands wait for the server.
std::expected<void, sentrel_client::error::AuthError> open_redis_session_schema(drivers::RedisConnection& redis,
                                                                               drivers::OlderSchema older);

}  // namespace sentrel::session

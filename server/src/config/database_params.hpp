#pragma once

#include <cstdint>
#include <string>

namespace sentrel::config {

enum class DatabaseBackend : std::uint8_t { PostgreSQL, SQLite, MySQL, Redis };

// The database of a store: the credential store or the session store.
struct DatabaseParams {
    DatabaseBackend backend = DatabaseBackend::SQLite;
    std::string connection_url;
    std::uint32_t max_connections = 10;
    std::uint32_t min_connections = 0;
    // Opening a connection.
    std::uint64_t connect_timeout_secs = 30;
    std::uint64_t idle_timeout_secs = 600;
    bool auto_init_schema = true;
    // One store operation: the wait for a pooled connection and the statement or command together.
    std::uint64_t operation_timeout_secs = 10;
};

}  // namespace sentrel::config

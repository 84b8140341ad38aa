#pragma once
// What --backup does with the stores of a configuration: each SQLite database file is copied,
// consistent while the server runs, into the backup directory under the file's own name (0600);
// a store on a database server is named with the tool that backs it up.

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "config/database_params.hpp"

namespace sentrel::server::stores {

struct StoreToBackUp {
    // "credential" or "session".
    std::string_view name;
    config::DatabaseParams params;
};

// Prints one line for each store, on standard output. Fails at the first copy that fails (a
// copy never replaces a file), and, once every SQLite file is copied, when a store is on a
// database server.
std::expected<void, std::string> back_up_stores(std::span<const StoreToBackUp> stores, const std::filesystem::path& dir);

}  // namespace sentrel::server::stores

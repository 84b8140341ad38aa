/*
 * Names the SQLite file still to be created by looking at the parameters and the file system,
 * without opening a database.
 */
#include "server/stores/first_start.hpp"

#include <filesystem>
#include <system_error>

#include "drivers/sqlite/url.hpp"

namespace sentrel::server::stores {

std::optional<std::string> file_created_by_first_start(const config::DatabaseParams& params) {
    if (params.backend != config::DatabaseBackend::SQLite) return std::nullopt;
    auto options = drivers::parse_sqlite_url(params.connection_url);
    if (!options || options->in_memory) return std::nullopt;
    std::error_code error;
    // A path that cannot be examined also gives nullopt, so nullopt is no proof that the file
    // exists.
    if (std::filesystem::exists(options->filename, error) || error) return std::nullopt;
    return std::move(options->filename);
}

}  // namespace sentrel::server::stores

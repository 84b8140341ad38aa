/*
 * Judges a store's recorded version against this server's and logs a finished upgrade;
 * bring_schema_up asks for the verdict before it takes the schema lock and again under it.
 */
#include "sql/schema_version.hpp"

#include <fmt/format.h>

#include "vantor_logger/logger.hpp"

namespace sentrel::sql {

std::expected<bool, std::string> needs_upgrade(std::string_view store, std::int64_t found, std::int64_t ours,
                                               drivers::OlderSchema older) {
    if (found < 0) {
        return std::unexpected(fmt::format("the {} store has schema version {}, which no server writes", store, found));
    }
    if (found > ours) {
        return std::unexpected(
            fmt::format("the {} store has schema version {}, newer than this server's {}", store, found, ours));
    }
    // With `ours` at 3, a store at 3 needs nothing; one at 2 passes under Accept, is an error
    // under Refuse and otherwise gets step 3. Accept lets version 0 pass too.
    if (found == ours || older == drivers::OlderSchema::Accept) return false;
    if (older == drivers::OlderSchema::Refuse) {
        return std::unexpected(fmt::format(
            "the {} store has schema version {}, older than this server's {}; start once with auto_init_schema = true",
            store, found, ours));
    }
    return true;
}

void log_schema_upgraded(std::string_view store, std::int64_t from, std::int64_t to) {
    vantor_logger::info("sentrel::sql::schema_version", "bring_schema_up", {},
                        "Upgraded the {} schema from version {} to {}", store, from, to);
}

}  // namespace sentrel::sql

#pragma once
// A store's schema version: its row in the table `sentrel_schema` (store, version), and the
// numbered steps that bring an older schema to this server's. Step N (from 1) brings version N-1
// to N; a store with no row is version 0, which is a fresh store or one made before the table
// existed, so every step must be harmless on a schema that already has what it adds (IF NOT
// EXISTS, or a done check). That also covers MySQL, which commits each DDL statement at once:
// a step whose version was not yet written when the process stopped runs again.
//
// A step keeps older servers that still run on the store working: it adds tables and nullable
// columns (or columns with a default), and removes or renames nothing they use.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "drivers/core/sql_error.hpp"
#include "sentrel_client/error/expected_macros.hpp"
#include "sql/access.hpp"
#include "sql/schema_lock.hpp"
#include "sql/schema_table.hpp"

namespace sentrel::sql {

// The code of the drivers::SqlError that refuses a store's version; its message is the
// operator's text.
inline constexpr int schema_version_refused = -1;

// Whether a store at `found` needs the steps up to `ours`; a refusal is the operator's text.
std::expected<bool, std::string> needs_upgrade(std::string_view store, std::int64_t found, std::int64_t ours,
                                               drivers::OlderSchema older);
void log_schema_upgraded(std::string_view store, std::int64_t from, std::int64_t to);

namespace schema_version {

using Sql = Access<DriverFailures>;

template <class Connection>
std::expected<std::int64_t, drivers::SqlError> read(Connection& db, const SchemaTable& table, std::string_view store) {
    ASSIGN_OR_RETURN(const std::int64_t tables, Sql::fetch_integer(db, table.exists));
    // COUNT(*) may arrive as a 32-bit integer: zero or less means none.
    if (static_cast<std::int32_t>(tables) <= 0) return 0;
    const auto from_row = [](const Sql::RowOf<Connection>& row) -> std::expected<std::int64_t, drivers::SqlError> {
        std::int64_t version = 0;
        RETURN_IF_ERROR(row.read(Into{0, version}));
        return version;
    };
    ASSIGN_OR_RETURN(const auto version, Sql::fetch_optional(db, table.select, from_row, store));
    return version.value_or(0);
}

template <class Connection>
std::expected<void, drivers::SqlError> run_step(Connection& db, const SchemaStep& step) {
    if (!step.done_check.empty()) {
        ASSIGN_OR_RETURN(const std::int64_t count, Sql::fetch_integer(db, step.done_check));
        if (static_cast<std::int32_t>(count) > 0) return {};
    }
    for (const auto statement : step.statements) {
        if (!statement.empty()) {
            RETURN_IF_ERROR(Sql::execute(db, statement));
        }
    }
    return {};
}

}  // namespace schema_version

// What bring_schema_up did: the versions before and after (equal when nothing ran).
struct SchemaVersions {
    std::int64_t from = 0;
    std::int64_t to = 0;
};

// Brings the schema of `store` on `db` to `steps.size()` as `older` allows, under the schema lock
// when it changes anything; `finish(db)` runs after the steps, when any ran, and an upgrade is
// logged. A refusal is the drivers::SqlError of code schema_version_refused.
template <class Dialect, class Connection, class Finish>
std::expected<SchemaVersions, drivers::SqlError> bring_schema_up(Connection& db, std::string_view store,
                                                                 std::span<const SchemaStep> steps, drivers::OlderSchema older,
                                                                 Finish&& finish) {
    const auto& table = Dialect::schema_table;
    const auto ours = static_cast<std::int64_t>(steps.size());
    const auto judged = [&](std::int64_t found) -> std::expected<bool, drivers::SqlError> {
        auto upgrade = needs_upgrade(store, found, ours, older);
        if (!upgrade) return std::unexpected(drivers::SqlError{schema_version_refused, std::move(upgrade.error())});
        return *upgrade;
    };
    // A look without the lock first: a store at this version is the common case, and a
    // read-only one cannot take the lock.
    ASSIGN_OR_RETURN(const std::int64_t seen, schema_version::read(db, table, store));
    ASSIGN_OR_RETURN(const bool upgrade, judged(seen));
    if (!upgrade) return SchemaVersions{seen, seen};
    auto done = with_schema_lock(
        db,
        [&]() -> std::expected<SchemaVersions, drivers::SqlError> {
            // Another instance may have upgraded it meanwhile.
            ASSIGN_OR_RETURN(const std::int64_t found, schema_version::read(db, table, store));
            ASSIGN_OR_RETURN(const bool still, judged(found));
            if (!still) return SchemaVersions{found, found};
            RETURN_IF_ERROR(schema_version::Sql::execute(db, table.create));
            // The last version is written once `finish` is done too: a process stopped in between
            // leaves the one before, whose start runs the last step and `finish` again.
            for (std::int64_t done = found; done < ours; ++done) {
                RETURN_IF_ERROR(schema_version::run_step(db, steps[static_cast<std::size_t>(done)]));
                if (done + 1 < ours) {
                    RETURN_IF_ERROR(schema_version::Sql::execute(db, table.upsert, store, done + 1));
                }
            }
            RETURN_IF_ERROR(finish(db));
            RETURN_IF_ERROR(schema_version::Sql::execute(db, table.upsert, store, ours));
            return SchemaVersions{found, ours};
        },
        [](drivers::SqlError error) { return error; });
    if (done && done->from != done->to) log_schema_upgraded(store, done->from, done->to);
    return done;
}

}  // namespace sentrel::sql

#pragma once
// The pieces of a store's schema that its dialects spell out: the numbered steps and the
// statements of the version table (sql/schema_version.hpp runs them).

#include <array>
#include <string_view>

#include "drivers/core/store_access.hpp"

namespace sentrel::sql {

struct SchemaStep {
    // Up to four statements, run in order; the unused ones stay empty.
    std::array<std::string_view, 4> statements;
    // A COUNT(*) that is above zero once the step is done; empty when the statements are
    // harmless to run again by themselves.
    std::string_view done_check = {};
};

// The statements of `sentrel_schema` on one backend. The read is every backend's; the upsert that
// of those which take ON CONFLICT (MySQL writes its own).
struct SchemaTable {
    // A COUNT(*) above zero once the table exists.
    std::string_view exists;
    std::string_view create;
    // Parameter: the store's name.
    static constexpr std::string_view select = "SELECT version FROM sentrel_schema WHERE store = ?";
    // Parameters: the store's name, the version.
    std::string_view upsert =
        "INSERT INTO sentrel_schema (store, version) VALUES (?, ?)\n"
        "ON CONFLICT (store) DO UPDATE SET version = excluded.version";
};

}  // namespace sentrel::sql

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

// The statements of `sentrel_schema` on one backend.
struct SchemaTable {
    // A COUNT(*) above zero once the table exists.
    std::string_view exists;
    std::string_view create;
    // Parameter: the store's name.
    std::string_view select;
    // Parameters: the store's name, the version.
    std::string_view upsert;
};

}  // namespace sentrel::sql

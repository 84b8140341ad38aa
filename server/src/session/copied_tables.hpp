#pragma once
// The session store's tables as a copy between stores moves them (SessionStore::export_rows and
// import_rows): the sessions and the account throttle's counts, with the deadlines they were given.
// Redis keeps the same rows in its keys. A column added to a table is added here too, or a copy
// leaves it behind.

#include <array>

#include "base/stored_rows.hpp"

namespace sentrel::session {
namespace copied_columns {

using base::ColumnType;
using base::StoredColumn;

inline constexpr StoredColumn session[] = {
    {"session_id", ColumnType::text},
    {"realm_id", ColumnType::text},
    {"username", ColumnType::text},
    {"auth_scheme", ColumnType::text},
    {"cookie_string", ColumnType::text},
    {"stale_at", ColumnType::integer},
    {"max_stale_age_seconds", ColumnType::integer},
    {"max_age_seconds", ColumnType::integer},
    {"created_at", ColumnType::integer},
};
inline constexpr StoredColumn login_throttle_clients[] = {
    {"realm_id", ColumnType::text},          {"username", ColumnType::text},
    {"scheme", ColumnType::text},            {"client", ColumnType::text},
    {"failures", ColumnType::integer},       {"last_failure_ms", ColumnType::integer},
    {"opened_by", ColumnType::integer},      {"charged_by", ColumnType::integer},
};
inline constexpr StoredColumn login_throttle_accounts[] = {
    {"realm_id", ColumnType::text},    {"username", ColumnType::text},        {"scheme", ColumnType::text},
    {"failures", ColumnType::integer}, {"window_start_ms", ColumnType::integer}, {"opened_by", ColumnType::integer},
};
inline constexpr StoredColumn login_known_clients[] = {
    {"realm_id", ColumnType::text}, {"username", ColumnType::text},          {"scheme", ColumnType::text},
    {"client", ColumnType::text},   {"known_until_ms", ColumnType::integer},
};

}  // namespace copied_columns

inline constexpr std::array<base::StoredTable, 4> copied_session_tables = {{
    {"session", copied_columns::session, 1},
    {"login_throttle_clients", copied_columns::login_throttle_clients, 4},
    {"login_throttle_accounts", copied_columns::login_throttle_accounts, 3},
    {"login_known_clients", copied_columns::login_known_clients, 4},
}};

}  // namespace sentrel::session

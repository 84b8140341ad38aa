/*
 * Describes the credential tables as compile-time data: the arrays in copied_columns pair each
 * column name with the type its value is carried as, and copied_credential_tables joins each array
 * to its table name. One entry of that list is the `table` argument of both export_rows and
 * import_rows, so the reading and the writing store work from the same columns. Nothing here runs
 * or changes; what matters is that the names match the schema and that the list keeps its order.
 */
#pragma once
// The credential store's tables as a copy between stores moves them (Database::export_rows and
// import_rows), parents before the rows that refer to them. A column added to a table is added
// here too, or a copy leaves it behind.

#include <array>

#include "base/stored_rows.hpp"

namespace sentrel::database {
namespace copied_columns {

using base::ColumnType;
using base::StoredColumn;

inline constexpr StoredColumn realm[] = {
    {"id", ColumnType::text},
    {"auth_params", ColumnType::json},
    {"cookie_max_age_seconds", ColumnType::integer},
    {"max_stale_age_seconds", ColumnType::integer},
    {"certificate_max_age_seconds", ColumnType::integer},
};
inline constexpr StoredColumn userpass[] = {
    {"realm", ColumnType::text},          {"username", ColumnType::text}, {"password", ColumnType::bytes},
    {"change_password", ColumnType::boolean}, {"roles", ColumnType::text},    {"extra_claims", ColumnType::text},
};
// The administered realms are not a column here; they travel as rows of admin_realms.
// totp_last_step_start is not named by the statements in mysql/admins.cpp, so a copy made through
// those would lose it, while a copy by rows carries it.
inline constexpr StoredColumn admin[] = {
    {"id", ColumnType::text},
    {"userpass", ColumnType::text},
    {"jwt", ColumnType::text},
    {"fido2", ColumnType::text},
    {"digital_credentials", ColumnType::json},
    {"certificate", ColumnType::text},
    {"totp_enabled", ColumnType::boolean},
    {"totp_secret", ColumnType::text},
    {"totp_auth_url", ColumnType::text},
    {"totp_last_step_start", ColumnType::integer},
};
inline constexpr StoredColumn admin_realms[] = {
    {"admin_id", ColumnType::text},
    {"realm_id", ColumnType::text},
};
inline constexpr StoredColumn approle_roles[] = {
    {"name", ColumnType::text},
    {"role_id", ColumnType::text},
    {"secret_id_ttl_secs", ColumnType::integer},
    {"token_ttl_secs", ColumnType::integer},
    {"bind_secret_id", ColumnType::boolean},
    {"token_policies", ColumnType::text},
};
// num_uses_remaining has to arrive unchanged: consume_secret_id deletes the row at 1, counts down
// above 1 and leaves lower values alone as unlimited.
inline constexpr StoredColumn app_secret_ids[] = {
    {"accessor", ColumnType::text},
    {"secret_id_hash", ColumnType::bytes},
    {"role_name", ColumnType::text},
    {"expiry", ColumnType::integer},
    {"num_uses_remaining", ColumnType::integer},
};
inline constexpr StoredColumn app_tokens[] = {
    {"token_hash", ColumnType::bytes},
    {"entity", ColumnType::text},
    {"policies", ColumnType::text},
    {"expiry", ColumnType::integer},
    {"renewable", ColumnType::boolean},
    {"lease_duration_secs", ColumnType::integer},
    {"created_at", ColumnType::integer},
    {"role_kind", ColumnType::text},
    {"role_name", ColumnType::text},
    {"max_ttl_start", ColumnType::integer},
};
inline constexpr StoredColumn k8s_roles[] = {
    {"name", ColumnType::text},
    {"jwks_url", ColumnType::text},
    {"bound_sa_names", ColumnType::text},
    {"bound_sa_namespaces", ColumnType::text},
    {"token_ttl_secs", ColumnType::integer},
    {"expected_issuer", ColumnType::text},
    {"bound_audiences", ColumnType::text},
};

}  // namespace copied_columns

// admin_realms names both an admin and a realm and so follows both; app_tokens comes last because
// a token may name a role, and is live only while that role is there. A ninth table needs the
// array size raised too.
inline constexpr std::array<base::StoredTable, 8> copied_credential_tables = {{
    {"realm", copied_columns::realm, 1},
    {"userpass", copied_columns::userpass, 2},
    {"admin", copied_columns::admin, 1},
    {"admin_realms", copied_columns::admin_realms, 2},
    {"approle_roles", copied_columns::approle_roles, 1},
    {"app_secret_ids", copied_columns::app_secret_ids, 1},
    {"k8s_roles", copied_columns::k8s_roles, 1},
    {"app_tokens", copied_columns::app_tokens, 1},
}};

}  // namespace sentrel::database

#pragma once
// The statements of the credential schema's steps that two backends wrote letter for letter
// alike; like every step, kept as the step first ran them.

#include <string_view>

namespace sentrel::database::sql_store::schema_step_texts {

inline constexpr std::string_view add_userpass_extra_claims = "ALTER TABLE userpass ADD COLUMN extra_claims TEXT";
inline constexpr std::string_view add_k8s_roles_expected_issuer =
    "ALTER TABLE k8s_roles ADD COLUMN expected_issuer TEXT";
inline constexpr std::string_view create_app_tokens_role_index =
    "CREATE INDEX IF NOT EXISTS app_tokens_role ON app_tokens (role_kind, role_name)";

}  // namespace sentrel::database::sql_store::schema_step_texts

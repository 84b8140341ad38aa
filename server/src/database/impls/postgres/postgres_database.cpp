// The shared SQL store logic, compiled once for PostgreSQL.

#include "database/impls/postgres/postgres_database.hpp"
#include "database/impls/sql/admins.hpp"
#include "database/impls/sql/app_tokens.hpp"
#include "database/impls/sql/copied_rows.hpp"
#include "database/impls/sql/approles.hpp"
#include "database/impls/sql/k8s_roles.hpp"
#include "database/impls/sql/ping.hpp"
#include "database/impls/sql/realms.hpp"
#include "database/impls/sql/schema.hpp"
#include "database/impls/sql/totp.hpp"
#include "database/impls/sql/userpass.hpp"

namespace sentrel::database {

// The one definition behind the header's extern template declaration. The headers above must stay
// included, because only member functions whose definitions are visible here are instantiated.
template class SqlDatabase<PostgresDialect>;

}  // namespace sentrel::database

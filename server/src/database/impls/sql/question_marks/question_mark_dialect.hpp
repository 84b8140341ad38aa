#pragma once
// What the credential store does alike on SQLite and MySQL over `Base`, the backend's shared
// dialect: the statements whose text both take apart from PostgreSQL, and JSON columns kept as
// plain text.

#include <cstddef>

#include "database/impls/sql/json_text.hpp"
#include "database/impls/sql/question_marks/admins_statements.hpp"
#include "database/impls/sql/app_tokens_statements.hpp"
#include "database/impls/sql/question_marks/realms_statements.hpp"
#include "database/impls/sql/question_marks/totp_statements.hpp"
#include "database/impls/sql/question_marks/userpass_statements.hpp"
#include "database/impls/sql/sql_access.hpp"

namespace sentrel::database::sql_store::question_marks {

template <class Base>
struct QuestionMarkDialect : Base {
    using Row = Sql::RowOf<typename Base::Connection>;

    using AdminStatements = question_marks::AdminStatements;
    using AppTokenStatements = sql_store::AppTokenStatements;
    using RealmStatements = question_marks::RealmStatements;
    using TotpStatements = question_marks::TotpStatements;
    using UserPassStatements = question_marks::UserPassStatements;

    static constexpr auto read_auth_params = auth_params_in_text<Row>;
    static constexpr bool digital_credentials_are_documents = false;
    // The update statements take the keys of their row last.
    static constexpr bool update_keys_first = false;
    // Realm reads run one by one.
    static constexpr std::size_t reads_batched_up_to = 0;
};

}  // namespace sentrel::database::sql_store::question_marks

#pragma once
// What every SQL store on MySQL or MariaDB shares: its pool and connection, and how a
// transaction begins.

#include <string_view>

#include "drivers/mysql/pool.hpp"

namespace sentrel::sql::dialects {

struct MySql {
    using Pool = drivers::MySqlPool;
    using Connection = drivers::MySqlConnection;

    static constexpr std::string_view begin_transaction = "START TRANSACTION";
};

}  // namespace sentrel::sql::dialects

#pragma once
// What every SQL store on SQLite shares: its pool and connection, and how a transaction begins.

#include <string_view>

#include "drivers/sqlite/pool.hpp"

namespace sentrel::sql::dialects {

struct Sqlite {
    using Pool = drivers::SqlitePool;
    using Connection = drivers::SqliteConnection;

    // Transactions take the write lock when they begin.
    static constexpr std::string_view begin_transaction = "BEGIN IMMEDIATE";
};

}  // namespace sentrel::sql::dialects

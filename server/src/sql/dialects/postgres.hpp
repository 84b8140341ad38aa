#pragma once
// What every SQL store on PostgreSQL shares: its pool, whose statements that run alone share the
// per-loop pipelines, its connection, and how a transaction begins.

#include <string_view>

#include "drivers/postgres/pool.hpp"

namespace sentrel::sql::dialects {

struct Postgres {
    using Pool = drivers::PostgresPool;
    using Connection = drivers::PostgresConnection;

    static constexpr std::string_view begin_transaction = "BEGIN";
};

}  // namespace sentrel::sql::dialects

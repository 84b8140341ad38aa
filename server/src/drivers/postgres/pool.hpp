#pragma once
// The PostgreSQL connection pool of the credential and session stores, with the pipelines that
// statements run alone share (see PostgresPipelines). Copies share both.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "drivers/core/connection_pool.hpp"
#include "drivers/postgres/connection.hpp"
#include "drivers/postgres/pipelines.hpp"

namespace sentrel::drivers {

class PostgresPool : public Pool<PostgresConnection> {
public:
    // `lanes`: the most connections the statements run alone hold (the pool's size).
    PostgresPool(Pool<PostgresConnection> pool, std::size_t lanes)
        : Pool(pool), pipelines_(std::make_shared<PostgresPipelines>(std::move(pool), lanes)) {}

    // One statement outside any transaction, on a connection it may share with others.
    boost::asio::awaitable<std::expected<PgResult, SqlError>> run_alone(std::string_view sql,
                                                                        const PgParams& params) const {
        return pipelines_->run_alone(sql, params);
    }
    // The same for a statement of the shared statement interface, which then steps through the rows.
    static PgStatement statement_alone(std::string_view sql) { return PgStatement(sql); }
    boost::asio::awaitable<std::expected<void, SqlError>> run_alone(PgStatement& statement) const {
        CO_ASSIGN_OR_RETURN(auto result, co_await pipelines_->run_alone(statement.sql(), statement.params()));
        statement.take_result(std::move(result));
        co_return std::expected<void, SqlError>{};
    }

private:
    std::shared_ptr<PostgresPipelines> pipelines_;
};

// Opens a pool on `url` (see Pool::open); each new connection gets the connect time-out, within
// what is left of the operation's.
boost::asio::awaitable<std::expected<PostgresPool, SqlError>> open_postgres_pool(std::string url,
                                                                                PoolSettings settings);

}  // namespace sentrel::drivers

#pragma once
// Statements that run alone (one statement, outside any transaction) share pooled connections:
// those asked for by the requests of one event loop go out on one connection in pipeline mode,
// each closed by its own sync point, behind the ones still running, and the server answers them
// in order. Each still runs in a transaction of its own, and a failure touches no other. Under
// load one wake-up of a server process then serves several statements, and one read here takes
// in several answers; alone, a statement costs what it costs on a lease of its own.
//
// A loop's connection is a lease of the pool like any other: taken when a statement comes and
// none is held, given back once no answer is due, and given back early when other callers wait
// for a connection, statements asked for meanwhile queueing for the next one. Statements asked
// for outside an event loop, and those turned away because the connection failed its probe, run
// on a lease of their own, where a dead connection is replaced. An event loop here is an
// io_context run by one thread, as the server's workers are; its pipeline takes no lock.

#include <expected>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "drivers/core/connection_pool.hpp"
#include "drivers/postgres/connection.hpp"
#include "runtime/per_loop.hpp"

namespace sentrel::drivers {

class PostgresPipelines {
public:
    // The event loops that use it must outlive it, as they must outlive the pool.
    explicit PostgresPipelines(Pool<PostgresConnection> pool);
    ~PostgresPipelines();
    PostgresPipelines(const PostgresPipelines&) = delete;
    PostgresPipelines& operator=(const PostgresPipelines&) = delete;

    // The result of `sql` with `params`, run alone; both must stay valid until it is done.
    boost::asio::awaitable<std::expected<PgResult, SqlError>> run_alone(std::string_view sql, const PgParams& params);

private:
    class LoopPipeline;

    Pool<PostgresConnection> pool_;
    runtime::PerLoop<LoopPipeline> loops_;
};

}  // namespace sentrel::drivers

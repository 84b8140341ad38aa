#pragma once
// Statements that run alone (one statement, outside any transaction) share pooled connections in
// lanes: each lane lives on one event loop, its home, and sends the statements of the loops it
// serves on one connection in pipeline mode, each closed by its own sync point, behind the ones
// still running, and the server answers them in order. Each still runs in a transaction of its
// own, and a failure touches no other. Under load one wake-up of a server process then serves
// several statements, and one read here takes in several answers; alone, a statement costs what
// it costs on a lease of its own.
//
// There are as many lanes as loops, up to the pool's size; loop i uses lane i mod lanes. A loop
// that is not its lane's home hands its statements over through a locked queue, waking the home
// loop only when the queue was empty, and the home loop sends all of it with one write; answers
// go back grouped, one hand-over per loop per read.
//
// A lane's connection is a lease of the pool like any other: taken when a statement comes and
// none is held, kept while answers are due and for a short linger after, and given back early
// when other callers wait for a connection, statements asked for meanwhile queueing for the next
// one. Statements asked for outside an event loop, and those turned away because the connection
// failed its probe, run on a lease of their own, where a dead connection is replaced. An event
// loop here is an io_context run by one thread, as the server's workers are; a lane takes a lock
// only for its queue of handed-over statements.

#include <cstddef>
#include <expected>
#include <memory>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "drivers/core/connection_pool.hpp"
#include "drivers/postgres/connection.hpp"
#include "runtime/per_loop.hpp"

namespace sentrel::drivers {

class PostgresPipelines {
public:
    // The event loops that use it must outlive it, as they must outlive the pool. `lanes` bounds
    // the connections that its statements hold at once (at least one).
    PostgresPipelines(Pool<PostgresConnection> pool, std::size_t lanes);
    ~PostgresPipelines();
    PostgresPipelines(const PostgresPipelines&) = delete;
    PostgresPipelines& operator=(const PostgresPipelines&) = delete;

    // The result of `sql` with `params`, run alone; both must stay valid until it is done.
    boost::asio::awaitable<std::expected<PgResult, SqlError>> run_alone(std::string_view sql, const PgParams& params);

private:
    class Lane;

    // The lane of `loop`, made when the loop is among the first pool-size loops to ask.
    std::shared_ptr<Lane> lane_of(boost::asio::io_context& loop);

    Pool<PostgresConnection> pool_;
    std::size_t most_lanes_;
    runtime::PerLoop<Lane> loops_;
    // Touched only while loops_ makes a loop's entry, under its lock.
    std::vector<std::shared_ptr<Lane>> lanes_;
    std::size_t loops_seen_ = 0;
};

}  // namespace sentrel::drivers

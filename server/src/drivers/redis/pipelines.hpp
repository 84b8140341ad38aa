#pragma once
// The commands that the requests of one event loop send go out on one connection of that loop,
// each behind those still in flight, and the server answers them in order: under load one read
// takes in many replies and one write sends many commands, and no request waits for a pooled
// connection or for another thread. The commands of one operation still go one after the other.
//
// The loop's connection is opened on the client's threads (connecting blocks) when a command
// comes and none is open, and kept while it works. A link that fails fails the commands in
// flight, since they may have run, except on a connection that had been quiet and answered none
// of them: the server may have closed it meanwhile (restart, idle time-out), so they are sent once
// more on a new one. Once the first command in flight is out of time they all fail as timed out
// and the connection is closed. An event loop here is an io_context run by one thread, as the
// server's workers are; its pipeline takes no lock.

#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "drivers/redis/connection.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/per_loop.hpp"

namespace sentrel::drivers {

class RedisPipelines {
public:
    using Clock = std::chrono::steady_clock;

    // Connections are opened with `options` on `threads`; every command may take `operation_timeout`.
    RedisPipelines(RedisConnectOptions options, Clock::duration operation_timeout,
                   std::shared_ptr<runtime::BlockingPool> threads);
    ~RedisPipelines();
    RedisPipelines(const RedisPipelines&) = delete;
    RedisPipelines& operator=(const RedisPipelines&) = delete;

    // The reply to `command`, sent on `loop`'s connection; the caller runs on `loop`. Fails with
    // the link's error, or as timed out at `end`.
    boost::asio::awaitable<RedisResult> send(boost::asio::io_context& loop, RedisCommand command,
                                              Clock::time_point end);

private:
    class LoopPipeline;

    struct Connector;
    const std::shared_ptr<const Connector> connector_;
    runtime::PerLoop<LoopPipeline> loops_;
};

}  // namespace sentrel::drivers

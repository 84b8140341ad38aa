#include "drivers/redis/client.hpp"

#include <utility>
#include <vector>

#include "runtime/thread_annotations.hpp"
#include "sentrel_client/error/expected_macros.hpp"

namespace sentrel::drivers {

struct RedisClientState {
    RedisClientState(RedisConnectOptions options, std::size_t threads, std::chrono::steady_clock::duration operation_timeout)
        : options(std::move(options)),
          idle_limit(threads * idle_connections_per_thread),
          operation_timeout(operation_timeout),
          pool("redis", threads) {}

    // Work in fibers only takes idle connections (connecting blocks), so the idle ones must cover
    // what the event loops run at once; only the threads open connections, a few at a time.
    static constexpr std::size_t idle_connections_per_thread = 8;

    const RedisConnectOptions options;
    const std::size_t idle_limit;
    const std::chrono::steady_clock::duration operation_timeout;
    runtime::Mutex mutex;
    std::vector<RedisConnection> idle GUARDED_BY(mutex);
    // Last, so the threads stop before the connections they might use go away.
    runtime::BlockingPool pool;
};

std::expected<RedisClient, std::string> RedisClient::create(std::string_view url, std::size_t threads,
                                                            std::chrono::steady_clock::duration operation_timeout,
                                                            std::chrono::seconds connect_timeout) {
    ASSIGN_OR_RETURN(RedisConnectOptions options, parse_redis_url(url));
    options.connect_timeout = connect_timeout;
    return RedisClient(std::make_shared<RedisClientState>(std::move(options), threads, operation_timeout));
}

RedisClient::RedisClient(std::shared_ptr<RedisClientState> state) : state_(std::move(state)) {}

runtime::BlockingPool& RedisClient::threads() const { return state_->pool; }

std::chrono::steady_clock::duration RedisClient::operation_timeout() const { return state_->operation_timeout; }

std::expected<RedisConnection, std::string> RedisClient::connect() const {
    return RedisConnection::open(state_->options);
}

std::expected<RedisClient::Lease, std::string> RedisClient::acquire() const {
    {
        const runtime::MutexLock lock(state_->mutex);
        if (!state_->idle.empty()) {
            RedisConnection connection = std::move(state_->idle.back());
            state_->idle.pop_back();
            connection.resume_from_idle();
            return Lease(state_, std::move(connection));
        }
    }
    if (!runtime::may_block()) return std::unexpected(std::string("no idle Redis connection to use without blocking"));
    ASSIGN_OR_RETURN(RedisConnection connection, connect());
    return Lease(state_, std::move(connection));
}

RedisClient::Lease::Lease(std::shared_ptr<RedisClientState> state, RedisConnection connection)
    : state_(std::move(state)), connection_(std::move(connection)) {}

RedisClient::Lease::~Lease() {
    if (!state_ || !connection_ || connection_->broken()) return;
    const runtime::MutexLock lock(state_->mutex);
    if (state_->idle.size() < state_->idle_limit) state_->idle.push_back(std::move(*connection_));
}

}  // namespace sentrel::drivers

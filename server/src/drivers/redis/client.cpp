/*
 * Routes each Redis command by the caller's executor: a coroutine on an io_context hands it to
 * that loop's pipeline, while another caller has it run on a pool thread over a leased connection.
 * Both paths share one state object, which client copies and leases keep alive; its mutex guards
 * only the idle list. A lease takes an idle connection or opens a new one, and its destructor puts
 * a healthy one back.
 */
#include "drivers/redis/client.hpp"

#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "drivers/redis/pipelines.hpp"
#include "runtime/fiber_work.hpp"
#include "runtime/thread_annotations.hpp"
#include "sentrel_client/error/expected_macros.hpp"

namespace sentrel::drivers {

struct RedisClientState {
    RedisClientState(RedisConnectOptions options, std::size_t threads, std::chrono::steady_clock::duration operation_timeout)
        : options(std::move(options)),
          idle_limit(threads),
          operation_timeout(operation_timeout),
          pool(std::make_shared<runtime::BlockingPool>("redis", threads)),
          pipelines(this->options, operation_timeout, pool) {}

    const RedisConnectOptions options;
    // Only callers on no event loop lease connections, one per thread at most.
    const std::size_t idle_limit;
    const std::chrono::steady_clock::duration operation_timeout;
    runtime::Mutex mutex;
    std::vector<RedisConnection> idle GUARDED_BY(mutex);
    // Must stay declared before pipelines: members are built in declaration order, and the
    // constructor hands this pointer to pipelines.
    const std::shared_ptr<runtime::BlockingPool> pool;
    RedisPipelines pipelines;
};

std::expected<RedisClient, std::string> RedisClient::create(std::string_view url, std::size_t threads,
                                                            std::chrono::steady_clock::duration operation_timeout,
                                                            std::chrono::seconds connect_timeout) {
    ASSIGN_OR_RETURN(RedisConnectOptions options, parse_redis_url(url));
    options.connect_timeout = connect_timeout;
    return RedisClient(std::make_shared<RedisClientState>(std::move(options), threads, operation_timeout));
}

RedisClient::RedisClient(std::shared_ptr<RedisClientState> state) : state_(std::move(state)) {}

std::shared_ptr<runtime::BlockingPool> RedisClient::threads() const { return state_->pool; }

std::chrono::steady_clock::duration RedisClient::operation_timeout() const { return state_->operation_timeout; }

RedisClient::Clock::time_point RedisClient::operation_end() const {
    return runtime::bounded_operation_end(Clock::now() + state_->operation_timeout);
}

boost::asio::awaitable<RedisResult> RedisClient::command(RedisCommand command, Clock::time_point end) const {
    const auto executor = co_await boost::asio::this_coro::executor;
    // target() gives null unless the executor is exactly an io_context executor, so a coroutine on
    // a strand takes the thread path too.
    if (const auto* loop = executor.target<boost::asio::io_context::executor_type>()) {
        co_return co_await state_->pipelines.send(loop->context(), std::move(command), end);
    }
    co_return co_await on_threads([this, &command]() -> RedisResult {
        auto lease = acquire();
        // Nothing was sent in this case, which unconnected tells the caller; a failure of the
        // command below leaves the flag false, as the server may have run it.
        if (!lease) return std::unexpected(RedisFailure{std::move(lease.error()), /*unconnected=*/true});
        ASSIGN_OR_RETURN(auto reply, lease->connection().command(command),
                         [](std::string text) { return RedisFailure{std::move(text)}; });
        return reply;
    }, end);
}

std::expected<RedisConnection, std::string> RedisClient::connect() const {
    return RedisConnection::open(state_->options);
}

std::expected<RedisClient::Lease, std::string> RedisClient::acquire() const {
    {
        const runtime::MutexLock lock(state_->mutex);
        if (!state_->idle.empty()) {
            RedisConnection connection = std::move(state_->idle.back());
            state_->idle.pop_back();
            // Lets the first command reconnect and go out once more if the server closed the
            // connection while it sat idle.
            connection.resume_from_idle();
            return Lease(state_, std::move(connection));
        }
    }
    // The lock is released by now, so a slow connect does not hold up other threads that take or
    // return connections.
    if (!runtime::may_block()) return std::unexpected(std::string("no idle Redis connection to use without blocking"));
    ASSIGN_OR_RETURN(RedisConnection connection, connect());
    return Lease(state_, std::move(connection));
}

RedisClient::Lease::Lease(std::shared_ptr<RedisClientState> state, RedisConnection connection)
    : state_(std::move(state)), connection_(std::move(connection)) {}

RedisClient::Lease::~Lease() {
    // A moved-from lease has a null state_ and returns nothing; this test must come first, because
    // its connection_ is still engaged but holds no context.
    if (!state_ || !connection_ || connection_->broken()) return;
    const runtime::MutexLock lock(state_->mutex);
    // With a limit of 8 and 8 already idle, a ninth connection is not stored and closes with the
    // lease.
    if (state_->idle.size() < state_->idle_limit) state_->idle.push_back(std::move(*connection_));
}

}  // namespace sentrel::drivers

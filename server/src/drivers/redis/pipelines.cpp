#include "drivers/redis/pipelines.hpp"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "runtime/loop_check.hpp"
#include "runtime/loop_event.hpp"
#include "runtime/operation_deadline.hpp"

namespace sentrel::drivers {
namespace {

namespace asio = boost::asio;
using Clock = RedisPipelines::Clock;
using LoopExecutor = asio::io_context::executor_type;

// A command sent, until its reply is in.
struct Pending {
    Pending(RedisCommand command, LoopExecutor executor, Clock::time_point deadline)
        : command(std::move(command)), deadline(deadline), replied(std::move(executor)) {}

    // Ends the caller's wait.
    void finish(RedisResult result) {
        outcome = std::move(result);
        replied.signal();
    }

    RedisCommand command;
    Clock::time_point deadline;
    // Sent once more already, after a quiet connection failed.
    bool resent = false;
    std::optional<RedisResult> outcome;
    runtime::LoopEvent replied;
};

using PendingPtr = std::shared_ptr<Pending>;

}  // namespace

struct RedisPipelines::Connector {
    RedisConnectOptions options;
    Clock::duration operation_timeout;
    std::shared_ptr<runtime::BlockingPool> threads;
};

// Lives on its event loop's thread only, so it needs no lock. While nothing is in flight it keeps
// its connection but neither watches the socket nor holds a timer, so that the loop can run out
// of work and stop.
class RedisPipelines::LoopPipeline : public std::enable_shared_from_this<LoopPipeline> {
public:
    LoopPipeline(std::shared_ptr<const Connector> connector, LoopExecutor executor)
        : connector_(std::move(connector)), executor_(std::move(executor)) {}
    ~LoopPipeline() {
        // The connection owns the socket.
        if (socket_) (void)socket_->release();
    }

    void ask(const PendingPtr& pending) {
        loop_.check();
        if (!connection_) {
            waiting_.push_back(pending);
            if (!connecting_) connect();
            return;
        }
        if (!socket_) {
            if (auto error = watch()) {
                close();
                pending->finish(std::unexpected(RedisFailure{std::move(*error)}));
                return;
            }
        }
        // A connection with nothing in flight may have been closed by the server meanwhile.
        if (in_flight_.empty()) may_resend_ = true;
        if (pending->deadline < deadline_timer_->expiry()) deadline_timer_->expires_at(pending->deadline);
        connection_->append(pending->command);
        in_flight_.push_back(pending);
        // Every command asked for in this turn of the loop goes out in one write.
        if (!writing_) {
            writing_ = true;
            asio::post(executor_, [self = shared_from_this(), generation = generation_] { self->write(generation); });
        }
    }

private:
    void connect() {
        connecting_ = true;
        asio::co_spawn(executor_, take_connection(shared_from_this()), asio::detached);
    }

    static asio::awaitable<void> take_connection(std::shared_ptr<LoopPipeline> self) {
        // Within the time of the command that has waited longest.
        const auto end = std::ranges::min_element(self->waiting_, {}, &Pending::deadline);
        const auto deadline = end == self->waiting_.end() ? Clock::now() + self->connector_->operation_timeout
                                                          : (*end)->deadline;
        const auto& connector = *self->connector_;
        auto opened = co_await connector.threads->run([&connector, deadline] {
            const runtime::OperationDeadline bound(deadline, connector.operation_timeout);
            return RedisConnection::open(connector.options);
        });
        self->loop_.check();
        self->connecting_ = false;
        if (!opened) {
            for (auto& pending : std::exchange(self->waiting_, {})) {
                pending->finish(std::unexpected(RedisFailure{opened.error(), /*unconnected=*/true}));
            }
            co_return;
        }
        self->connection_.emplace(std::move(*opened));
        for (auto& pending : std::exchange(self->waiting_, {})) self->ask(pending);
        // What fails on a new connection fails: the server cannot have closed it meanwhile.
        self->may_resend_ = false;
    }

    // Starts watching the socket and the deadlines of the commands in flight; the error's text
    // when the socket cannot be watched.
    std::optional<std::string> watch() {
        boost::system::error_code error;
        socket_.emplace(executor_);
        socket_->assign(connection_->socket(), error);
        if (error) {
            (void)socket_->release();
            socket_.reset();
            return fmt::format("cannot watch the Redis socket: {}", error.message());
        }
        deadline_timer_.emplace(executor_, Clock::time_point::max());
        const std::uint64_t generation = ++generation_;
        asio::co_spawn(executor_, read_replies(shared_from_this(), generation), asio::detached);
        asio::co_spawn(executor_, watch_deadlines(shared_from_this(), generation), asio::detached);
        return std::nullopt;
    }

    // Stops watching; a new generation ends the waits of the one before.
    void unwatch() {
        ++generation_;
        deadline_timer_.reset();
        if (socket_) (void)socket_->release();
        socket_.reset();
        writing_ = false;
    }

    void write(std::uint64_t generation) {
        loop_.check();
        if (generation != generation_) return;
        const auto written = connection_->write();
        if (!written) {
            fail(written.error());
            return;
        }
        if (*written) {
            writing_ = false;
            return;
        }
        socket_->async_wait(asio::posix::stream_descriptor::wait_write,
                            [self = shared_from_this(), generation](const boost::system::error_code& error) {
                                if (generation != self->generation_) return;
                                if (error) {
                                    self->fail(fmt::format("the wait to write to Redis failed: {}", error.message()));
                                    return;
                                }
                                self->write(generation);
                            });
    }

    // Takes in the replies while any is due.
    static asio::awaitable<void> read_replies(std::shared_ptr<LoopPipeline> self, std::uint64_t generation) {
        for (;;) {
            auto [error] = co_await self->socket_->async_wait(asio::posix::stream_descriptor::wait_read,
                                                              asio::as_tuple(asio::use_awaitable));
            self->loop_.check();
            if (self->generation_ != generation) co_return;
            if (error) {
                self->fail(fmt::format("the wait for the Redis server failed: {}", error.message()));
                co_return;
            }
            // Replies that came before a failure still count.
            const auto read = self->connection_->read();
            if (!self->take_replies()) co_return;
            if (!read) {
                self->fail(read.error());
                co_return;
            }
            if (!self->in_flight_.empty()) continue;
            // Commands asked for in this turn of the loop still find the socket watched.
            co_await asio::post(self->executor_, asio::use_awaitable);
            self->loop_.check();
            if (self->generation_ != generation) co_return;
            if (!self->in_flight_.empty()) continue;
            self->unwatch();
            co_return;
        }
    }

    // Hands every whole reply to its command; false when the connection failed and was closed.
    bool take_replies() {
        for (;;) {
            auto taken = connection_->take_reply();
            if (!taken) {
                fail(taken.error());
                return false;
            }
            if (!*taken) return true;
            if (in_flight_.empty()) {
                fail("the Redis server sent a reply to no command");
                return false;
            }
            may_resend_ = false;
            const PendingPtr head = std::move(in_flight_.front());
            in_flight_.pop_front();
            auto& outcome = **taken;
            head->finish(outcome ? RedisResult(std::move(*outcome)) : std::unexpected(RedisFailure{outcome.error()}));
        }
    }

    // Once the first command in flight is out of time, they all fail as timed out (those behind
    // it may have run), and the connection is closed.
    static asio::awaitable<void> watch_deadlines(std::shared_ptr<LoopPipeline> self, std::uint64_t generation) {
        for (;;) {
            if (self->generation_ != generation) co_return;
            const auto first = std::ranges::min_element(self->in_flight_, {}, &Pending::deadline);
            const auto due = first == self->in_flight_.end() ? Clock::time_point::max() : (*first)->deadline;
            if (due <= Clock::now()) {
                self->fail(fmt::format("the wait for the Redis server {}",
                                       runtime::timed_out_after(self->connector_->operation_timeout)),
                           /*timed_out=*/true);
                co_return;
            }
            self->deadline_timer_->expires_at(due);
            (void)co_await self->deadline_timer_->async_wait(asio::as_tuple(asio::use_awaitable));
            self->loop_.check();
        }
    }

    // Closes the connection. The commands in flight fail with `error`, or, on a connection that
    // had been quiet and answered none of them, go out once more on a new one.
    void fail(const std::string& error, bool timed_out = false) {
        const bool resend = !timed_out && may_resend_;
        auto in_flight = std::exchange(in_flight_, {});
        close();
        for (auto& pending : in_flight) {
            if (resend && !pending->resent) {
                pending->resent = true;
                waiting_.push_back(pending);
            } else {
                pending->finish(std::unexpected(RedisFailure{error}));
            }
        }
        if (!waiting_.empty() && !connecting_) connect();
    }

    void close() {
        unwatch();
        connection_.reset();
        may_resend_ = false;
    }

    const std::shared_ptr<const Connector> connector_;
    LoopExecutor executor_;
    std::optional<RedisConnection> connection_;
    // The connection's socket and the alarm for the deadlines of the commands in flight, while
    // any is; each watch is a generation of its own.
    std::optional<asio::posix::stream_descriptor> socket_;
    std::optional<asio::steady_timer> deadline_timer_;
    std::uint64_t generation_ = 0;
    bool connecting_ = false;
    // A write is due or under way.
    bool writing_ = false;
    // The commands in flight went out on a connection that had been quiet, and none was answered.
    bool may_resend_ = false;
    std::deque<PendingPtr> waiting_;
    std::deque<PendingPtr> in_flight_;
    // Every member above belongs to the one loop whose requests the pipeline serves.
    runtime::LoopChecker loop_{"redis::LoopPipeline"};
};

RedisPipelines::RedisPipelines(RedisConnectOptions options, Clock::duration operation_timeout,
                               std::shared_ptr<runtime::BlockingPool> threads)
    : connector_(std::make_shared<const Connector>(
          Connector{std::move(options), operation_timeout, std::move(threads)})) {}

RedisPipelines::~RedisPipelines() = default;

asio::awaitable<RedisResult> RedisPipelines::send(asio::io_context& loop, RedisCommand command,
                                                   Clock::time_point end) {
    const auto pending = std::make_shared<Pending>(std::move(command), loop.get_executor(), end);
    loops_
        .of(loop,
            [this](asio::io_context& context) {
                return std::make_shared<LoopPipeline>(connector_, context.get_executor());
            })
        ->ask(pending);
    co_await pending->replied.wait();
    co_return std::move(*pending->outcome);
}

}  // namespace sentrel::drivers

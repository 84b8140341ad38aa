#include "drivers/postgres/pipelines.hpp"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include "runtime/loop_check.hpp"
#include "runtime/loop_event.hpp"
#include "runtime/operation_deadline.hpp"
#include "runtime/thread_annotations.hpp"

namespace sentrel::drivers {
namespace {

namespace asio = boost::asio;
using Outcome = std::expected<PgResult, SqlError>;
using LoopExecutor = asio::io_context::executor_type;

// A statement asked for, until its answer is in.
struct Pending {
    Pending(std::string_view sql, const PgParams& params, LoopExecutor executor, PoolClock::time_point deadline)
        : sql(sql), params(&params), deadline(deadline), asker(executor), done(std::move(executor)) {}

    // The first failure among the statement's results stands; otherwise its last result does.
    void take(Outcome outcome_of_result) {
        if (!outcome || outcome->has_value()) outcome = std::move(outcome_of_result);
    }

    std::string_view sql;
    const PgParams* params;
    // The end of the operation, which began when the statement was asked for.
    PoolClock::time_point deadline;
    // Sent with its preparation, whose result comes first.
    bool prepared_with_it = false;
    std::optional<Outcome> outcome;
    // Not run (the connection failed its probe, or libpq took nothing of it): it runs on a lease
    // of its own.
    bool turned_away = false;
    // The loop of the caller, whose wait `done` ends there.
    LoopExecutor asker;
    runtime::LoopEvent done;
};

using PendingPtr = std::shared_ptr<Pending>;

// How long a lane keeps its connection once no answer is due: statements that come meanwhile
// go out at once, without a new lease.
constexpr auto linger = std::chrono::milliseconds(5);

}  // namespace

// Lives on its home loop's thread, but for the queue of statements handed over by other loops.
class PostgresPipelines::Lane : public std::enable_shared_from_this<Lane> {
public:
    Lane(Pool<PostgresConnection> pool, LoopExecutor executor)
        : pool_(std::move(pool)), executor_(std::move(executor)), deadline_timer_(executor_), linger_timer_(executor_) {}
    ~Lane() {
        // libpq owns the socket; a connection left with answers due is closed.
        if (socket_) (void)socket_->release();
        if (connection_) (void)connection_->leave_pipeline();
    }

    // From any loop: on the home loop the statement goes out at once; from another, it queues
    // for the home loop, which is woken when the queue was empty.
    void take(PendingPtr pending) {
        if (is_home(pending->asker)) {
            ask(pending);
            return;
        }
        bool first = false;
        {
            const runtime::MutexLock lock(handed_over_mutex_);
            first = handed_over_.empty();
            handed_over_.push_back(std::move(pending));
        }
        if (first) asio::post(executor_, [self = shared_from_this()] { self->ask_handed_over(); });
    }

private:
    bool is_home(const LoopExecutor& loop) const { return &loop.context() == &executor_.context(); }

    void ask_handed_over() {
        std::vector<PendingPtr> handed_over;
        {
            const runtime::MutexLock lock(handed_over_mutex_);
            handed_over.swap(handed_over_);
        }
        for (const auto& pending : handed_over) ask(pending);
    }

    void ask(const PendingPtr& pending) {
        loop_.check();
        // Callers waiting for a connection get this one as soon as its answers are in; a
        // lingering one goes at once.
        if (connection_ && pool_.has_waiters()) {
            giving_back_ = true;
            linger_timer_.cancel();
        }
        if (connection_ && !giving_back_ && !connection_->link_lost()) {
            // A connection with no answer due has been quiet, if only for a turn of the loop: the
            // probe goes first, as on a lease just taken. One that cannot be sent leaves the link
            // lost, and what follows it is turned away.
            if (!answers_due()) {
                connection_->probe_with_next_command();
                (void)connection_->send_due_probe();
                probe_in_flight_ = true;
                // The lane lingers: its reader waits for the answers again.
                linger_timer_.cancel();
            }
            send(pending);
            flush_soon();
            return;
        }
        waiting_.push_back(pending);
        if (!connection_ && !connecting_) connect();
    }

    void connect() {
        connecting_ = true;
        asio::co_spawn(executor_, take_connection(shared_from_this()), asio::detached);
    }

    static asio::awaitable<void> take_connection(std::shared_ptr<Lane> self) {
        // Within the time of the statement that has waited longest.
        const auto first = std::ranges::min_element(self->waiting_, {}, &Pending::deadline);
        auto lease = co_await self->pool_.acquire_until(first == self->waiting_.end() ? self->pool_.operation_deadline()
                                                                                      : (*first)->deadline);
        self->loop_.check();
        self->connecting_ = false;
        if (!lease) {
            for (auto& pending : std::exchange(self->waiting_, {})) {
                pending->outcome = std::unexpected(lease.error());
                self->settle(pending);
            }
            co_return;
        }
        PostgresConnection* connection = lease->connection_probed_with_next_command();
        std::expected<bool, SqlError> probing = false;
        asio::posix::stream_descriptor socket(self->executor_);
        boost::system::error_code watch_error;
        if (connection && connection->enter_pipeline()) {
            probing = connection->send_due_probe();
            socket.assign(connection->socket(), watch_error);
        }
        if (!connection || connection->link_lost() || !probing || watch_error) {
            // Given back, a connection left unusable is closed; the statements run on leases of
            // their own, where a dead connection is replaced.
            if (socket.is_open()) (void)socket.release();
            if (connection) (void)connection->leave_pipeline();
            for (auto& pending : std::exchange(self->waiting_, {})) self->turn_away(pending);
            co_return;
        }
        self->lease_.emplace(std::move(*lease));
        self->connection_ = connection;
        self->socket_.emplace(std::move(socket));
        self->probe_in_flight_ = *probing;
        self->giving_back_ = false;
        const std::uint64_t generation = ++self->generation_;
        for (auto& pending : std::exchange(self->waiting_, {})) self->send(pending);
        if (!self->answers_due()) {
            self->close();
            co_return;
        }
        self->flush();
        if (self->generation_ == generation) {
            asio::co_spawn(self->executor_, read_answers(self, generation), asio::detached);
            asio::co_spawn(self->executor_, watch_deadlines(self, generation), asio::detached);
        }
    }

    // A server that stalls holds every statement in flight: once the first of them is out of
    // time, they all fail as timed out (those behind it may have run), and the connection is
    // closed.
    static asio::awaitable<void> watch_deadlines(std::shared_ptr<Lane> self, std::uint64_t generation) {
        while (self->generation_ == generation) {
            const auto first = std::ranges::min_element(self->in_flight_, {}, &Pending::deadline);
            const auto due = first == self->in_flight_.end() ? PoolClock::now() + self->pool_.operation_timeout()
                                                             : (*first)->deadline;
            if (due <= PoolClock::now()) {
                self->fail_in_flight(
                    PostgresConnection::timed_out_error(runtime::timed_out_after(self->pool_.operation_timeout())));
                self->close();
                co_return;
            }
            self->deadline_timer_.expires_at(due);
            (void)co_await self->deadline_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
            self->loop_.check();
        }
    }

    void send(const PendingPtr& pending) {
        const auto sent = connection_->send_alone(pending->sql, *pending->params);
        if (!sent) {
            // libpq took nothing of it, so it has not run.
            turn_away(pending);
            return;
        }
        pending->prepared_with_it = *sent;
        in_flight_.push_back(pending);
        // A statement whose time ends before the watch wakes (a login's budget) wakes it earlier.
        if (pending->deadline < deadline_timer_.expiry()) deadline_timer_.cancel();
    }

    // Once the loop's turn is over, so that the statements asked for in it go out in one write.
    void flush_soon() {
        if (std::exchange(flush_due_, true)) return;
        asio::post(executor_, [self = shared_from_this()] {
            self->flush_due_ = false;
            if (self->connection_) self->flush();
        });
    }

    void flush() {
        if (writing_) return;
        const int flushed = connection_->flush();
        if (flushed == 1) {
            writing_ = true;
            asio::co_spawn(executor_, write_out(shared_from_this(), generation_), asio::detached);
        } else if (flushed < 0) {
            fail_in_flight();
            close();
        }
    }

    // Waits until the socket takes the rest of the commands.
    static asio::awaitable<void> write_out(std::shared_ptr<Lane> self, std::uint64_t generation) {
        for (;;) {
            auto [error] = co_await self->socket_->async_wait(asio::posix::stream_descriptor::wait_write,
                                                              asio::as_tuple(asio::use_awaitable));
            self->loop_.check();
            if (self->generation_ != generation) co_return;
            const int flushed = error ? -1 : self->connection_->flush();
            if (flushed == 1) continue;
            self->writing_ = false;
            if (flushed < 0) {
                self->fail_in_flight();
                self->close();
            }
            co_return;
        }
    }

    // Takes in the answers while any is due, and gives the connection back once none has been due
    // for the linger, or at once when other callers wait for a connection.
    static asio::awaitable<void> read_answers(std::shared_ptr<Lane> self, std::uint64_t generation) {
        for (;;) {
            if (!self->answers_due()) {
                if (self->giving_back_ || self->pool_.has_waiters()) {
                    self->close();
                    co_return;
                }
                self->linger_timer_.expires_after(linger);
                (void)co_await self->linger_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
                self->loop_.check();
                if (self->generation_ != generation) co_return;
                if (!self->answers_due()) {
                    self->close();
                    co_return;
                }
            }
            auto [error] = co_await self->socket_->async_wait(asio::posix::stream_descriptor::wait_read,
                                                              asio::as_tuple(asio::use_awaitable));
            self->loop_.check();
            if (self->generation_ != generation) co_return;
            // Answers that came before a failure still count: the server's reason for ending the
            // session among them.
            const bool read = !error && self->connection_->read_input();
            if (!self->take_answers() || !read) {
                self->fail_in_flight();
                self->close();
                co_return;
            }
        }
    }

    bool answers_due() const { return probe_in_flight_ || !in_flight_.empty(); }

    // Hands every complete answer to its statement; false when the link failed or the probe did.
    bool take_answers() {
        // After a failed command libpq reports ends of commands until the sync point arrives.
        bool command_ended = false;
        while (answers_due()) {
            PgResult result;
            const auto answer = connection_->next_answer(result);
            if (answer == PostgresConnection::Answer::command_end && connection_->link_lost()) return false;
            if (answer == PostgresConnection::Answer::command_end && command_ended) return true;
            command_ended = answer == PostgresConnection::Answer::command_end;
            switch (answer) {
                case PostgresConnection::Answer::not_yet:
                    return true;
                case PostgresConnection::Answer::command_end:
                    break;
                case PostgresConnection::Answer::result:
                    if (probe_in_flight_) {
                        probe_answered_ = PostgresConnection::is_probe_answer(result);
                    } else {
                        Pending& head = *in_flight_.front();
                        auto outcome = connection_->pipelined_outcome(std::move(result));
                        // The first result of a statement prepared with it is the preparation's.
                        const bool preparation = std::exchange(head.prepared_with_it, false);
                        if (preparation) connection_->preparation_answered(head.sql, *head.params, outcome.has_value());
                        head.take(std::move(outcome));
                    }
                    break;
                case PostgresConnection::Answer::sync:
                    if (probe_in_flight_) {
                        // A probe that was not answered stays in flight: nothing behind it ran.
                        if (!std::exchange(probe_answered_, false)) return false;
                        probe_in_flight_ = false;
                    } else {
                        const PendingPtr head = std::move(in_flight_.front());
                        in_flight_.pop_front();
                        if (!head->outcome) head->outcome = std::unexpected(SqlError{0, "the statement had no result"});
                        settle(head);
                    }
                    break;
            }
        }
        return true;
    }

    // The link failed, or time ran out (`timed_out`). Statements that never ran run on leases of
    // their own: those behind an unanswered probe, and those behind the statement during which the
    // server ended the session. The others fail as the link did: they may have run.
    void fail_in_flight(std::optional<SqlError> timed_out = std::nullopt) {
        bool none_ran = probe_in_flight_ && !timed_out;
        const SqlError failure = timed_out ? std::move(*timed_out) : connection_->link_error();
        for (auto& pending : std::exchange(in_flight_, {})) {
            if (none_ran) {
                turn_away(pending);
                continue;
            }
            pending->take(std::unexpected(failure));
            none_ran = PostgresConnection::ended_session(pending->outcome->error());
            settle(pending);
        }
        probe_in_flight_ = false;
        probe_answered_ = false;
    }

    // The statement's outcome is in (or it was turned away): its caller is told once this turn of
    // the loop is over, together with the others answered in it, one hand-over per other loop.
    void settle(const PendingPtr& pending) {
        if (answered_.empty()) asio::post(executor_, [self = shared_from_this()] { self->tell_callers(); });
        answered_.push_back(pending);
    }
    void turn_away(const PendingPtr& pending) {
        pending->turned_away = true;
        settle(pending);
    }

    void tell_callers() {
        loop_.check();
        std::vector<std::pair<LoopExecutor, std::vector<PendingPtr>>> elsewhere;
        for (auto& pending : std::exchange(answered_, {})) {
            if (is_home(pending->asker)) {
                pending->done.signal();
                continue;
            }
            auto loop = std::ranges::find_if(elsewhere, [&](const auto& group) {
                return &group.first.context() == &pending->asker.context();
            });
            if (loop == elsewhere.end()) loop = elsewhere.insert(loop, {pending->asker, {}});
            loop->second.push_back(std::move(pending));
        }
        for (auto& [loop, answered] : elsewhere) {
            asio::post(loop, [answered = std::move(answered)] {
                for (const auto& pending : answered) pending->done.signal();
            });
        }
    }

    // Gives the connection back (a broken one is closed) and takes another for the statements
    // that queued meanwhile.
    void close() {
        ++generation_;
        deadline_timer_.cancel();
        linger_timer_.cancel();
        (void)socket_->release();
        socket_.reset();
        // With answers due, leaving fails and the connection is closed.
        (void)connection_->leave_pipeline();
        connection_ = nullptr;
        lease_.reset();
        writing_ = false;
        giving_back_ = false;
        if (!waiting_.empty()) connect();
    }

    Pool<PostgresConnection> pool_;
    LoopExecutor executor_;
    std::optional<Lease<PostgresConnection>> lease_;
    PostgresConnection* connection_ = nullptr;
    // The connection's socket, watched while the lease is held; a new lease starts a new generation,
    // which ends the waits of the one before.
    std::optional<asio::posix::stream_descriptor> socket_;
    std::uint64_t generation_ = 0;
    // Wakes the generation's watch of the deadlines of the statements in flight.
    asio::steady_timer deadline_timer_;
    // Ends the linger of a connection with no answer due.
    asio::steady_timer linger_timer_;
    bool connecting_ = false;
    bool writing_ = false;
    bool flush_due_ = false;
    bool giving_back_ = false;
    // The probe went out first: its answer comes before those of in_flight_.
    bool probe_in_flight_ = false;
    bool probe_answered_ = false;
    std::deque<PendingPtr> waiting_;
    std::deque<PendingPtr> in_flight_;
    // Answered in this turn of the loop, their callers not yet told.
    std::vector<PendingPtr> answered_;
    // Every member above belongs to the home loop.
    runtime::LoopChecker loop_{"postgres::Lane"};

    runtime::Mutex handed_over_mutex_;
    std::vector<PendingPtr> handed_over_ GUARDED_BY(handed_over_mutex_);
};

PostgresPipelines::PostgresPipelines(Pool<PostgresConnection> pool, std::size_t lanes)
    : pool_(std::move(pool)), most_lanes_(std::max<std::size_t>(lanes, 1)) {}

PostgresPipelines::~PostgresPipelines() = default;

std::shared_ptr<PostgresPipelines::Lane> PostgresPipelines::lane_of(asio::io_context& loop) {
    return loops_.of(loop, [this](asio::io_context& context) {
        const std::size_t seat = loops_seen_++;
        if (seat < most_lanes_) {
            return lanes_.emplace_back(std::make_shared<Lane>(pool_, context.get_executor()));
        }
        return lanes_[seat % lanes_.size()];
    });
}

asio::awaitable<std::expected<PgResult, SqlError>> PostgresPipelines::run_alone(std::string_view sql,
                                                                               const PgParams& params) {
    const auto executor = co_await asio::this_coro::executor;
    const auto deadline = pool_.operation_deadline();
    if (const auto* loop = executor.target<LoopExecutor>()) {
        const auto pending = std::make_shared<Pending>(sql, params, *loop, deadline);
        lane_of(loop->context())->take(pending);
        co_await pending->done.wait();
        if (!pending->turned_away) co_return std::move(*pending->outcome);
    }
    // Turned away, within the time that is left.
    CO_ASSIGN_OR_RETURN(auto lease, co_await pool_.acquire_until(deadline));
    co_return co_await std::move(lease).run([&](PostgresConnection& connection) {
        return connection.execute(sql, params);
    });
}

}  // namespace sentrel::drivers

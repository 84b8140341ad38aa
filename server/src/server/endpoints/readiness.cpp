/*
 * Gathers concurrent readiness checks into shared probe rounds over the two stores. A check takes
 * the cached answer, joins the round in progress or starts one, then suspends until its handler is
 * posted with the failing stores' names. The starter sends the probes and arms a deadline; both
 * answers or the timer, whichever comes first, end the round, cache its result and wake the
 * waiters. Round, cache and probe flags share one mutex; the draining flag is atomic.
 */
#include "server/endpoints/readiness.hpp"

#include <array>
#include <exception>
#include <functional>
#include <optional>
#include <utility>

#include <boost/asio/append.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "database/database.hpp"
#include "runtime/thread_annotations.hpp"
#include "session/session_store.hpp"

namespace sentrel::server::endpoints {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using Failing = std::vector<std::string_view>;

// The position is the store's number everywhere below: `answers`, `Round::answered` and
// `probe_out` use 0 for the database and 1 for the sessions. Another store also needs wider arrays
// and wider tests for a complete round.
constexpr std::array<std::string_view, 2> store_names{"credential_store", "session_store"};

}  // namespace

struct Readiness::Impl {
    // One probe round: the stores' answers so far and the checks that wait for it. Touched only
    // with `Impl::mutex` held, which the analysis cannot name from a member of the round.
    struct Round {
        std::array<std::optional<bool>, 2> answered;
        // Move-only because a handler made for use_awaitable cannot be copied. Each waiter is
        // called once, since the call moves its handler away.
        std::vector<std::move_only_function<void(Failing)>> waiters;
        std::shared_ptr<asio::steady_timer> deadline;
        bool done = false;
    };

    Impl(std::shared_ptr<database::Database> database_in, std::shared_ptr<session::SessionStore> sessions_in,
         asio::any_io_executor executor, ReadinessSettings settings_in)
        : database(std::move(database_in)),
          sessions(std::move(sessions_in)),
          settings(settings_in),
          signals(std::move(executor), SIGTERM) {}

    std::shared_ptr<database::Database> database;
    std::shared_ptr<session::SessionStore> sessions;
    const ReadinessSettings settings;
    asio::signal_set signals;
    std::atomic<bool> draining{false};

    runtime::Mutex mutex;
    std::optional<Clock::time_point> answered_at GUARDED_BY(mutex);
    Failing failing GUARDED_BY(mutex);
    std::shared_ptr<Round> round GUARDED_BY(mutex);
    // A store whose probe has not answered yet is not sent another.
    std::array<bool, 2> probe_out GUARDED_BY(mutex){false, false};
};

namespace {

asio::awaitable<bool> answers(Readiness::Impl& impl, std::size_t store) {
    if (store == 0) co_return (co_await impl.database->ping()).has_value();
    co_return (co_await impl.sessions->ping()).has_value();
}

// Ends the round with what it has, unanswered probes counting as failed, and hands the answer to
// its waiters (posted to their executors, never run here).
void end_round(Readiness::Impl& impl, Readiness::Impl::Round& round) REQUIRES(impl.mutex) {
    round.done = true;
    // A cancelled wait completes with an error and does nothing. One that had already expired
    // cannot be cancelled, so its handler also looks at `done`.
    if (round.deadline) round.deadline->cancel();
    Failing failing;
    for (std::size_t store = 0; store < store_names.size(); ++store)
        if (!round.answered[store].value_or(false)) failing.push_back(store_names[store]);
    impl.failing = failing;
    // The reuse period counts from the end of the round. With the defaults, a round begun at 0 ms
    // and ended by its deadline at 2000 ms is reused until 3000 ms.
    impl.answered_at = Clock::now();
    // The caller holds its own shared_ptr to the round, so the waiters can still be called after
    // this reset.
    impl.round.reset();
    for (auto& waiter : round.waiters) waiter(failing);
}

}  // namespace

std::shared_ptr<Readiness> Readiness::create(std::shared_ptr<database::Database> database,
                                             std::shared_ptr<session::SessionStore> sessions,
                                             asio::any_io_executor executor, ReadinessSettings settings) {
    auto impl = std::make_unique<Impl>(std::move(database), std::move(sessions), std::move(executor), settings);
    Impl* watched = impl.get();
    std::shared_ptr<Readiness> readiness(new Readiness(std::move(impl)));
    // A weak pointer, because the signal set belongs to the object: a shared one would keep the
    // object alive through its own pending wait.
    watched->signals.async_wait([weak = std::weak_ptr(readiness)](const boost::system::error_code& error, int) {
        if (auto self = weak.lock(); self && !error) self->begin_draining();
    });
    return readiness;
}

Readiness::Readiness(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Readiness::~Readiness() {
    boost::system::error_code ignored;
    impl_->signals.cancel(ignored);
}

void Readiness::begin_draining() { impl_->draining = true; }

asio::awaitable<ReadinessState> Readiness::check() {
    if (impl_->draining) co_return ReadinessState{.draining = true, .failing = {}};
    const auto executor = co_await asio::this_coro::executor;
    // Built before the await: GCC 12 destroys a capturing temporary of a co_await expression twice.
    const auto join_round = [self = shared_from_this(), executor](auto handler) {
            Impl& impl = *self->impl_;
            const runtime::MutexLock lock(impl.mutex);
            if (!impl.round && impl.answered_at && Clock::now() - *impl.answered_at < impl.settings.reuse) {
                // Posted rather than called, because the mutex is held and the awaiting coroutine
                // must suspend before it is resumed.
                asio::post(asio::append(std::move(handler), impl.failing));
                return;
            }
            const bool starts = !impl.round;
            if (starts) impl.round = std::make_shared<Impl::Round>();
            auto round = impl.round;
            round->waiters.emplace_back([handler = std::move(handler)](Failing answer) mutable {
                asio::post(asio::append(std::move(handler), std::move(answer)));
            });
            if (!starts) return;

            // Every completion below runs on `executor`, so the timer is only touched there.
            round->deadline = std::make_shared<asio::steady_timer>(executor, impl.settings.deadline);
            for (std::size_t store = 0; store < store_names.size(); ++store) {
                // An earlier round's probe is still out: this store is settled as failed at once,
                // and the round waits for the other one alone.
                if (impl.probe_out[store]) {
                    round->answered[store] = false;
                    continue;
                }
                impl.probe_out[store] = true;
                // `answers` only borrows `impl`; the `self` in the completion handler keeps it
                // alive until the probe returns, even when the round ended long before.
                asio::co_spawn(executor, answers(impl, store),
                               [self, round, store](std::exception_ptr failure, bool answered) {
                                   Impl& impl = *self->impl_;
                                   const runtime::MutexLock lock(impl.mutex);
                                   // Cleared before the `done` test: a late answer no longer
                                   // changes its round, but it must allow the next probe, or the
                                   // store would count as failed for good.
                                   impl.probe_out[store] = false;
                                   if (round->done) return;
                                   round->answered[store] = !failure && answered;
                                   if (round->answered[0] && round->answered[1]) end_round(impl, *round);
                               });
            }
            // With both probes still out from earlier rounds nothing was sent, so no completion
            // would end this round before its deadline.
            if (round->answered[0] && round->answered[1]) {
                end_round(impl, *round);
                return;
            }
            round->deadline->async_wait([self, round](const boost::system::error_code& error) {
                if (error) return;
                Impl& impl = *self->impl_;
                const runtime::MutexLock lock(impl.mutex);
                if (!round->done) end_round(impl, *round);
            });
    };
    Failing failing =
        co_await asio::async_initiate<const asio::use_awaitable_t<>, void(Failing)>(join_round, asio::use_awaitable);
    // Read again, since SIGTERM may have come while the check waited.
    co_return ReadinessState{.draining = impl_->draining, .failing = std::move(failing)};
}

}  // namespace sentrel::server::endpoints

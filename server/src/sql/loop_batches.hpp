#pragma once
// Keyed reads asked for by the coroutines of one event loop, run together. While a batch of the
// loop runs, the reads asked for meanwhile queue; the next batch then takes them all, up to
// `max_batch`, and runs them as one statement on one pooled connection. Under load a lease and a
// round trip serve many requests, so a small pool bounds connections without bounding
// throughput, and nobody waits on another thread: each loop's batch takes the connection and
// resumes the loop's own callers. Alone, a read costs what it costs on a lease of its own.
//
// Every read is sent after it was asked for, so it sees every change committed before. A batch
// ends at the earliest deadline of its reads, each of whose operation began when it was asked
// for. Reads asked for outside an event loop run alone. An event loop here is an io_context run
// by one thread, as the server's workers are; its queue takes no lock. The loops that use a set
// of batches must outlive it.

#include <algorithm>
#include <cstddef>
#include <exception>
#include <iterator>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "drivers/core/pool_core.hpp"
#include "drivers/core/sql_error.hpp"
#include "runtime/loop_check.hpp"
#include "runtime/per_loop.hpp"

namespace sentrel::sql {

template <class Key, class Value, class Error>
class LoopBatches {
public:
    using Outcome = std::expected<Value, Error>;
    // Runs the reads of `keys` (in one statement where it can) within `deadline`: one outcome
    // per key, in their order.
    using Run = std::function<boost::asio::awaitable<std::vector<Outcome>>(std::span<const Key> keys,
                                                                          drivers::PoolClock::time_point deadline)>;
    // The outcome of every read of a batch that threw.
    using Failed = Error (*)(drivers::SqlError);

    LoopBatches(Run run, Failed failed, std::size_t max_batch)
        : shared_(std::make_shared<Shared>(std::move(run), failed, max_batch)) {}

    boost::asio::awaitable<Outcome> read(Key key, drivers::PoolClock::time_point deadline) const {
        const auto executor = co_await boost::asio::this_coro::executor;
        const auto* loop = executor.template target<LoopExecutor>();
        if (loop == nullptr) {
            auto outcomes = co_await shared_->run_guarded(std::span<const Key>(&key, 1), deadline);
            co_return std::move(outcomes.front());
        }
        const auto queue = shared_->loops.of(loop->context(), [](boost::asio::io_context& context) {
            return std::make_shared<LoopQueue>(context.get_executor());
        });
        co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(Outcome)>(
            [&](auto handler) {
                queue->loop.check();
                queue->queued.push_back(Queued{std::move(key), deadline,
                                               [handler = std::move(handler)](Outcome outcome) mutable {
                                                   std::move(handler)(std::move(outcome));
                                               }});
                if (queue->running) return;
                queue->running = true;
                boost::asio::co_spawn(*loop, drain(queue, shared_), boost::asio::detached);
            },
            boost::asio::use_awaitable);
    }

private:
    using LoopExecutor = boost::asio::io_context::executor_type;

    struct Queued {
        Key key;
        drivers::PoolClock::time_point deadline;
        std::move_only_function<void(Outcome)> resume;
    };
    // One loop's reads; touched on that loop only.
    struct LoopQueue {
        explicit LoopQueue(LoopExecutor executor) : executor(std::move(executor)) {}
        LoopExecutor executor;
        std::vector<Queued> queued;
        bool running = false;
        runtime::LoopChecker loop{"sql::LoopBatches"};
    };
    // What the loops' batches share; a batch running keeps it.
    struct Shared {
        Shared(Run run, Failed failed, std::size_t max_batch)
            : run(std::move(run)), failed(failed), max_batch(std::max<std::size_t>(max_batch, 1)) {}

        boost::asio::awaitable<std::vector<Outcome>> run_guarded(std::span<const Key> keys,
                                                                 drivers::PoolClock::time_point deadline) const {
            // A throw would otherwise end every caller of the batch without an answer, and leave
            // the loop's queue waiting for a batch that never ends.
            std::string text = "a batch of reads failed";
            try {
                co_return co_await run(keys, deadline);
            } catch (const std::exception& failure) {
                text = failure.what();
            } catch (...) {
            }
            co_return std::vector<Outcome>(keys.size(), std::unexpected(failed(drivers::SqlError{0, text})));
        }

        const Run run;
        const Failed failed;
        const std::size_t max_batch;
        runtime::PerLoop<LoopQueue> loops;
    };

    // Runs batch after batch of the loop's queue until it is empty.
    static boost::asio::awaitable<void> drain(std::shared_ptr<LoopQueue> queue, std::shared_ptr<Shared> shared) {
        queue->loop.check();
        while (!queue->queued.empty()) {
            const std::size_t taken = std::min(queue->queued.size(), shared->max_batch);
            std::vector<Queued> batch(std::make_move_iterator(queue->queued.begin()),
                                      std::make_move_iterator(queue->queued.begin() + static_cast<std::ptrdiff_t>(taken)));
            queue->queued.erase(queue->queued.begin(), queue->queued.begin() + static_cast<std::ptrdiff_t>(taken));
            std::vector<Key> keys;
            keys.reserve(batch.size());
            auto deadline = batch.front().deadline;
            for (auto& read : batch) {
                keys.push_back(std::move(read.key));
                deadline = std::min(deadline, read.deadline);
            }
            auto outcomes = co_await shared->run_guarded(keys, deadline);
            // The batch resumes where it was spawned, on the queue's loop.
            queue->loop.check();
            for (std::size_t i = 0; i < batch.size(); ++i) {
                boost::asio::post(queue->executor, [resume = std::move(batch[i].resume),
                                                    outcome = std::move(outcomes[i])]() mutable {
                    resume(std::move(outcome));
                });
            }
        }
        queue->running = false;
    }

    std::shared_ptr<Shared> shared_;
};

}  // namespace sentrel::sql

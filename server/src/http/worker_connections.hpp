#pragma once
// The connections open on a worker, as the closing of connections for descriptors sees them.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>

#include "runtime/loop_check.hpp"

namespace sentrel::http {

// What an open connection holds, as the closing of connections for descriptors sees it.
enum class ConnectionHold : std::uint8_t {
    // A request read after its head, handled or answered: never closed to free a descriptor.
    request,
    // Not a whole request head yet (nothing sent since the accept, or a head under way): closed
    // first, since a client that has sent no request loses nothing.
    partial_head,
    // Nothing between requests (HTTP/1.1 keep-alive, HTTP/2 with no stream): closed next.
    nothing,
};

// An open connection as its worker sees it.
struct TrackedConnection {
    // Closes when idle, or after the current request.
    std::function<void()> drain;
    // Closes at once; called only while `hold` is not `request`.
    std::function<void()> close_now;
    ConnectionHold hold = ConnectionHold::request;
    // Since when the connection holds what it holds (for a first head: since the accept).
    std::chrono::steady_clock::time_point since;
};

// Per worker, touched only on that worker's thread (which `loop` checks) but for the counts of
// connections that may be closed for descriptors.
struct WorkerConnections {
    std::list<TrackedConnection> open;
    std::atomic<std::size_t> partial_head_count{0};
    std::atomic<std::size_t> idle_count{0};
    runtime::LoopChecker loop{"http::WorkerConnections"};

    std::atomic<std::size_t>& count_of(ConnectionHold hold) {
        return hold == ConnectionHold::partial_head ? partial_head_count : idle_count;
    }
};

// Closes the worker's connections that hold `hold` since `held_before` or earlier, the longest
// held first, while the quota (shared by the workers) lasts, to free descriptors; the number closed.
std::size_t close_longest_held(WorkerConnections& worker, ConnectionHold hold, std::atomic<std::size_t>& quota,
                               std::chrono::steady_clock::time_point held_before);

// Tracks a connection with its worker for the life of the scope.
class ConnectionRegistration {
public:
    ConnectionRegistration(WorkerConnections& worker, std::function<void()> drain, std::function<void()> close_now,
                           ConnectionHold held = ConnectionHold::request,
                           std::chrono::steady_clock::time_point since = {})
        : worker_(worker) {
        worker.loop.check();
        entry_ = worker.open.insert(worker.open.end(), {std::move(drain), std::move(close_now), ConnectionHold::request, {}});
        hold(held, since);
    }
    ~ConnectionRegistration() {
        hold(ConnectionHold::request, {});
        worker_.open.erase(entry_);
    }
    ConnectionRegistration(const ConnectionRegistration&) = delete;
    ConnectionRegistration& operator=(const ConnectionRegistration&) = delete;

    // The connection holds `now_held` since `since`; a connection that goes on holding the same
    // keeps its first moment.
    void hold(ConnectionHold now_held, std::chrono::steady_clock::time_point since) {
        worker_.loop.check();
        TrackedConnection& entry = *entry_;
        if (now_held == entry.hold) return;
        if (entry.hold != ConnectionHold::request) --worker_.count_of(entry.hold);
        if (now_held != ConnectionHold::request) ++worker_.count_of(now_held);
        entry.hold = now_held;
        entry.since = since;
    }
    void hold(ConnectionHold now_held) { hold(now_held, std::chrono::steady_clock::now()); }

private:
    WorkerConnections& worker_;
    std::list<TrackedConnection>::iterator entry_;
};

}  // namespace sentrel::http

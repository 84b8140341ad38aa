/*
 * Frees descriptors by closing those of a worker's connections that have held a given state long
 * enough, oldest first, within a quota that workers draw down together.
 */
#include "http/worker_connections.hpp"

#include <algorithm>
#include <vector>

namespace sentrel::http {

std::size_t close_longest_held(WorkerConnections& worker, ConnectionHold hold, std::atomic<std::size_t>& quota,
                               std::chrono::steady_clock::time_point held_before) {
    worker.loop.check();
    std::vector<TrackedConnection*> held;
    for (auto& connection : worker.open)
        if (connection.hold == hold && connection.since <= held_before) held.push_back(&connection);
    std::ranges::sort(held, {}, &TrackedConnection::since);
    std::size_t closed = 0;
    for (TrackedConnection* connection : held) {
        // A failed exchange reloads `left`, so the quota never drops below zero: with 2 left and
        // three matches, two close.
        for (std::size_t left = quota.load(); left > 0;)
            if (quota.compare_exchange_weak(left, left - 1)) {
                connection->close_now();
                ++closed;
                break;
            }
        if (quota.load() == 0) break;
    }
    return closed;
}

}  // namespace sentrel::http

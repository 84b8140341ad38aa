#pragma once
// The connections each peer address holds open, so that one peer cannot take every descriptor
// of the process: a connection past the bound is closed as soon as it is accepted. Each episode
// of refusals is logged once when it starts and once when the peer is under the bound again.

#include <cstdint>
#include <string>
#include <unordered_map>

#include "runtime/thread_annotations.hpp"

namespace sentrel::http {

class PeerConnections {
public:
    // `limit` 0: no bound.
    explicit PeerConnections(std::uint32_t limit) : limit_(limit) {}
    PeerConnections(const PeerConnections&) = delete;
    PeerConnections& operator=(const PeerConnections&) = delete;

    // Counts a new connection of `peer`; false, counting nothing, when the peer is at the bound.
    bool admit(const std::string& peer);
    // A connection that `admit` counted has ended.
    void release(const std::string& peer);

private:
    struct Peer {
        std::uint32_t open = 0;
        // Connections closed at accept in the current episode.
        std::uint64_t refused = 0;
    };

    const std::uint32_t limit_;
    runtime::Mutex mutex_;
    std::unordered_map<std::string, Peer> peers_ GUARDED_BY(mutex_);
};

}  // namespace sentrel::http

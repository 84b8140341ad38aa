/*
 * Counts open connections per peer address under one mutex: each admit that returns true needs one
 * matching release, a refused connection none.
 */
#include "http/peer_connections.hpp"

#include "vantor_logger/logger.hpp"

namespace sentrel::http {

namespace log = vantor_logger;

namespace {
constexpr std::string_view PEER_LOG_TARGET = "sentrel::http::server";
}

bool PeerConnections::admit(const std::string& peer) {
    if (limit_ == 0) return true;
    const runtime::MutexLock lock(mutex_);
    // A new entry starts at zero, below any nonzero limit, so it is counted at once and never
    // stays empty.
    Peer& counts = peers_[peer];
    if (counts.open < limit_) {
        ++counts.open;
        return true;
    }
    // With a limit of 2, the third connection logs and the fourth only raises the count.
    if (counts.refused++ == 0)
        log::warn(PEER_LOG_TARGET, "accept_loop", {},
                  "{} holds {} connections (max_connections_per_peer); closing its new connections", peer, limit_);
    return false;
}

void PeerConnections::release(const std::string& peer) {
    if (limit_ == 0) return;
    const runtime::MutexLock lock(mutex_);
    const auto found = peers_.find(peer);
    if (found == peers_.end()) return;
    Peer& counts = found->second;
    --counts.open;
    if (counts.refused > 0) {
        log::warn(PEER_LOG_TARGET, "accept_loop", {},
                  "{} is under max_connections_per_peer again; {} of its connections were closed at accept", peer,
                  counts.refused);
        counts.refused = 0;
    }
    // Comes last because counts refers into the erased entry.
    if (counts.open == 0) peers_.erase(found);
}

}  // namespace sentrel::http

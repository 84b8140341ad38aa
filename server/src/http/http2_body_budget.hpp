#pragma once
// How many received HTTP/2 request body bytes one connection, and all of them together, may
// hold before the server stops reopening the peers' flow-control windows. Bytes past the
// budget stay buffered but unacknowledged, so a peer can add at most one window more.

#include <atomic>
#include <cstddef>

namespace sentrel::http {

class Http2BodyBudget {
public:
    Http2BodyBudget(std::size_t connection_limit, std::atomic<std::size_t>& process_total, std::size_t process_limit)
        : connection_limit_(connection_limit), process_total_(process_total), process_limit_(process_limit) {}
    ~Http2BodyBudget() { process_total_ -= held_; }
    Http2BodyBudget(const Http2BodyBudget&) = delete;
    Http2BodyBudget& operator=(const Http2BodyBudget&) = delete;

    // Counts bytes now buffered.
    void take(std::size_t bytes) {
        held_ += bytes;
        process_total_ += bytes;
    }
    // Counts buffered bytes that were freed.
    void give_back(std::size_t bytes) {
        held_ -= bytes;
        process_total_ -= bytes;
    }
    // Whether the buffered bytes leave room to let the peers send more.
    bool has_room() const { return held_ <= connection_limit_ && process_total_ <= process_limit_; }

private:
    std::size_t connection_limit_;
    std::atomic<std::size_t>& process_total_;
    std::size_t process_limit_;
    std::size_t held_ = 0;
};

}  // namespace sentrel::http

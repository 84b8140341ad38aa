#pragma once
// The bytes of answers that connections have queued and not yet written, for the process. Only
// what a connection owns counts: a shared file is held once, by the file cache, however many
// answers send it. A connection over its own bound or over the process's reads no further
// request until its queue drains (see http/limits.hpp for the bounds).

#include <atomic>
#include <cstddef>

#include <boost/asio/awaitable.hpp>

namespace sentrel::http {

class SendBudget {
public:
    explicit SendBudget(std::size_t limit) : limit_(limit) {}
    SendBudget(const SendBudget&) = delete;
    SendBudget& operator=(const SendBudget&) = delete;

    // The bytes one connection has queued, for the life of the charge.
    class Charge {
    public:
        explicit Charge(SendBudget& budget) : budget_(budget) {}
        ~Charge() {
            if (counted_ > 0) budget_.total_ -= counted_;
        }
        Charge(const Charge&) = delete;
        Charge& operator=(const Charge&) = delete;

        void add(std::size_t bytes) { set(bytes_ + bytes); }
        void remove(std::size_t bytes) { set(bytes_ - bytes); }
        // Whether the connection may read another request.
        bool has_room(std::size_t connection_limit) const { return bytes_ <= connection_limit && !budget_.over(); }

    private:
        // A queue of small answers, the most frequent kind, is kept out of the process's count,
        // which the workers would otherwise contend for on every answer.
        static constexpr std::size_t counted_from = 4 * 1024;

        void set(std::size_t bytes) {
            bytes_ = bytes;
            const std::size_t counted = bytes >= counted_from ? bytes : 0;
            if (counted > counted_) budget_.total_ += counted - counted_;
            if (counted < counted_) budget_.total_ -= counted_ - counted;
            counted_ = counted;
        }

        SendBudget& budget_;
        std::size_t bytes_ = 0;
        // The part of `bytes_` in the process's count.
        std::size_t counted_ = 0;
    };

    bool over() const { return total_.load(std::memory_order_relaxed) > limit_; }

    // Completes once the process is within its bound again; other connections' writes drain it,
    // so the wait looks again every few milliseconds rather than keeping a list of waiters for
    // a state this rare.
    boost::asio::awaitable<void> wait_for_room() const;

private:
    const std::size_t limit_;
    std::atomic<std::size_t> total_{0};
};

}  // namespace sentrel::http

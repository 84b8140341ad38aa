#pragma once
// The memory that request bodies being received may hold, for all connections of the process
// and both HTTP versions together. A body is charged for the memory it holds as its bytes
// arrive; nothing is set aside for bytes a client only announced. A connection whose body finds
// the budget spent reads no more of it until room comes back; one that waited too long asks for
// the body that has held the most for the longest to be failed, so that stalled uploads cannot
// starve every other uploader.

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <vector>

#include "http/response.hpp"
#include "runtime/thread_annotations.hpp"

namespace sentrel::http {

class BodyBudget {
    struct Holder {
        std::size_t bytes = 0;
        std::chrono::steady_clock::time_point since;
        // Posts the failure of the body to its connection's thread.
        std::function<void()> evict;
        // Received in full, or already failed: no longer one to fail.
        bool settled = false;
        // The bytes it held when it was picked to be failed, until it gives them back.
        std::size_t evicted_bytes = 0;
    };

public:
    explicit BodyBudget(std::size_t limit) : limit_(limit) {}
    BodyBudget(const BodyBudget&) = delete;
    BodyBudget& operator=(const BodyBudget&) = delete;

    // The memory of one request body; used on its connection's thread only.
    class Share {
    public:
        // `evict` may run on any thread and must only post the failure to the connection's.
        Share(BodyBudget& budget, std::function<void()> evict);
        ~Share();
        Share(const Share&) = delete;
        Share& operator=(const Share&) = delete;

        // Sets the memory the body holds now; true while the budget has room.
        bool hold(std::size_t bytes);
        // The body is complete: it stays charged but is never picked to be failed.
        void settle();

    private:
        friend class BodyBudget;
        BodyBudget& budget_;
        std::list<Holder>::iterator holder_;
    };

    // Calls `wake` (on any thread) each time memory is given back and the budget has room,
    // for the life of the subscription. `wake` must only post.
    class Subscription {
    public:
        Subscription(BodyBudget& budget, std::function<void()> wake);
        ~Subscription();
        Subscription(const Subscription&) = delete;
        Subscription& operator=(const Subscription&) = delete;

    private:
        BodyBudget& budget_;
        std::list<std::function<void()>>::iterator waker_;
    };

    bool has_room() const;
    // Fails the unsettled body that has held the most for the longest (its bytes times the
    // time since its first byte), unless that is `waiting` itself; false then. True without
    // failing one when bodies failed before will free enough, so that many waiting bodies do
    // not fail every holder at once.
    bool evict_for(const Share& waiting);

private:
    void forget_eviction(Holder& holder) REQUIRES(mutex_);
    // After memory was given back: the wakers to call once the mutex is released, none while
    // the budget is still spent.
    std::vector<std::function<void()>> wakers_to_call() const REQUIRES(mutex_);

    const std::size_t limit_;
    mutable runtime::Mutex mutex_;
    std::size_t total_ GUARDED_BY(mutex_) = 0;
    // Held by bodies that were picked to be failed and have not given their bytes back yet.
    std::size_t evicted_total_ GUARDED_BY(mutex_) = 0;
    // A holder's fields are touched with the mutex held too; the list's nodes stay put, so a
    // share keeps its iterator.
    std::list<Holder> holders_ GUARDED_BY(mutex_);
    std::list<std::function<void()>> wakers_ GUARDED_BY(mutex_);
};

// The answer to a request whose body found no room in time.
Response no_room_for_body(std::chrono::seconds retry_after);

}  // namespace sentrel::http

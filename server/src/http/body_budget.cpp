/*
 * Counts the memory of request bodies against one limit and signals when reading may go on. Shares
 * charge and give back bytes, subscriptions supply the wakers, and one mutex guards the totals and
 * both lists. Callbacks are picked under that mutex but run after its release, so none of their
 * work is done while it is held.
 */
#include "http/body_budget.hpp"

#include <algorithm>

namespace sentrel::http {

namespace {

void call_each(const std::vector<std::function<void()>>& wakers) {
    for (const auto& wake : wakers) wake();
}

}  // namespace

BodyBudget::Share::Share(BodyBudget& budget, std::function<void()> evict) : budget_(budget) {
    const runtime::MutexLock lock(budget.mutex_);
    holder_ = budget.holders_.insert(budget.holders_.end(),
                                     Holder{0, std::chrono::steady_clock::now(), std::move(evict), false});
}

BodyBudget::Share::~Share() {
    std::vector<std::function<void()>> wakers;
    {
        const runtime::MutexLock lock(budget_.mutex_);
        // Copied out because the erase below ends the holder, and the count still decides whether
        // anyone is woken.
        const std::size_t bytes = holder_->bytes;
        budget_.total_ -= bytes;
        budget_.forget_eviction(*holder_);
        budget_.holders_.erase(holder_);
        if (bytes > 0) wakers = budget_.wakers_to_call();
    }
    call_each(wakers);
}

bool BodyBudget::Share::hold(std::size_t bytes) {
    std::vector<std::function<void()>> wakers;
    bool room = false;
    {
        const runtime::MutexLock lock(budget_.mutex_);
        const std::size_t before = holder_->bytes;
        // The new size replaces the old charge and stands even when there is no room: with a limit
        // of 100 and a total of 90, going from 10 to 30 makes 110 and returns false.
        budget_.total_ = budget_.total_ - before + bytes;
        holder_->bytes = bytes;
        if (bytes == 0) budget_.forget_eviction(*holder_);
        room = budget_.total_ <= budget_.limit_;
        if (bytes < before) wakers = budget_.wakers_to_call();
    }
    call_each(wakers);
    return room;
}

void BodyBudget::Share::settle() {
    const runtime::MutexLock lock(budget_.mutex_);
    holder_->settled = true;
}

BodyBudget::Subscription::Subscription(BodyBudget& budget, std::function<void()> wake) : budget_(budget) {
    const runtime::MutexLock lock(budget.mutex_);
    waker_ = budget.wakers_.insert(budget.wakers_.end(), std::move(wake));
}

BodyBudget::Subscription::~Subscription() {
    const runtime::MutexLock lock(budget_.mutex_);
    budget_.wakers_.erase(waker_);
}

bool BodyBudget::has_room() const {
    const runtime::MutexLock lock(mutex_);
    return total_ <= limit_;
}

bool BodyBudget::evict_for(const Share& waiting) {
    std::function<void()> evict;
    {
        const runtime::MutexLock lock(mutex_);
        // Bytes of bodies already picked count as good as free: with a limit of 100, a total of
        // 150 and 60 evicted, 90 remain and no further body is failed.
        if (total_ - evicted_total_ <= limit_) return true;
        const auto now = std::chrono::steady_clock::now();
        // 1,000 bytes held for 10 seconds weigh 10,000 and outweigh 3,000 bytes held for 2
        // seconds, at 6,000.
        const auto weight = [&](const Holder& holder) {
            return static_cast<double>(holder.bytes) * std::chrono::duration<double>(now - holder.since).count();
        };
        auto victim = holders_.end();
        for (auto holder = holders_.begin(); holder != holders_.end(); ++holder)
            if (!holder->settled && (victim == holders_.end() || weight(*holder) > weight(*victim))) victim = holder;
        if (victim == holders_.end() || victim == waiting.holder_) return false;
        // Marked under the mutex, so that a concurrent call cannot pick the same body again.
        victim->settled = true;
        victim->evicted_bytes = victim->bytes;
        evicted_total_ += victim->bytes;
        evict = victim->evict;
    }
    evict();
    return true;
}

// Zeroing the count makes a repeated call harmless, as when a share drops to 0 bytes and is then
// destroyed.
void BodyBudget::forget_eviction(Holder& holder) {
    evicted_total_ -= holder.evicted_bytes;
    holder.evicted_bytes = 0;
}

std::vector<std::function<void()>> BodyBudget::wakers_to_call() const {
    if (total_ > limit_) return {};
    return {wakers_.begin(), wakers_.end()};
}

Response no_room_for_body(std::chrono::seconds retry_after) {
    Response response = Response::text(
        503, "Service Unavailable: the memory for request bodies is taken by other uploads; retry later");
    // At least 1, so that a wait of zero does not invite an immediate retry.
    response.headers.set("Retry-After", std::to_string(std::max<long long>(1, retry_after.count())));
    return response;
}

}  // namespace sentrel::http

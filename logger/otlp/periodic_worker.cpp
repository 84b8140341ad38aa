/*
 * Runs the work on one thread that sleeps until the interval passes, a request raises requested_
 * above completed_, or stop is called. lock_ guards both counters and stopping_, and is released
 * while the work runs. The work must not call run_and_wait or stop, which would wait for its own
 * thread.
 */
#include "periodic_worker.hpp"

namespace vantor_logger::otlp {

PeriodicWorker::PeriodicWorker(std::chrono::milliseconds interval, std::function<void()> work)
    : interval_(interval), work_(std::move(work)), thread_([this] { run(); }) {}

PeriodicWorker::~PeriodicWorker() { stop(); }

void PeriodicWorker::wake() {
    {
        const std::lock_guard guard(lock_);
        ++requested_;
    }
    wake_.notify_one();
}

void PeriodicWorker::run_and_wait() {
    std::unique_lock guard(lock_);
    if (stopping_) return;
    const std::uint64_t ticket = ++requested_;
    wake_.notify_one();
    done_.wait(guard, [&] { return completed_ >= ticket || stopping_; });
}

bool PeriodicWorker::stop() {
    {
        const std::lock_guard guard(lock_);
        if (stopping_) return false;
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
    return true;
}

void PeriodicWorker::run() {
    std::unique_lock guard(lock_);
    for (;;) {
        wake_.wait_for(guard, interval_, [this] { return stopping_ || requested_ > completed_; });
        // Noted before the work starts: a request made during it, say number 4 while 3 is served,
        // stays above completed_ and gets its own round unless this is the last.
        const std::uint64_t serving = requested_;
        const bool last = stopping_;
        guard.unlock();
        work_();
        guard.lock();
        completed_ = serving;
        done_.notify_all();
        if (last) return;
    }
}

}  // namespace vantor_logger::otlp

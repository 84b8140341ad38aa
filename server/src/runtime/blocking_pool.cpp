#include "runtime/blocking_pool.hpp"

#include <algorithm>
#include <system_error>

#include <pthread.h>

namespace sentrel::runtime {

BlockingPool::BlockingPool(std::string_view name, std::size_t max_threads)
    : thread_name_(name.substr(0, 15)), max_threads_(std::max<std::size_t>(max_threads, 1)) {}

BlockingPool::~BlockingPool() {
    {
        std::lock_guard lock(queue_->mutex);
        queue_->stopping = true;
    }
    queue_->wake.notify_all();
    // No thread starts once stopping is set, so the list no longer changes.
    for (auto& thread : threads_) {
        // A thread cannot join itself; it ends on its own once the queue is empty.
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();
        } else {
            thread.join();
        }
    }
}

std::size_t BlockingPool::started_threads() const {
    std::lock_guard lock(queue_->mutex);
    return threads_.size();
}

void BlockingPool::post(std::move_only_function<void() noexcept> job) {
    {
        std::lock_guard lock(queue_->mutex);
        queue_->jobs.push_back(std::move(job));
        // Jobs beyond the threads waiting for work need a thread of their own.
        if (!queue_->stopping && queue_->jobs.size() > queue_->waiting_threads && threads_.size() < max_threads_) {
            try {
                start_thread();
            } catch (const std::system_error&) {
                // With threads running the job waits its turn; without any it would never run.
                if (threads_.empty()) {
                    queue_->jobs.pop_back();
                    throw;
                }
            }
        }
    }
    queue_->wake.notify_one();
}

void BlockingPool::start_thread() {
    threads_.emplace_back([queue = queue_] { work(queue); });
    pthread_setname_np(threads_.back().native_handle(), thread_name_.c_str());
}

void BlockingPool::work(const std::shared_ptr<Queue>& queue) {
    for (;;) {
        std::move_only_function<void() noexcept> job;
        {
            std::unique_lock lock(queue->mutex);
            ++queue->waiting_threads;
            queue->wake.wait(lock, [&] { return queue->stopping || !queue->jobs.empty(); });
            --queue->waiting_threads;
            if (queue->jobs.empty()) return;
            job = std::move(queue->jobs.front());
            queue->jobs.pop_front();
        }
        job();
    }
}

BlockingPool& cpu_pool() {
    static BlockingPool pool("sentrel-cpu", std::max(1u, std::thread::hardware_concurrency()));
    return pool;
}

}  // namespace sentrel::runtime

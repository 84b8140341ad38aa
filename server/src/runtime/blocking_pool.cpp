#include "runtime/blocking_pool.hpp"

#include <algorithm>
#include <system_error>

#include <pthread.h>

namespace sentrel::runtime {

BlockingPool::BlockingPool(std::string_view name, std::size_t max_threads)
    : thread_name_(name.substr(0, 15)), max_threads_(std::max<std::size_t>(max_threads, 1)) {}

BlockingPool::~BlockingPool() {
    std::vector<std::thread> threads;
    {
        runtime::MutexLock lock(queue_->mutex);
        queue_->stopping = true;
        // No thread starts once stopping is set.
        threads = std::move(threads_);
    }
    queue_->wake.notify_all();
    for (auto& thread : threads) {
        // A thread cannot join itself; it ends on its own once the queue is empty.
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();
        } else {
            thread.join();
        }
    }
}

std::size_t BlockingPool::started_threads() const {
    runtime::MutexLock lock(queue_->mutex);
    return threads_.size();
}

void BlockingPool::post(Job job) {
    {
        runtime::MutexLock lock(queue_->mutex);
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
        Job job;
        {
            runtime::MutexLock lock(queue->mutex);
            ++queue->waiting_threads;
            while (!queue->stopping && queue->jobs.empty()) lock.wait(queue->wake);
            --queue->waiting_threads;
            if (queue->jobs.empty()) return;
            job = std::move(queue->jobs.front());
            queue->jobs.pop_front();
        }
        job();
    }
}

}  // namespace sentrel::runtime

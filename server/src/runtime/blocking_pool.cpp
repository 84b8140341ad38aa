#include "runtime/blocking_pool.hpp"

#include <algorithm>

#include <pthread.h>

namespace sentrel {

BlockingPool::BlockingPool(std::string_view name, std::size_t threads) {
    const std::string thread_name(name.substr(0, 15));
    const std::size_t count = std::max<std::size_t>(threads, 1);
    threads_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        threads_.emplace_back([queue = queue_] { work(queue); });
        pthread_setname_np(threads_.back().native_handle(), thread_name.c_str());
    }
}

BlockingPool::~BlockingPool() {
    {
        std::lock_guard lock(queue_->mutex);
        queue_->stopping = true;
    }
    queue_->wake.notify_all();
    for (auto& thread : threads_) {
        // A thread cannot join itself; it ends on its own once the queue is empty.
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();
        } else {
            thread.join();
        }
    }
}

void BlockingPool::post(std::move_only_function<void() noexcept> job) {
    {
        std::lock_guard lock(queue_->mutex);
        queue_->jobs.push_back(std::move(job));
    }
    queue_->wake.notify_one();
}

void BlockingPool::work(const std::shared_ptr<Queue>& queue) {
    for (;;) {
        std::move_only_function<void() noexcept> job;
        {
            std::unique_lock lock(queue->mutex);
            queue->wake.wait(lock, [&] { return queue->stopping || !queue->jobs.empty(); });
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

}  // namespace sentrel

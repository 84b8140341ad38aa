#pragma once
// A thread that runs one piece of work every interval, sooner when asked, and once more when
// stopped.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace vantor_logger::otlp {

class PeriodicWorker {
public:
    PeriodicWorker(std::chrono::milliseconds interval, std::function<void()> work);
    ~PeriodicWorker();  // stops

    // Runs the work soon without waiting for it.
    void wake();
    // Runs the work and waits until it is done.
    void run_and_wait();
    // Runs the work a last time and joins the thread. False when it was stopped already.
    bool stop();

private:
    void run();

    const std::chrono::milliseconds interval_;
    const std::function<void()> work_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::uint64_t requested_ = 0;
    std::uint64_t completed_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace vantor_logger::otlp

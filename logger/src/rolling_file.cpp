/*
 * Appends log lines to one file per UTC day, and moves the disk work off the logging threads.
 * non_blocking ties the parts together: writers push lines into a bounded queue, one worker thread
 * drains it through the RollingFileAppender, and the WorkerGuard stops that thread. Lines still
 * queued when the guard is destroyed are written before its destructor returns.
 */
#include "vantor_logger/rolling_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "write_fully.hpp"

namespace vantor_logger {
namespace {

std::string utc_date(std::chrono::system_clock::time_point when) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    return fmt::format("{:04}-{:02}-{:02}", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday);
}

}  // namespace

// Opens nothing; the file is opened by write.
RollingFileAppender::RollingFileAppender(std::filesystem::path directory, std::string file_name_prefix, Clock clock)
    : directory_(std::move(directory)), prefix_(std::move(file_name_prefix)), clock_(std::move(clock)) {}

// The source is left with -1, so its destructor does not close the descriptor that has moved here.
RollingFileAppender::RollingFileAppender(RollingFileAppender&& other) noexcept
    : directory_(std::move(other.directory_)),
      prefix_(std::move(other.prefix_)),
      clock_(std::move(other.clock_)),
      date_(std::move(other.date_)),
      fd_(std::exchange(other.fd_, -1)) {}

RollingFileAppender::~RollingFileAppender() {
    if (fd_ >= 0) ::close(fd_);
}

void RollingFileAppender::write(std::string_view text) {
    const std::string today = utc_date(clock_());
    // With the prefix app, the first write on 2 January 2026 opens app.2026-01-02. The date is
    // stored before the open, so a failed open is reported once and not tried again until the date
    // changes.
    if (today != date_) {
        if (fd_ >= 0) ::close(fd_);
        date_ = today;
        const std::filesystem::path path = directory_ / (prefix_ + "." + today);
        // Log lines name users and peers: the owner's group may read them (a log reader's
        // account), nobody else.
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
        if (fd_ < 0) {
            std::fputs(fmt::format("Failed to open log file {}: {}\n", path.string(), std::strerror(errno)).c_str(),
                       stderr);
        }
    }
    if (fd_ >= 0) write_fully(fd_, text);
}

// Shared by the writers, the worker and the guard. lock protects lines and stopping; the file
// needs none, as one thread uses it.
struct NonBlockingWriter::Queue {
    explicit Queue(RollingFileAppender file, std::size_t capacity) : file(std::move(file)), capacity(capacity) {}

    RollingFileAppender file;  // touched by the writer thread only
    const std::size_t capacity;
    std::mutex lock;
    std::condition_variable wake;
    std::deque<std::string> lines;
    bool stopping = false;
    std::thread worker;

    void run() {
        std::unique_lock guard(lock);
        for (;;) {
            wake.wait(guard, [this] { return stopping || !lines.empty(); });
            if (lines.empty()) return;  // stopping, and everything written
            std::deque<std::string> batch;
            // Takes all waiting lines in one step, so the disk writes run without the lock and
            // writers are not held up. The order of the lines is kept.
            batch.swap(lines);
            guard.unlock();
            for (const std::string& line : batch) file.write(line);
            guard.lock();
        }
    }
};

void NonBlockingWriter::write(std::string line) const {
    {
        const std::lock_guard guard(queue_->lock);
        // A full queue drops the new line instead of blocking the caller; so does a queue that is
        // stopping, as its worker may have gone.
        if (queue_->stopping || queue_->lines.size() >= queue_->capacity) return;
        queue_->lines.push_back(std::move(line));
    }
    queue_->wake.notify_one();
}

WorkerGuard::WorkerGuard(std::shared_ptr<NonBlockingWriter::Queue> queue) : queue_(std::move(queue)) {}

WorkerGuard::~WorkerGuard() {
    // A guard that has been moved from holds no queue and has nothing to stop.
    if (!queue_) return;
    {
        const std::lock_guard guard(queue_->lock);
        queue_->stopping = true;
    }
    queue_->wake.notify_one();
    // Waits until the worker has emptied the queue, so a slow disk delays this destructor.
    queue_->worker.join();
}

std::pair<NonBlockingWriter, WorkerGuard> non_blocking(RollingFileAppender appender, std::size_t capacity) {
    auto queue = std::make_shared<NonBlockingWriter::Queue>(std::move(appender), capacity);
    // The thread holds a plain pointer; the guard's share keeps the queue alive until the join is
    // done.
    queue->worker = std::thread([raw = queue.get()] { raw->run(); });
    return {NonBlockingWriter(queue), WorkerGuard(queue)};
}

}  // namespace vantor_logger

#pragma once
// A log file that starts anew every UTC day, `<directory>/<prefix>.<YYYY-MM-DD>`, and the
// non-blocking writer in front of it: lines go through a bounded queue to one thread that
// writes them, so that logging threads never wait for the disk.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace vantor_logger {

using Clock = std::function<std::chrono::system_clock::time_point()>;

class RollingFileAppender {
public:
    RollingFileAppender(std::filesystem::path directory, std::string file_name_prefix,
                        Clock clock = [] { return std::chrono::system_clock::now(); });
    RollingFileAppender(RollingFileAppender&& other) noexcept;
    RollingFileAppender& operator=(RollingFileAppender&&) = delete;
    ~RollingFileAppender();

    // Appends `text` to the file of the current day, opening it first when the day has changed.
    // A file that cannot be opened is reported on standard error once and its lines are lost.
    void write(std::string_view text);

private:
    std::filesystem::path directory_;
    std::string prefix_;
    Clock clock_;
    std::string date_;  // the day of the open file, "" before the first line
    int fd_ = -1;
};

class NonBlockingWriter {
public:
    struct Queue;
    explicit NonBlockingWriter(std::shared_ptr<Queue> queue) : queue_(std::move(queue)) {}
    // Hands a line to the writer thread; drops it when the queue is full or the thread stopped.
    void write(std::string line) const;

private:
    std::shared_ptr<Queue> queue_;
};

// Owns the writer thread: destroying it writes the queued lines and stops the thread.
class WorkerGuard {
public:
    explicit WorkerGuard(std::shared_ptr<NonBlockingWriter::Queue> queue);
    WorkerGuard(WorkerGuard&&) noexcept = default;
    WorkerGuard& operator=(WorkerGuard&&) noexcept = default;
    ~WorkerGuard();

private:
    std::shared_ptr<NonBlockingWriter::Queue> queue_;
};

inline constexpr std::size_t default_queued_lines = 128'000;

std::pair<NonBlockingWriter, WorkerGuard> non_blocking(RollingFileAppender appender,
                                                       std::size_t capacity = default_queued_lines);

}  // namespace vantor_logger

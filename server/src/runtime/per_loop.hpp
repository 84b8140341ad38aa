#pragma once
// One value for each event loop that asks for it, made on the loop's first request and kept while
// the owner lives. Only finding the value takes the lock; the value itself belongs to its loop.
// An event loop here is an io_context run by one thread, as the server's workers are.

#include <memory>
#include <unordered_map>

#include <boost/asio/io_context.hpp>

#include "runtime/thread_annotations.hpp"

namespace sentrel::runtime {

template <class T>
class PerLoop {
public:
    // The value of `loop`, made by `make(loop)` when it has none yet.
    template <class Make>
    std::shared_ptr<T> of(boost::asio::io_context& loop, Make&& make) {
        const MutexLock lock(mutex_);
        auto& value = values_[&loop];
        if (!value) value = make(loop);
        return value;
    }

private:
    Mutex mutex_;
    std::unordered_map<const boost::asio::io_context*, std::shared_ptr<T>> values_ GUARDED_BY(mutex_);
};

}  // namespace sentrel::runtime

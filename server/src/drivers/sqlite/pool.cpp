#include "drivers/sqlite/pool.hpp"

#include <memory>

#include "runtime/thread_annotations.hpp"
#include "sentrel_client/error/expected_macros.hpp"

namespace sentrel::drivers {
namespace {

// An in-memory database disappears with its last connection; this one is never handed out, so
// the pool may close all of its own connections without losing the data.
struct MemoryAnchor {
    runtime::Mutex mutex;
    std::unique_ptr<SqliteConnection> connection GUARDED_BY(mutex);
};

}  // namespace

boost::asio::awaitable<std::expected<SqlitePool, SqlError>> open_sqlite_pool(SqliteConnectOptions options,
                                                                            PoolSettings settings) {
    auto anchor = options.in_memory ? std::make_shared<MemoryAnchor>() : nullptr;
    auto connect = [options = std::move(options), anchor]() -> std::expected<std::unique_ptr<SqliteConnection>, SqlError> {
        if (anchor) {
            const runtime::MutexLock lock(anchor->mutex);
            if (!anchor->connection) {
                ASSIGN_OR_RETURN(auto held, SqliteConnection::open(options));
                anchor->connection = std::move(held);
            }
        }
        return SqliteConnection::open(options);
    };
    co_return co_await SqlitePool::open(std::move(connect), std::move(settings));
}

}  // namespace sentrel::drivers

#include "drivers/core/thread_readers.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <thread>

#include "vantor_logger/logger.hpp"

namespace sentrel::drivers::detail {
namespace {

namespace log = vantor_logger;
constexpr std::string_view LOG_TARGET = "sentrel::sql::thread_readers";

std::atomic<std::uint64_t> next_set_id = 1;

// What this thread found of each set it read through.
struct Known {
    std::uint64_t set_id;
    std::weak_ptr<const bool> alive;
    ThreadReaders::Reader* reader;
};
thread_local std::vector<Known> known_readers;

}  // namespace

// Owned by its thread, but for `opened`, which the opener fills before it sets `open_done`, and
// for `connection`, which the upkeep may use while it holds the reader.
struct ThreadReaders::Reader {
    std::unique_ptr<PoolConnection> connection;
    // When it was last probed, or when opening it last ended.
    PoolClock::time_point checked_at;
    enum class Use : std::uint8_t { free, reading, releasing };
    std::atomic<Use> use = Use::free;

    // For its thread: false while work further up the thread's stack reads on it. The upkeep
    // holds it only as long as giving back its cache takes, so the thread waits that out.
    bool claim_for_reading() noexcept {
        for (Use seen = Use::free; !use.compare_exchange_weak(seen, Use::reading, std::memory_order_acquire);
             seen = Use::free) {
            if (seen == Use::reading) return false;
            std::this_thread::yield();
        }
        return true;
    }
    // For the upkeep: false while its thread reads on it.
    bool claim_for_release() noexcept {
        Use free = Use::free;
        return use.compare_exchange_strong(free, Use::releasing, std::memory_order_acquire);
    }
    void unclaim() noexcept { use.store(Use::free, std::memory_order_release); }
    bool opening = false;
    std::unique_ptr<PoolConnection> opened;
    std::atomic<bool> open_done = false;
};

ThreadReaders::Held::~Held() {
    if (reader_) reader_->unclaim();
}

PoolConnection& ThreadReaders::Held::operator*() const noexcept { return *reader_->connection; }

ThreadReaders::ThreadReaders(Connector connect, std::function<PoolClock::time_point()> clock)
    : connect_(std::move(connect)),
      clock_(std::move(clock)),
      id_(next_set_id.fetch_add(1, std::memory_order_relaxed)),
      alive_(std::make_shared<const bool>(true)) {}

ThreadReaders::~ThreadReaders() = default;

ThreadReaders::Held ThreadReaders::take() {
    if (!taken_since_asked_.load(std::memory_order_relaxed)) taken_since_asked_.store(true, std::memory_order_relaxed);
    Reader* reader = this_threads();
    if (!reader) reader = &add_for_this_thread();
    if (!reader->claim_for_reading()) return Held{};
    if (!ready(*reader, clock_())) {
        reader->unclaim();
        return Held{};
    }
    return Held{reader};
}

MemoryElsewhere ThreadReaders::memory(const std::shared_ptr<ThreadReaders>& readers) {
    const std::weak_ptr<ThreadReaders> weak = readers;
    return {
        .went_unused =
            [weak] {
                const auto set = weak.lock();
                if (!set) return false;
                if (set->taken_since_asked_.exchange(false, std::memory_order_relaxed)) {
                    set->holding_memory_ = true;
                    return false;
                }
                return std::exchange(set->holding_memory_, false);
            },
        .release =
            [weak] {
                const auto set = weak.lock();
                if (!set) return;
                std::vector<std::shared_ptr<Reader>> all;
                {
                    runtime::MutexLock lock(set->mutex_);
                    all = set->readers_;
                }
                // A reader in use now is read again at once: its caches stay.
                for (const auto& reader : all) {
                    if (!reader->claim_for_release()) continue;
                    if (reader->connection) reader->connection->release_memory();
                    reader->unclaim();
                }
            },
    };
}

bool ThreadReaders::ready(Reader& reader, PoolClock::time_point now) {
    if (reader.opening) {
        if (!reader.open_done.load(std::memory_order_acquire)) return false;
        reader.opening = false;
        reader.open_done.store(false, std::memory_order_relaxed);
        reader.connection = std::move(reader.opened);
        reader.checked_at = now;
    }
    if (!reader.connection) {
        if (now - reader.checked_at >= retry_interval) start_opening(reader);
        return false;
    }
    if (now - reader.checked_at >= probe_interval) {
        // The probe looks at the file's path, a system call, so not on every read.
        reader.checked_at = now;
        if (!reader.connection->is_alive()) {
            reader.connection.reset();
            start_opening(reader);
            return false;
        }
    }
    return true;
}

ThreadReaders::Reader* ThreadReaders::this_threads() {
    for (const Known& known : known_readers) {
        if (known.set_id == id_) return known.reader;
    }
    return nullptr;
}

ThreadReaders::Reader& ThreadReaders::add_for_this_thread() {
    std::erase_if(known_readers, [](const Known& known) { return known.alive.expired(); });
    auto reader = std::make_shared<Reader>();
    // Never opened: the first read starts opening it.
    reader->checked_at = clock_() - retry_interval;
    {
        runtime::MutexLock lock(mutex_);
        readers_.push_back(reader);
    }
    known_readers.push_back(Known{id_, alive_, reader.get()});
    return *reader;
}

void ThreadReaders::start_opening(Reader& reader) {
    reader.opening = true;
    try {
        opener_.post([this, &reader]() mutable {
            auto opened = connect_();
            if (opened) {
                reader.opened = std::move(*opened);
            } else {
                log::warn(LOG_TARGET, "open", {}, "could not open a reading connection, reading through the pool: {}",
                          opened.error().message);
            }
            reader.open_done.store(true, std::memory_order_release);
        });
    } catch (const std::exception& failure) {
        // No thread to open it on: the reads go through the pool, and a later one tries again.
        log::warn(LOG_TARGET, "open", {}, "could not open a reading connection: {}", failure.what());
        reader.opening = false;
        reader.checked_at = clock_();
    }
}

}  // namespace sentrel::drivers::detail

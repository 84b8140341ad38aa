#pragma once
// What --copy-stores does: every row of one configuration's stores is read in pages, as stored,
// and written unchanged into the other configuration's stores, one transaction per page, after
// checking that those hold no records. No instance may serve either meanwhile.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/database_params.hpp"
#include "runtime/blocking_pool.hpp"

namespace sentrel::server::stores {

// The credential and the session store of one configuration.
struct StoresToCopy {
    config::DatabaseParams credentials;
    config::DatabaseParams sessions;
};

// What became of one table: the rows read, and those written; a session store without the rows'
// deadlines' past (Redis) leaves out what has ended.
struct CopiedTable {
    std::string_view store;  // "credential" or "session"
    std::string_view table;
    std::uint64_t read = 0;
    std::uint64_t written = 0;
};

// Told after each page that held rows, with the table's counts so far.
using CopyProgress = std::function<void(const CopiedTable& table)>;

// Opens both pairs of stores as start-up does (schemas created or upgraded, nothing seeded),
// refuses a target that holds any record, then copies the tables in order: parents first. The
// stores are opened with `hashing` for their passwords, which a copy never hashes.
boost::asio::awaitable<std::expected<std::vector<CopiedTable>, std::string>> copy_stores(
    runtime::BlockingPool& hashing, const StoresToCopy& from, const StoresToCopy& to, CopyProgress progress);

}  // namespace sentrel::server::stores

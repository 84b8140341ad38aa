#pragma once
// Opens the session store that a DatabaseParams names, creates its schema when asked and starts
// the stale-session collector for the SQL stores.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "config/database_params.hpp"
#include "drivers/core/store_access.hpp"
#include "session/stale_session_collector.hpp"
#include "session/session_store.hpp"

namespace sentrel::server::stores {

struct SessionStoreWithCollector {
    std::shared_ptr<session::SessionStore> store;
    // Present for the SQL stores; holding or releasing it does not affect the task.
    std::optional<session::StaleSessionCollectorHandle> collector;
};

// The pool and the collector run on the executor of the calling coroutine, which must outlive them.
// Fails with AuthError::Init when the store cannot be opened or its schema's version is refused,
// and AuthError::Generic when its schema cannot be brought up; nothing of the store remains then.
// Opened other than for serving, the store's version is checked, but its schema is left as it is
// and it gets no collector.
boost::asio::awaitable<std::expected<SessionStoreWithCollector, sentrel_client::error::AuthError>>
create_session_store_with_collector(config::DatabaseParams params, std::uint64_t cleanup_interval_seconds,
                                    drivers::StoreAccess access = drivers::StoreAccess::Serve);

}  // namespace sentrel::server::stores

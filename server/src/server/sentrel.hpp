#pragma once
// Start-up after the configuration is read: preparation of the stores, keys and server, then
// running the server until it stops.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "config/server_params.hpp"
#include "database/database.hpp"
#include "runtime/process_pools.hpp"
#include "sentrel_client/error/auth_error.hpp"
#include "server/server_handle.hpp"
#include "session/session_store.hpp"

namespace sentrel::server {

using sentrel_client::error::AuthError;
using config::ServerParams;

// Each of these runs on `pools`, the process's thread pools, which outlive what it opens.

// Runs the server described by `params` until it stops. With a sender, the running server's
// control handle goes to the caller before serving starts; when it cannot be handed over the
// server is dropped and the result is Generic "failed to send server handle: {}".
boost::asio::awaitable<std::expected<void, AuthError>> start_sentrel(
    runtime::ProcessPools& pools, std::shared_ptr<const ServerParams> params, std::optional<ServerHandleSender> handle_sender = std::nullopt);

// Opens both stores as start-up does, but read-only and without schema changes, and loads the
// keys: the first failure is the one start-up would report.
boost::asio::awaitable<std::expected<void, AuthError>> check_sentrel(runtime::ProcessPools& pools,
                                                                    std::shared_ptr<const ServerParams> params);

// The credential store of the configuration, which must already exist (no file or schema is created).
boost::asio::awaitable<std::expected<std::shared_ptr<database::Database>, AuthError>> open_credential_store(
    runtime::ProcessPools& pools, const ServerParams& params);

// The session store of the configuration, likewise, without its stale-session collector.
boost::asio::awaitable<std::expected<std::shared_ptr<session::SessionStore>, AuthError>> open_session_store(
    const ServerParams& params);

// --backup: copies the SQLite files of both stores into `dir` (server/stores/backup.hpp).
std::expected<void, std::string> back_up_stores(const ServerParams& params, const std::string& dir);

// --copy-stores: copies every record of the stores of `from` into the empty stores of `to`
// (server/stores/store_copy.hpp), then prints the counts of each table on standard output; with
// `progress_line`, a line on standard error tells how far it got, rewritten after each page and
// cleared at the end.
boost::asio::awaitable<std::expected<void, std::string>> copy_stores(runtime::ProcessPools& pools,
                                                                     const ServerParams& from, const ServerParams& to,
                                                                     bool progress_line);

}  // namespace sentrel::server

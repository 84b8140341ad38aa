#pragma once
// The session service: services store, read, list and delete sessions of the session store.
// A super administrator reaches every session; any other caller only the sessions of its own
// client, and storing sessions or deleting them by expiry or realm is refused to it.

#include <boost/asio/awaitable.hpp>

#include "http/request.hpp"
#include "http/response.hpp"

namespace sentrel::server::endpoints {

// POST /sessions: stores the body's session as it stands (id, realm ages, client, cookie).
boost::asio::awaitable<http::Response> upsert_session(http::Request& request);
// GET /sessions/{session_id}: the session, or null when there is none (slides its idle expiry).
boost::asio::awaitable<http::Response> get_session_by_id(http::Request& request);
// POST /sessions/{session_id}: the session, 404 when there is none; with a sessions action it
// also logs out the other (or all) sessions of the listed clients in the session's realm.
boost::asio::awaitable<http::Response> get_session(http::Request& request);
// POST /sessions/realms/{realm_id}/clients: the ids of the live sessions of the listed clients.
boost::asio::awaitable<http::Response> get_sessions_for_clients(http::Request& request);
// DELETE /sessions: deletes the sessions of the listed ids.
boost::asio::awaitable<http::Response> delete_sessions(http::Request& request);
// DELETE /sessions/expired: deletes the sessions past their idle or absolute limit.
boost::asio::awaitable<http::Response> delete_expired_sessions(http::Request& request);
// DELETE /sessions/realms/{realm_id}: deletes every session of the realm.
boost::asio::awaitable<http::Response> delete_sessions_for_realm(http::Request& request);

}  // namespace sentrel::server::endpoints

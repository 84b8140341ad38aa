#pragma once
// The session service: services store, read, list and delete sessions of the session store.
// A super administrator reaches every session; any other caller only the sessions of its own
// client, and storing sessions or deleting them by expiry or realm is refused to it.

#include "http/request.hpp"
#include "http/response.hpp"
#include "sentrel_client/dto/sessions.hpp"
#include "server/endpoints/handler_support.hpp"

namespace sentrel::database {
class AdminStore;
}
namespace sentrel::session {
class SessionStore;
}

namespace sentrel::server::endpoints {

struct SessionsEndpoints {
    session::SessionStore& sessions;
    // Where the caller's administrator record is found.
    database::AdminStore& admin_store;

    // POST /sessions: stores the body's session as it stands (id, realm ages, client, cookie).
    Answer<http::Response> upsert_session(http::Request& request, sentrel_client::dto::UpsertSessionRequest body) const;
    // GET /sessions/{session_id}: the session, or null when there is none (slides its idle expiry).
    Answer<http::Response> get_session_by_id(http::Request& request) const;
    // POST /sessions/{session_id}: the session, 404 when there is none; with a sessions action it
    // also logs out the other (or all) sessions of the listed clients in the session's realm.
    Answer<http::Response> get_session(http::Request& request, sentrel_client::dto::GetSessionRequest body) const;
    // POST /sessions/realms/{realm_id}/clients: the ids of the live sessions of the listed clients.
    Answer<http::Response> get_sessions_for_clients(http::Request& request,
                                                    sentrel_client::dto::GetSessionsForClientsRequest body) const;
    // DELETE /sessions: deletes the sessions of the listed ids.
    Answer<http::Response> delete_sessions(http::Request& request, sentrel_client::dto::DeleteSessionsRequest body) const;
    // DELETE /sessions/expired: deletes the sessions past their idle or absolute limit.
    Answer<http::Response> delete_expired_sessions(http::Request& request) const;
    // DELETE /sessions/realms/{realm_id}: deletes every session of the realm.
    Answer<http::Response> delete_sessions_for_realm(http::Request& request) const;
};

}  // namespace sentrel::server::endpoints

/*
 * Answers the session routes by first settling what the caller may reach and then calling the
 * session store. session_access turns the claims in the request into a SessionAccess, which either
 * has no owner and reaches every session, or holds one client and reaches that client's sessions.
 * Handlers open to both kinds of caller filter ids or listings through it, while storing and
 * wholesale deletion go through require_super_admin. Errors travel as expected values: the CO_
 * macros leave a coroutine at the first one, so a refused caller gets no change made in the store.
 */
#include "server/endpoints/sessions_endpoints.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "middleware/admin_auth.hpp"
#include "sentrel_client/codec/json.hpp"
#include "sentrel_client/dto/sessions.hpp"
#include "sentrel_client/error/expected_macros.hpp"
#include "sentrel_client/models/client_claims.hpp"
#include "server/endpoints/handler_support.hpp"
#include "session/session_store.hpp"

namespace sentrel::server::endpoints {
namespace {

using sentrel_client::dto::DeleteSessionsRequest;
using sentrel_client::dto::GetSessionRequest;
using sentrel_client::dto::GetSessionsForClientsRequest;
using sentrel_client::dto::GetSessionsForClientsResponse;
using sentrel_client::dto::SessionsAction;
using sentrel_client::dto::SessionSummary;
using sentrel_client::dto::UpsertSessionRequest;
using sentrel_client::error::AuthError;
using sentrel_client::models::AuthenticatedClientScheme;
using sentrel_client::models::AuthScheme;
using sentrel_client::models::ClientClaims;
using sentrel_client::models::SessionData;
using session::ListedSession;

// The client a session belongs to.
struct SessionOwner {
    std::string realm_id;
    AuthenticatedClientScheme client;
};

// Whose sessions a caller reaches: every session for a super administrator, otherwise only the
// sessions of its own client. Stored session tokens are credentials, so nobody else may see them.
class SessionAccess {
public:
    // Leaving the owner out is what grants everything, so a caller whose client cannot be
    // determined must get an error, not this value.
    static SessionAccess super_admin() { return SessionAccess(std::nullopt); }
    static SessionAccess own_sessions(SessionOwner owner) { return SessionAccess(std::move(owner)); }

    bool is_super_admin() const { return !owner_; }
    // Only for a caller that is no super administrator.
    const SessionOwner& owner() const { return *owner_; }

    // Realm, user name and scheme must all match, because the same name in another realm or under
    // another scheme is another client. For an owner alice in realm r1 with the Jwt scheme, a
    // session of alice in r1 stored under UsernamePassword is not reached, nor is one of alice in
    // r2. The scheme is compared in its stored text form, so the owner's goes through scheme_text
    // first.
    bool reaches(const SessionData& session) const {
        return !owner_ || (session.realm_id == owner_->realm_id && session.username == owner_->client.username &&
                           session.auth_scheme == session::scheme_text(owner_->client.auth_scheme));
    }

    // Takes the list by value so that callers can move theirs in; the sessions that remain keep
    // their order.
    std::vector<ListedSession> reachable(std::vector<ListedSession> sessions) const {
        std::erase_if(sessions, [this](const ListedSession& listed) { return !reaches(listed.session); });
        return sessions;
    }

private:
    explicit SessionAccess(std::optional<SessionOwner> owner) : owner_(std::move(owner)) {}

    // Empty stands for a super administrator. owner() dereferences this without a check, hence its
    // precondition.
    std::optional<SessionOwner> owner_;
};

// A super administrator is an administrator of the administration realm, found exactly as the
// administration scopes find theirs.
Answer<SessionAccess> session_access(const http::Request& request, database::AdminStore& admin_store) {
    // The claims have to be in the request's extensions already; without them the caller is
    // refused instead of being treated as a client with no sessions.
    const ClientClaims* found = request.extensions.get<ClientClaims>();
    if (!found) co_return std::unexpected(AuthError::Session("no user claims found in request"));
    const ClientClaims claims = *found;
    CO_ASSIGN_OR_RETURN(const auto admin, co_await middleware::find_session_admin(admin_store, claims));
    // An administrator who is no super administrator falls through here and is handled like any
    // other client, limited to the sessions of its own login.
    if (admin && admin->is_super_admin()) co_return SessionAccess::super_admin();
    // The lookup has required the subject and the scheme.
    if (!claims.private_claims.realm_id) co_return std::unexpected(AuthError::Session("no realm ID in session claims"));
    co_return SessionAccess::own_sessions(
        {*claims.private_claims.realm_id, {*claims.registered.sub, *claims.private_claims.auth_scheme}});
}

// Storing sessions and deleting them wholesale are for super administrators only.
Answer<void> require_super_admin(const http::Request& request, database::AdminStore& admin_store) {
    // A caller whose claims cannot be resolved gets the error of session_access; Forbidden is for
    // one that is known but is no super administrator.
    CO_ASSIGN_OR_RETURN(const SessionAccess access, co_await session_access(request, admin_store));
    if (!access.is_super_admin()) {
        co_return std::unexpected(AuthError::Forbidden("Only super admins can manage sessions"));
    }
    co_return std::expected<void, AuthError>{};
}

// The store call has finished before this is entered. Its value, if T has one, is dropped, and its
// error is passed on, so a failed change is not answered as if it had succeeded.
template <class T>
std::expected<http::Response, AuthError> no_content_after(std::expected<T, AuthError> done) {
    RETURN_IF_ERROR(std::move(done));
    return no_content();
}

// Keeps the order of the sessions, which listing_of relies on to line up its ids with its
// summaries.
std::vector<std::string> ids_of(const std::vector<ListedSession>& sessions) {
    std::vector<std::string> ids;
    ids.reserve(sessions.size());
    for (const ListedSession& listed : sessions) ids.push_back(listed.session.session_id);
    return ids;
}

// What a listing shows of a session: no token, and the scheme as the rest of the API names it.
std::expected<SessionSummary, AuthError> summary_of(const ListedSession& listed) {
    const SessionData& session = listed.session;
    // The session holds its scheme as JSON text, so it is parsed back into the enum here; the
    // error names the session whose text could not be read.
    ASSIGN_OR_RETURN(const auto scheme, sentrel_client::codec::read_json<AuthScheme>(session.auth_scheme),
                     [&](const std::string& error) {
                         return AuthError::Generic(fmt::format("Failed to read the scheme of session '{}': {}",
                                                               session.session_id, error));
                     });
    return SessionSummary{session.session_id, session.realm_id, session.username, scheme, session.created_at,
                          listed.idle_deadline(), listed.absolute_end()};
}

// The ids and the summaries run in the same order, one of each per session. A single session with
// an unreadable scheme fails the whole listing instead of being left out.
std::expected<GetSessionsForClientsResponse, AuthError> listing_of(const std::vector<ListedSession>& sessions) {
    GetSessionsForClientsResponse listing{ids_of(sessions), {}};
    listing.sessions.reserve(sessions.size());
    for (const ListedSession& listed : sessions) {
        ASSIGN_OR_RETURN(auto summary, summary_of(listed));
        listing.sessions.push_back(std::move(summary));
    }
    return listing;
}

// The ids a sessions action logs out, given the reachable sessions of the listed clients.
std::vector<std::string> logout_ids(SessionsAction action, const std::string& session_id,
                                    const std::vector<ListedSession>& listed) {
    // With listed sessions a, b and c and session_id b, LogoutOtherSessions gives a and c, and any
    // other action gives a, b and c. If only a is listed, the other actions still give a and b,
    // because the current session is added even when its client was not among those listed. The
    // set keeps b from appearing twice and returns the ids sorted.
    std::vector<std::string> ids = ids_of(listed);
    if (action == SessionsAction::LogoutOtherSessions) {
        std::erase(ids, session_id);
        return ids;
    }
    std::set<std::string> all(ids.begin(), ids.end());
    all.insert(session_id);
    return {all.begin(), all.end()};
}

// Of the requested ids, those of the caller's own live sessions, in request order.
Answer<std::vector<std::string>> own_ids_among(session::SessionStore& store, const SessionOwner& owner,
                                               std::vector<std::string> requested) {
    const std::vector<AuthenticatedClientScheme> clients{owner.client};
    CO_ASSIGN_OR_RETURN(const auto own, co_await store.get_sessions_for_clients(owner.realm_id, clients));
    // The ids are taken from what the store lists for the owner, not from reading each requested
    // session, since such a read would slide it. Ids that belong to others or do not exist are
    // dropped without an error, so the caller cannot tell the two apart.
    const std::vector<std::string> own_list = ids_of(own);
    const std::set<std::string> own_ids(own_list.begin(), own_list.end());
    std::erase_if(requested, [&](const std::string& id) { return !own_ids.contains(id); });
    co_return requested;
}

}  // namespace

Answer<http::Response> SessionsEndpoints::upsert_session(http::Request& request, UpsertSessionRequest body) const {
    // Runs before the store is touched, because the body chooses the realm, client and id of the
    // session that gets stored.
    CO_RETURN_IF_ERROR(co_await require_super_admin(request, admin_store));
    co_return no_content_after(co_await sessions.upsert_session(
        body.session_id, body.realm, body.authenticated_client, body.session_value));
}

namespace {

// The session of the path, when the caller reaches it. Reading a session slides it (or removes it
// once ended), so ownership is settled first: a look at another's session changes nothing.
Answer<std::optional<SessionData>> reachable_session(session::SessionStore& store, const SessionAccess& access,
                                                     const std::string& session_id) {
    if (!access.is_super_admin()) {
        std::vector<std::string> requested{session_id};
        CO_ASSIGN_OR_RETURN(const auto own, co_await own_ids_among(store, access.owner(), std::move(requested)));
        // The same answer as for a session that does not exist, so a caller does not learn that
        // the id belongs to someone else.
        if (own.empty()) co_return std::nullopt;
    }
    co_return co_await store.get_session(session_id);
}

}  // namespace

Answer<http::Response> SessionsEndpoints::get_session_by_id(http::Request& request) const {
    const std::string session_id = path_text(request, "session_id");
    CO_ASSIGN_OR_RETURN(const SessionAccess access, co_await session_access(request, admin_store));
    CO_ASSIGN_OR_RETURN(const auto session, co_await reachable_session(sessions, access, session_id));
    // An absent session is still a 200 here, with null as its body; get_session turns the same
    // case into an error.
    co_return json_answer(200, session);
}

Answer<http::Response> SessionsEndpoints::get_session(http::Request& request, GetSessionRequest body) const {
    const std::string session_id = path_text(request, "session_id");
    CO_ASSIGN_OR_RETURN(const SessionAccess access, co_await session_access(request, admin_store));
    CO_ASSIGN_OR_RETURN(const auto session, co_await reachable_session(sessions, access, session_id));
    // Has to come before the action is looked at: the realm to search is taken from this session,
    // and for a caller that is no super administrator its presence also proves that session_id,
    // which logout_ids may add, is its own.
    if (!session) co_return std::unexpected(AuthError::SessionNotFound());
    if (!body.sessions_action) co_return json_answer(200, *session);

    CO_ASSIGN_OR_RETURN(auto listed, co_await sessions.get_sessions_for_clients(session->realm_id,
                                                                             body.authenticated_clients));
    // The clients come from the body and may be anyone's, so the listing is cut down to what the
    // caller reaches before its ids are used for deletion.
    const std::vector<std::string> ids =
        logout_ids(*body.sessions_action, session_id, access.reachable(std::move(listed)));
    CO_RETURN_IF_ERROR(co_await sessions.delete_sessions(ids));
    // The session was read before the deletion, so it is returned even when the action has just
    // logged it out.
    co_return json_answer(200, *session);
}

Answer<http::Response> SessionsEndpoints::get_sessions_for_clients(http::Request& request, GetSessionsForClientsRequest body) const {
    const std::string realm_id = path_text(request, "realm_id");
    CO_ASSIGN_OR_RETURN(const SessionAccess access, co_await session_access(request, admin_store));
    CO_ASSIGN_OR_RETURN(auto listed, co_await sessions.get_sessions_for_clients(
                                         realm_id, body.authenticated_clients));
    // A caller that names other clients gets no error: their sessions are filtered out, and the
    // listing may come back empty.
    CO_ASSIGN_OR_RETURN(const auto listing, listing_of(access.reachable(std::move(listed))));
    co_return json_answer(200, listing);
}

Answer<http::Response> SessionsEndpoints::delete_sessions(http::Request& request, DeleteSessionsRequest body) const {
    CO_ASSIGN_OR_RETURN(const SessionAccess access, co_await session_access(request, admin_store));
    std::vector<std::string> ids = std::move(body.session_ids);
    if (!access.is_super_admin()) {
        // The caller's ids are narrowed to its own sessions before deletion. If it asks for x and
        // y and owns only x, only x goes to the store, and the answer does not mention y.
        CO_ASSIGN_OR_RETURN(ids, co_await own_ids_among(sessions, access.owner(), std::move(ids)));
    }
    co_return no_content_after(co_await sessions.delete_sessions(ids));
}

Answer<http::Response> SessionsEndpoints::delete_expired_sessions(http::Request& request) const {
    // Expiry cuts across all realms and clients, so there is no narrower form of this for an
    // ordinary caller.
    CO_RETURN_IF_ERROR(co_await require_super_admin(request, admin_store));
    co_return no_content_after(co_await sessions.delete_expired_sessions());
}

Answer<http::Response> SessionsEndpoints::delete_sessions_for_realm(http::Request& request) const {
    const std::string realm_id = path_text(request, "realm_id");
    CO_RETURN_IF_ERROR(co_await require_super_admin(request, admin_store));
    // No second criterion is given, so the realm alone decides which sessions go.
    co_return no_content_after(co_await sessions.delete_sessions_for_realm(realm_id, std::nullopt));
}

}  // namespace sentrel::server::endpoints

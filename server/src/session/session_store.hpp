#pragma once
// The session store: login sessions with an idle limit that slides on each read and an absolute
// lifetime, both copied from the realm when the session is stored. One shared store object
// serves every worker and the stale-session collector; operations keep no state between calls.
//
// Text and list arguments are borrowed until the returned task completes.
//
// Every operation is pure, so that a new one fails to compile in the forwarding base
// (forwarding_session_store.hpp) and the tests' stub until each passes it on or refuses it.

#include <algorithm>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/stored_rows.hpp"
#include "sentrel_client/error/auth_error.hpp"
#include "sentrel_client/models/auth_scheme.hpp"
#include "sentrel_client/models/realm.hpp"
#include "sentrel_client/models/session_data.hpp"
#include "session/account_throttle.hpp"
#include "session/session_time.hpp"

namespace sentrel::session {

using sentrel_client::error::AuthError;
using sentrel_client::models::AuthenticatedClientScheme;
using sentrel_client::models::AuthScheme;
using sentrel_client::models::Realm;
using sentrel_client::models::SessionData;

// A session as a listing gives it: the stored record and its idle deadline (`stale_at`, Unix
// seconds), which the record does not carry. Unless a read moves the idle deadline, the session
// ends at the earlier of the two deadlines.
struct ListedSession {
    SessionData session;
    std::int64_t stale_at = 0;

    std::int64_t absolute_end() const { return saturating_add(session.created_at, session.max_age_seconds); }
    std::int64_t idle_deadline() const { return std::min(stale_at, absolute_end()); }

    friend bool operator==(const ListedSession&, const ListedSession&) = default;
};

template <class T>
using SessionTask = boost::asio::awaitable<std::expected<T, AuthError>>;

// Liveness, with now read once at the start of each operation (whole Unix seconds):
//   get_session               live while now <= stale_at and now <= created_at + max_age_seconds
//   get_sessions_for_clients  lists a session only while both deadlines are strictly after now
//   delete_expired_sessions   deletes once either deadline is at or before now
class SessionStore {
public:
    virtual ~SessionStore() = default;

    // Stores a new session: stale_at = now + the realm's idle limit, created_at = now.
    virtual SessionTask<void> upsert_session(std::string_view session_id, const Realm& realm,
                                             const AuthenticatedClientScheme& client,
                                             std::string_view cookie_string) = 0;
    // The live session, after moving its idle deadline to the earlier of its absolute end and now
    // plus its idle limit; nothing when it is unknown or has ended (an ended session is deleted).
    virtual SessionTask<std::optional<SessionData>> get_session(std::string_view session_id) = 0;
    // The live sessions of the realm that belong to any of the clients, each exactly (realm, user
    // name and scheme compare byte for byte); moves no deadline.
    virtual SessionTask<std::vector<ListedSession>> get_sessions_for_clients(
        std::string_view realm_id, std::span<const AuthenticatedClientScheme> clients) = 0;
    // Live or ended; ids that are not stored are ignored.
    virtual SessionTask<void> delete_sessions(std::span<const std::string> session_ids) = 0;
    virtual SessionTask<std::uint64_t> delete_expired_sessions() = 0;
    // Every session of the realm, live or ended; with `scheme`, only the sessions opened by it.
    virtual SessionTask<void> delete_sessions_for_realm(std::string_view realm_id,
                                                        std::optional<AuthScheme> scheme) = 0;
    // One cheap round trip to the store ("SELECT 1", "PING"), to tell whether it answers.
    virtual SessionTask<void> ping() = 0;

    // The account throttle's counts (account_throttle.hpp has the rule). Accounts and clients compare
    // byte for byte; the collector's sweep removes lapsed counts, closed windows and clients no
    // longer known (expiring keys where there is no collector).
    // Charges `guess` at `now_ms` to both counts, each in one atomic step, unless the client must
    // wait; two guesses charged at once are both counted.
    virtual SessionTask<LoginCharge> charge_login(const LoginAccount& account, const LoginGuess& guess,
                                                  std::int64_t now_ms) = 0;
    // Takes back what `charge` charged, never below zero; nothing of a count cleared or lapsed
    // since (its opening charge differs).
    virtual SessionTask<void> take_back_login(const LoginAccount& account, std::string_view client,
                                              const LoginCharge& charge) = 0;
    // A login proven at `now_ms`: the client's count ends and the client is known to the account
    // for known_client_kept_ms.
    virtual SessionTask<void> record_login_success(const LoginAccount& account, std::string_view client,
                                                   std::int64_t now_ms) = 0;
    // Forgets the clients known to the password account (the credential changed or is gone).
    virtual SessionTask<void> forget_known_clients(std::string_view realm_id, std::string_view username) = 0;
    // Ends every count of the user name in the realm, of every scheme and client.
    virtual SessionTask<void> clear_login_throttle(std::string_view realm_id, std::string_view username) = 0;

    // The copy between stores (sentrel --copy-stores), while no instance serves: the rows of
    // `table` (one of copied_tables.hpp) as they are stored, deadlines included, without moving
    // one; at most about `limit` of them from where `after` (the `next` of the page before; none
    // for the first page) says. A page may be empty and still have a next.
    virtual SessionTask<base::RowPage> export_rows(const base::StoredTable& table,
                                                   const std::optional<base::StoredRow>& after,
                                                   std::size_t limit) = 0;
    // Writes the rows with the deadlines they hold, in one transaction where the store has them;
    // a row whose deadline has passed may be left out. The number of rows written.
    virtual SessionTask<std::uint64_t> import_rows(const base::StoredTable& table,
                                                   std::span<const base::StoredRow> rows) = 0;
};

// The scheme as the stores keep it: its JSON string, quotation marks included ("\"up\"").
std::string scheme_text(AuthScheme scheme);

}  // namespace sentrel::session

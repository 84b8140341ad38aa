#pragma once
// The session store on Redis: one string key per session ("session:" + id, the session as JSON,
// expiring at its idle deadline) and one set per client ("user_sessions:" + realm id + ":" +
// user name + ":" + scheme text) holding the client's session ids. Key expiry does the work of
// the stale-session collector, so delete_expired_sessions does nothing.
//
// Commands of one operation go one after the other, without MULTI or WATCH, between those of
// other requests: each acts on whatever it finds, and expiring or deleting a key that just went is
// no error.

#include "drivers/redis/client.hpp"
#include "session/session_store.hpp"
#include "session/session_time.hpp"

namespace sentrel::session {

class RedisSessionStore final : public SessionStore {
public:
    // Takes the client over; does not contact the server.
    explicit RedisSessionStore(drivers::RedisClient client, UnixClock clock = unix_now);

    SessionTask<void> upsert_session(std::string_view session_id, const Realm& realm,
                                     const AuthenticatedClientScheme& client,
                                     std::string_view cookie_string) override;
    SessionTask<std::optional<SessionData>> get_session(std::string_view session_id) override;
    SessionTask<std::vector<ListedSession>> get_sessions_for_clients(
        std::string_view realm_id, std::span<const AuthenticatedClientScheme> clients) override;
    SessionTask<void> delete_sessions(std::span<const std::string> session_ids) override;
    SessionTask<std::uint64_t> delete_expired_sessions() override;
    SessionTask<void> delete_sessions_for_realm(std::string_view realm_id, std::optional<AuthScheme> scheme) override;
    SessionTask<void> ping() override;
    SessionTask<LoginCharge> charge_login(const LoginAccount& account, const LoginGuess& guess,
                                          std::int64_t now_ms) override;
    SessionTask<void> take_back_login(const LoginAccount& account, std::string_view client,
                                      const LoginCharge& charge) override;
    SessionTask<void> record_login_success(const LoginAccount& account, std::string_view client,
                                           std::int64_t now_ms) override;
    SessionTask<void> forget_known_clients(std::string_view realm_id, std::string_view username) override;
    SessionTask<void> clear_login_throttle(std::string_view realm_id, std::string_view username) override;
    // The rows of the SQL stores' tables, read from and written to the keys that hold them, the
    // key's expiry as the row's deadline; the pages follow SCAN's cursor.
    SessionTask<base::RowPage> export_rows(const base::StoredTable& table, const std::optional<base::StoredRow>& after,
                                           std::size_t limit) override;
    SessionTask<std::uint64_t> import_rows(const base::StoredTable& table,
                                           std::span<const base::StoredRow> rows) override;

private:
    drivers::RedisClient client_;
    UnixClock clock_;
};

}  // namespace sentrel::session

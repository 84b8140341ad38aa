/*
 * Wraps one session store behind the same interface, so that a caller cannot tell it from the
 * store itself. A call first makes the wrapped store's task, then hands it to the shared
 * `around_`, whose result the caller awaits. A derived class can override single operations and
 * leave the others to this one.
 */
#pragma once
// The session store's forwarding base, built as the credential store's
// (database/forwarding_database.hpp): every operation goes to the wrapped store, its task passed
// through `Around`, and an operation missing here fails the assertion at the end.

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include "session/session_store.hpp"

namespace sentrel::session {

// `Around` is called with a task of each result type used below, from void to base::RowPage, and
// must return something that converts to the same SessionTask, so a custom one needs a generic
// call operator. It sees only the task, not the arguments, so it cannot issue the operation a
// second time.
template <class Around = std::identity>
class ForwardingSessionStore : public SessionStore {
public:
    // `target` must not be null: the operations dereference it unchecked.
    explicit ForwardingSessionStore(std::shared_ptr<SessionStore> target, Around around = {})
        : target_(std::move(target)), around_(std::move(around)) {}

    // Views and spans are passed on uncopied, here and below, so the caller keeps what they point
    // to alive for as long as the wrapped store would need it.
    SessionTask<void> upsert_session(std::string_view session_id, const Realm& realm,
                                     const AuthenticatedClientScheme& client,
                                     std::string_view cookie_string) override {
        return around_(target_->upsert_session(session_id, realm, client, cookie_string));
    }
    SessionTask<std::optional<SessionData>> get_session(std::string_view session_id) override {
        return around_(target_->get_session(session_id));
    }
    SessionTask<std::vector<ListedSession>> get_sessions_for_clients(
        std::string_view realm_id, std::span<const AuthenticatedClientScheme> clients) override {
        return around_(target_->get_sessions_for_clients(realm_id, clients));
    }
    SessionTask<void> delete_sessions(std::span<const std::string> session_ids) override {
        return around_(target_->delete_sessions(session_ids));
    }
    SessionTask<std::uint64_t> delete_expired_sessions() override {
        return around_(target_->delete_expired_sessions());
    }
    SessionTask<void> delete_sessions_for_realm(std::string_view realm_id, std::optional<AuthScheme> scheme) override {
        return around_(target_->delete_sessions_for_realm(realm_id, scheme));
    }
    SessionTask<void> ping() override { return around_(target_->ping()); }

    // A client told to wait arrives as an ordinary LoginCharge with `charged` false, not as an
    // error, so an `Around` that looks only at errors does not notice it.
    SessionTask<LoginCharge> charge_login(const LoginAccount& account, const LoginGuess& guess,
                                          std::int64_t now_ms) override {
        return around_(target_->charge_login(account, guess, now_ms));
    }
    SessionTask<void> take_back_login(const LoginAccount& account, std::string_view client,
                                      const LoginCharge& charge) override {
        return around_(target_->take_back_login(account, client, charge));
    }
    SessionTask<void> record_login_success(const LoginAccount& account, std::string_view client,
                                           std::int64_t now_ms) override {
        return around_(target_->record_login_success(account, client, now_ms));
    }
    SessionTask<void> forget_known_clients(std::string_view realm_id, std::string_view username) override {
        return around_(target_->forget_known_clients(realm_id, username));
    }
    SessionTask<void> clear_login_throttle(std::string_view realm_id, std::string_view username) override {
        return around_(target_->clear_login_throttle(realm_id, username));
    }

    // No cursor is kept here: the position travels in `after`, so paging is entirely between the
    // caller and the wrapped store.
    SessionTask<base::RowPage> export_rows(const base::StoredTable& table, const std::optional<base::StoredRow>& after,
                                           std::size_t limit) override {
        return around_(target_->export_rows(table, after, limit));
    }
    SessionTask<std::uint64_t> import_rows(const base::StoredTable& table,
                                           std::span<const base::StoredRow> rows) override {
        return around_(target_->import_rows(table, rows));
    }

private:
    std::shared_ptr<SessionStore> target_;
    // Lets an empty `Around`, such as std::identity, take no space of its own.
    [[no_unique_address]] Around around_;
};

// Only pure virtual functions make the class abstract: an operation added to SessionStore with a
// body of its own would pass this check without being forwarded.
static_assert(!std::is_abstract_v<ForwardingSessionStore<>>,
              "ForwardingSessionStore must forward every SessionStore operation");

}  // namespace sentrel::session

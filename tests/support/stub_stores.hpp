#pragma once
// Credential and session stores that take no call: a test double derives from one and overrides
// only the operations its test uses. Any other call fails the test, naming the operation, and
// answers an Unexpected error.

#include <expected>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "database/database.hpp"
#include "session/session_store.hpp"

namespace sentrel::testing {

// Converts to the task of whichever operation returns it; `where` names that operation.
class StubCall {
public:
    explicit StubCall(std::source_location where) : where_(where) {}

    template <class T, class E>
    operator boost::asio::awaitable<std::expected<T, E>>() const {
        return refused<T, E>(operation(where_.function_name()));
    }

private:
    // "StubDatabase::get_realm" out of the function's full signature.
    static std::string operation(std::string_view signature) {
        signature = signature.substr(0, signature.find('('));
        signature = signature.substr(signature.rfind(' ') + 1);
        constexpr std::string_view own_namespace = "sentrel::testing::";
        if (signature.starts_with(own_namespace)) signature.remove_prefix(own_namespace.size());
        return std::string(signature);
    }

    template <class T, class E>
    static boost::asio::awaitable<std::expected<T, E>> refused(std::string operation) {
        const std::string message = operation + " was called, and the test's store does not override it";
        ADD_FAILURE() << message;
        co_return std::unexpected(E::Unexpected(message));
    }

    std::source_location where_;
};

inline StubCall refuse(std::source_location where = std::source_location::current()) { return StubCall(where); }

class StubDatabase : public database::Database {
public:
    database::DbTask<void> init() override { return refuse(); }
    database::DbTask<void> ping() override { return refuse(); }

    database::DbTask<void> create_realm(const database::Realm&) override { return refuse(); }
    database::DbTask<std::optional<database::Realm>> get_realm(std::string_view) override { return refuse(); }
    database::DbTask<void> update_realm(const database::Realm&) override { return refuse(); }
    database::DbTask<void> delete_realm(std::string_view) override { return refuse(); }
    database::DbTask<std::vector<database::Realm>> list_realms() override { return refuse(); }

    database::DbTask<void> create_userpass(const database::UserPass&) override { return refuse(); }
    database::DbTask<std::optional<database::UserPass>> get_userpass(std::string_view, std::string_view) override {
        return refuse();
    }
    database::DbTask<std::optional<database::UserPass>> get_userpass_with_password(std::string_view,
                                                                                   std::string_view) override {
        return refuse();
    }
    database::DbTask<void> update_userpass(const database::UserPass&) override { return refuse(); }
    database::DbTask<void> update_userpass_metadata(std::string_view, std::string_view, bool,
                                                    const std::vector<std::string>&) override {
        return refuse();
    }
    database::DbTask<bool> replace_checked_password(std::string_view, std::string_view, std::string_view,
                                                    std::string_view) override {
        return refuse();
    }
    database::DbTask<void> delete_userpass(std::string_view, std::string_view) override { return refuse(); }
    database::DbTask<void> delete_userpass_by_username(std::string_view) override { return refuse(); }
    database::DbTask<std::vector<database::UserPass>> list_userpass_by_realm(std::string_view) override {
        return refuse();
    }
    database::DbTask<std::vector<database::UserPass>> list_all_userpass() override { return refuse(); }
    database::DbTask<bool> validate_userpass(std::string_view, std::string_view, std::string_view) override {
        return refuse();
    }

    database::AdminWriteTask write_admins(database::AdminWrite) override { return refuse(); }
    database::DbTask<void> create_admin(const database::Admin&) override { return refuse(); }
    database::DbTask<std::optional<database::Admin>> get_admin(std::string_view) override { return refuse(); }
    database::DbTask<void> update_admin(const database::Admin&) override { return refuse(); }
    database::DbTask<void> delete_admin(std::string_view) override { return refuse(); }
    database::DbTask<std::vector<database::Admin>> list_admins() override { return refuse(); }
    database::DbTask<std::vector<database::Admin>> find_admins_by_auth_scheme(database::AuthScheme,
                                                                              std::string_view) override {
        return refuse();
    }
    database::DbTask<void> set_admin_login(std::string_view, std::string_view, std::string_view) override {
        return refuse();
    }

    database::DbTask<std::string> generate_totp_secret(std::string_view, std::string_view) override { return refuse(); }
    database::DbTask<database::TotpEnrolment> enable_totp(std::string_view, std::string_view, std::string_view,
                                                          std::string_view, const totp::TotpParams&,
                                                          std::optional<std::int64_t>) override {
        return refuse();
    }
    database::DbTask<bool> accept_totp_step(std::string_view, std::string_view, std::int64_t) override {
        return refuse();
    }
    database::DbTask<void> disable_totp(std::string_view, std::string_view) override { return refuse(); }
    database::DbTask<std::optional<database::StoredTotpSecret>> get_totp_secret(std::string_view,
                                                                                std::string_view) override {
        return refuse();
    }
    database::DbTask<std::optional<bool>> is_totp_enabled(std::string_view, std::string_view) override {
        return refuse();
    }

    database::DbTask<void> issue_app_token(const database::AppToken&) override { return refuse(); }
    database::DbTask<std::optional<database::AppToken>> lookup_app_token(database::ByteView) override {
        return refuse();
    }
    database::DbTask<void> renew_app_token(database::ByteView, std::uint64_t) override { return refuse(); }
    database::DbTask<void> revoke_app_token(database::ByteView) override { return refuse(); }

    database::DbTask<void> create_approle(const database::AppRole&) override { return refuse(); }
    database::DbTask<std::optional<database::AppRole>> get_approle_by_role_id(std::string_view) override {
        return refuse();
    }
    database::DbTask<std::optional<database::AppRole>> get_approle_by_name(std::string_view) override {
        return refuse();
    }
    database::DbTask<void> delete_approle(std::string_view) override { return refuse(); }
    database::DbTask<std::vector<std::string>> list_approle_names() override { return refuse(); }
    database::DbTask<void> create_secret_id(const database::AppSecretId&) override { return refuse(); }
    database::DbTask<std::optional<std::string>> consume_secret_id(std::string_view, database::ByteView) override {
        return refuse();
    }
    database::DbTask<void> destroy_secret_id(std::string_view, std::string_view) override { return refuse(); }

    database::DbTask<void> create_k8s_role(const database::K8sRole&) override { return refuse(); }
    database::DbTask<std::optional<database::K8sRole>> get_k8s_role(std::string_view) override { return refuse(); }
    database::DbTask<void> delete_k8s_role(std::string_view) override { return refuse(); }
    database::DbTask<std::vector<std::string>> list_k8s_role_names() override { return refuse(); }

    database::DbTask<base::RowPage> export_rows(const base::StoredTable&, const std::optional<base::StoredRow>&,
                                                std::size_t) override {
        return refuse();
    }
    database::DbTask<std::uint64_t> import_rows(const base::StoredTable&, std::span<const base::StoredRow>) override {
        return refuse();
    }
};

static_assert(!std::is_abstract_v<StubDatabase>, "StubDatabase must refuse every Database operation");

class StubSessionStore : public session::SessionStore {
public:
    session::SessionTask<void> upsert_session(std::string_view, const session::Realm&,
                                              const session::AuthenticatedClientScheme&, std::string_view) override {
        return refuse();
    }
    session::SessionTask<std::optional<session::SessionData>> get_session(std::string_view) override {
        return refuse();
    }
    session::SessionTask<std::vector<session::ListedSession>> get_sessions_for_clients(
        std::string_view, std::span<const session::AuthenticatedClientScheme>) override {
        return refuse();
    }
    session::SessionTask<void> delete_sessions(std::span<const std::string>) override { return refuse(); }
    session::SessionTask<std::uint64_t> delete_expired_sessions() override { return refuse(); }
    session::SessionTask<void> delete_sessions_for_realm(std::string_view, std::optional<session::AuthScheme>) override {
        return refuse();
    }
    session::SessionTask<void> ping() override { return refuse(); }

    session::SessionTask<session::LoginCharge> charge_login(const session::LoginAccount&, const session::LoginGuess&,
                                                            std::int64_t) override {
        return refuse();
    }
    session::SessionTask<void> take_back_login(const session::LoginAccount&, std::string_view,
                                               const session::LoginCharge&) override {
        return refuse();
    }
    session::SessionTask<void> record_login_success(const session::LoginAccount&, std::string_view,
                                                    std::int64_t) override {
        return refuse();
    }
    session::SessionTask<void> forget_known_clients(std::string_view, std::string_view) override { return refuse(); }
    session::SessionTask<void> clear_login_throttle(std::string_view, std::string_view) override { return refuse(); }

    session::SessionTask<base::RowPage> export_rows(const base::StoredTable&, const std::optional<base::StoredRow>&,
                                                    std::size_t) override {
        return refuse();
    }
    session::SessionTask<std::uint64_t> import_rows(const base::StoredTable&,
                                                    std::span<const base::StoredRow>) override {
        return refuse();
    }
};

static_assert(!std::is_abstract_v<StubSessionStore>, "StubSessionStore must refuse every SessionStore operation");

}  // namespace sentrel::testing

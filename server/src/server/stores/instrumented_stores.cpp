#include "server/stores/instrumented_stores.hpp"

#include <chrono>
#include <utility>

#include "metrics/registry.hpp"

namespace sentrel::server::stores {
using sentrel_client::models::Admin;
using sentrel_client::models::AuthScheme;
using sentrel_client::models::Realm;
using sentrel_client::models::UserPass;

namespace {

using Clock = std::chrono::steady_clock;
using session::AuthenticatedClientScheme;
using session::AuthError;
using session::SessionData;

// Refusals that the store answered (a wrong password, a taken id) are no store failure.
bool store_failed(const database::AuthDbError& error) {
    using Kind = database::AuthDbError::Kind;
    return error.kind() == Kind::Unexpected || error.kind() == Kind::Init || error.kind() == Kind::Query;
}

bool store_failed(const AuthError&) { return true; }

template <class T, class E>
boost::asio::awaitable<std::expected<T, E>> timed_on(metrics::Store store,
                                                    boost::asio::awaitable<std::expected<T, E>> task) {
    const Clock::time_point start = Clock::now();
    auto result = co_await std::move(task);
    metrics::registry().observe_store(store, Clock::now() - start, !result && store_failed(result.error()));
    co_return result;
}

class InstrumentedDatabase final : public database::Database {
public:
    explicit InstrumentedDatabase(std::shared_ptr<database::Database> inner) : inner_(std::move(inner)) {}

    database::DbTask<void> init() override { return timed(inner_->init()); }
    database::DbTask<void> initialize_db() override { return timed(inner_->initialize_db()); }
    database::DbTask<void> ping() override { return timed(inner_->ping()); }
    database::DbTask<void> create_realm(const Realm& realm) override { return timed(inner_->create_realm(realm)); }
    database::DbTask<std::optional<Realm>> get_realm(std::string_view realm_id) override {
        return timed(inner_->get_realm(realm_id));
    }
    database::DbTask<void> update_realm(const Realm& realm) override { return timed(inner_->update_realm(realm)); }
    database::DbTask<void> delete_realm(std::string_view realm_id) override { return timed(inner_->delete_realm(realm_id)); }
    database::DbTask<std::vector<Realm>> list_realms() override { return timed(inner_->list_realms()); }
    database::DbTask<void> create_userpass(const UserPass& credential) override {
        return timed(inner_->create_userpass(credential));
    }
    database::DbTask<std::optional<UserPass>> get_userpass(std::string_view realm_id, std::string_view username) override {
        return timed(inner_->get_userpass(realm_id, username));
    }
    database::DbTask<void> update_userpass(const UserPass& credential) override {
        return timed(inner_->update_userpass(credential));
    }
    database::DbTask<void> update_userpass_metadata(std::string_view realm_id, std::string_view username, bool change_password, const std::vector<std::string>& roles) override {
        return timed(inner_->update_userpass_metadata(realm_id, username, change_password, roles));
    }
    database::DbTask<bool> replace_checked_password(std::string_view realm_id, std::string_view username, std::string_view checked_hash, std::string_view new_hash) override {
        return timed(inner_->replace_checked_password(realm_id, username, checked_hash, new_hash));
    }
    database::DbTask<std::optional<UserPass>> get_userpass_with_password(std::string_view realm_id, std::string_view username) override {
        return timed(inner_->get_userpass_with_password(realm_id, username));
    }
    database::DbTask<void> set_admin_login(std::string_view admin_id, std::string_view username, std::string_view password_hash) override {
        return timed(inner_->set_admin_login(admin_id, username, password_hash));
    }
    database::DbTask<void> delete_userpass(std::string_view realm_id, std::string_view username) override {
        return timed(inner_->delete_userpass(realm_id, username));
    }
    database::DbTask<void> delete_userpass_by_username(std::string_view username) override {
        return timed(inner_->delete_userpass_by_username(username));
    }
    database::DbTask<std::vector<UserPass>> list_userpass_by_realm(std::string_view realm_id) override {
        return timed(inner_->list_userpass_by_realm(realm_id));
    }
    database::DbTask<std::vector<UserPass>> list_all_userpass() override { return timed(inner_->list_all_userpass()); }
    database::DbTask<bool> validate_userpass(std::string_view realm_id, std::string_view username, std::string_view password) override {
        return timed(inner_->validate_userpass(realm_id, username, password));
    }
    database::DbTask<void> create_admin(const Admin& admin) override { return timed(inner_->create_admin(admin)); }
    database::DbTask<std::optional<Admin>> get_admin(std::string_view admin_id) override {
        return timed(inner_->get_admin(admin_id));
    }
    database::DbTask<void> update_admin(const Admin& admin) override { return timed(inner_->update_admin(admin)); }
    database::DbTask<void> delete_admin(std::string_view admin_id) override { return timed(inner_->delete_admin(admin_id)); }
    database::DbTask<std::vector<Admin>> list_admins() override { return timed(inner_->list_admins()); }
    database::DbTask<std::vector<Admin>> find_admins_by_auth_scheme(AuthScheme scheme, std::string_view value) override {
        return timed(inner_->find_admins_by_auth_scheme(scheme, value));
    }
    database::DbTask<std::string> generate_totp_secret(std::string_view realm_id, std::string_view username) override {
        return timed(inner_->generate_totp_secret(realm_id, username));
    }
    database::DbTask<database::TotpEnrolment> enable_totp(std::string_view realm_id, std::string_view username,
                                                          std::string_view secret, std::string_view issuer,
                                                          std::optional<std::int64_t> verified_step) override {
        return timed(inner_->enable_totp(realm_id, username, secret, issuer, verified_step));
    }
    database::DbTask<bool> accept_totp_step(std::string_view realm_id, std::string_view username,
                                            std::int64_t step_start) override {
        return timed(inner_->accept_totp_step(realm_id, username, step_start));
    }
    database::DbTask<void> disable_totp(std::string_view realm_id, std::string_view username) override {
        return timed(inner_->disable_totp(realm_id, username));
    }
    database::DbTask<std::optional<std::string>> get_totp_secret(std::string_view realm_id, std::string_view username) override {
        return timed(inner_->get_totp_secret(realm_id, username));
    }
    database::DbTask<std::optional<bool>> is_totp_enabled(std::string_view realm_id, std::string_view username) override {
        return timed(inner_->is_totp_enabled(realm_id, username));
    }
    database::DbTask<void> issue_app_token(const database::AppToken& token) override { return timed(inner_->issue_app_token(token)); }
    database::DbTask<std::optional<database::AppToken>> lookup_app_token(database::ByteView token_hash) override {
        return timed(inner_->lookup_app_token(token_hash));
    }
    database::DbTask<void> renew_app_token(database::ByteView token_hash) override { return timed(inner_->renew_app_token(token_hash)); }
    database::DbTask<void> revoke_app_token(database::ByteView token_hash) override { return timed(inner_->revoke_app_token(token_hash)); }
    database::DbTask<void> create_approle(const database::AppRole& role) override { return timed(inner_->create_approle(role)); }
    database::DbTask<std::optional<database::AppRole>> get_approle_by_role_id(std::string_view role_id) override {
        return timed(inner_->get_approle_by_role_id(role_id));
    }
    database::DbTask<std::optional<database::AppRole>> get_approle_by_name(std::string_view name) override {
        return timed(inner_->get_approle_by_name(name));
    }
    database::DbTask<void> delete_approle(std::string_view name) override { return timed(inner_->delete_approle(name)); }
    database::DbTask<std::vector<std::string>> list_approle_names() override { return timed(inner_->list_approle_names()); }
    database::DbTask<void> create_secret_id(const database::AppSecretId& secret_id) override {
        return timed(inner_->create_secret_id(secret_id));
    }
    database::DbTask<std::optional<std::string>> consume_secret_id(std::string_view role_name, database::ByteView secret_id_hash) override {
        return timed(inner_->consume_secret_id(role_name, secret_id_hash));
    }
    database::DbTask<void> destroy_secret_id(std::string_view role_name, std::string_view accessor) override {
        return timed(inner_->destroy_secret_id(role_name, accessor));
    }
    database::DbTask<void> create_k8s_role(const database::K8sRole& role) override { return timed(inner_->create_k8s_role(role)); }
    database::DbTask<std::optional<database::K8sRole>> get_k8s_role(std::string_view name) override {
        return timed(inner_->get_k8s_role(name));
    }
    database::DbTask<void> delete_k8s_role(std::string_view name) override { return timed(inner_->delete_k8s_role(name)); }
    database::DbTask<std::vector<std::string>> list_k8s_role_names() override { return timed(inner_->list_k8s_role_names()); }

private:
    template <class T>
    static database::DbTask<T> timed(database::DbTask<T> task) {
        return timed_on(metrics::Store::credentials, std::move(task));
    }

    std::shared_ptr<database::Database> inner_;
};

class InstrumentedSessionStore final : public session::SessionStore {
public:
    explicit InstrumentedSessionStore(std::shared_ptr<SessionStore> inner) : inner_(std::move(inner)) {}

    session::SessionTask<void> upsert_session(std::string_view session_id, const Realm& realm,
                                              const AuthenticatedClientScheme& client,
                                              std::string_view cookie_string) override {
        return timed(inner_->upsert_session(session_id, realm, client, cookie_string));
    }
    session::SessionTask<std::optional<SessionData>> get_session(std::string_view session_id) override {
        return timed(inner_->get_session(session_id));
    }
    session::SessionTask<std::vector<SessionData>> get_sessions_for_clients(
        std::string_view realm_id, std::span<const AuthenticatedClientScheme> clients) override {
        return timed(inner_->get_sessions_for_clients(realm_id, clients));
    }
    session::SessionTask<void> delete_sessions(std::span<const std::string> session_ids) override {
        return timed(inner_->delete_sessions(session_ids));
    }
    session::SessionTask<void> delete_expired_sessions() override { return timed(inner_->delete_expired_sessions()); }
    session::SessionTask<void> delete_sessions_for_realm(std::string_view realm_id) override {
        return timed(inner_->delete_sessions_for_realm(realm_id));
    }
    session::SessionTask<void> ping() override { return timed(inner_->ping()); }
    session::SessionTask<std::optional<session::LoginFailures>> get_login_failures(std::string_view realm_id,
                                                                                   std::string_view username,
                                                                                   std::int64_t now_ms) override {
        return timed(inner_->get_login_failures(realm_id, username, now_ms));
    }
    session::SessionTask<void> record_login_failure(std::string_view realm_id, std::string_view username,
                                                    std::int64_t now_ms) override {
        return timed(inner_->record_login_failure(realm_id, username, now_ms));
    }
    session::SessionTask<void> clear_login_failures(std::string_view realm_id, std::string_view username) override {
        return timed(inner_->clear_login_failures(realm_id, username));
    }

private:
    template <class T>
    static session::SessionTask<T> timed(session::SessionTask<T> task) {
        return timed_on(metrics::Store::sessions, std::move(task));
    }

    std::shared_ptr<SessionStore> inner_;
};

}  // namespace

std::shared_ptr<database::Database> instrumented(std::shared_ptr<database::Database> inner, std::string_view backend) {
    metrics::registry().set_store_backend(metrics::Store::credentials, backend);
    return std::make_shared<InstrumentedDatabase>(std::move(inner));
}

std::shared_ptr<session::SessionStore> instrumented(std::shared_ptr<session::SessionStore> inner,
                                                    std::string_view backend) {
    metrics::registry().set_store_backend(metrics::Store::sessions, backend);
    return std::make_shared<InstrumentedSessionStore>(std::move(inner));
}

}  // namespace sentrel::server::stores

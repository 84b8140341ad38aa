/*
 * Passes each call to target_ and hands the task that comes back to around_, whose result the
 * caller awaits; the forwarders are plain functions and add no coroutine of their own. The
 * exception is write_admins, which goes to the target unwrapped and instead gives the callback a
 * short-lived decorator around the transaction's store, so that the operations inside are wrapped
 * one by one. The decorator keeps no state besides the shared target and the Around object.
 */
#pragma once
// A credential store that hands every operation to another one, each call's task passed through
// `Around` (unchanged by default). A decorator derives from it and overrides only the operations
// it changes, or gives it an `Around` that wraps every call alike, as the metrics do.
//
// Every operation of Database is pure: one missing below leaves this class abstract, which the
// assertion at the end turns into a compile error, so no decorator silently skips an operation.

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include "database/database.hpp"

namespace sentrel::database {

// `Around` is called as `around(task)` with each operation's task of the wrapped store and
// returns the task the caller awaits; the caller's arguments outlive it, as for any operation.
template <class Around = std::identity>
class ForwardingDatabase : public Database {
public:
    // `target` must not be null, since every operation dereferences it without a check. Sharing
    // ownership keeps the wrapped store alive as long as the decorator, even if the creator drops
    // its own pointer.
    explicit ForwardingDatabase(std::shared_ptr<Database> target, Around around = {})
        : target_(std::move(target)), around_(std::move(around)) {}

    // With std::identity, around_ returns a reference to the temporary task, and the returned
    // DbTask is moved out of it before the temporary ends. An Around of another kind must likewise
    // return something that a DbTask of the same result type can be made from.
    DbTask<void> init() override { return around_(target_->init()); }
    DbTask<void> ping() override { return around_(target_->ping()); }

    DbTask<void> create_realm(const Realm& realm) override { return around_(target_->create_realm(realm)); }
    DbTask<std::optional<Realm>> get_realm(std::string_view realm_id) override {
        return around_(target_->get_realm(realm_id));
    }
    DbTask<void> update_realm(const Realm& realm) override { return around_(target_->update_realm(realm)); }
    DbTask<void> delete_realm(std::string_view realm_id) override { return around_(target_->delete_realm(realm_id)); }
    DbTask<std::vector<Realm>> list_realms() override { return around_(target_->list_realms()); }

    DbTask<void> create_userpass(const UserPass& credential) override {
        return around_(target_->create_userpass(credential));
    }
    DbTask<std::optional<UserPass>> get_userpass(std::string_view realm_id, std::string_view username) override {
        return around_(target_->get_userpass(realm_id, username));
    }
    // Goes to the target's own operation and not to the general version in database.cpp, which
    // would list the whole realm through this decorator; a target with a direct lookup keeps using
    // it, and Around sees one call under its own result type.
    DbTask<std::optional<UserPass>> get_userpass_with_password(std::string_view realm_id,
                                                               std::string_view username) override {
        return around_(target_->get_userpass_with_password(realm_id, username));
    }
    DbTask<void> update_userpass(const UserPass& credential) override {
        return around_(target_->update_userpass(credential));
    }
    DbTask<void> update_userpass_metadata(std::string_view realm_id, std::string_view username, bool change_password,
                                          const std::vector<std::string>& roles) override {
        return around_(target_->update_userpass_metadata(realm_id, username, change_password, roles));
    }
    DbTask<bool> replace_checked_password(std::string_view realm_id, std::string_view username,
                                          std::string_view checked_hash, std::string_view new_hash) override {
        return around_(target_->replace_checked_password(realm_id, username, checked_hash, new_hash));
    }
    DbTask<void> delete_userpass(std::string_view realm_id, std::string_view username) override {
        return around_(target_->delete_userpass(realm_id, username));
    }
    DbTask<void> delete_userpass_by_username(std::string_view username) override {
        return around_(target_->delete_userpass_by_username(username));
    }
    DbTask<std::vector<UserPass>> list_userpass_by_realm(std::string_view realm_id) override {
        return around_(target_->list_userpass_by_realm(realm_id));
    }
    DbTask<std::vector<UserPass>> list_all_userpass() override { return around_(target_->list_all_userpass()); }
    // The plain password goes to the target alone: around_ is given the resulting task, not the
    // arguments. An Around that needs to know which operation or user it serves cannot learn it
    // from this call.
    DbTask<bool> validate_userpass(std::string_view realm_id, std::string_view username,
                                   std::string_view password) override {
        return around_(target_->validate_userpass(realm_id, username, password));
    }

    // The operations inside the write pass through `Around` too.
    AdminWriteTask write_admins(AdminWrite write) override {
        // The result is not passed through around_, so a wrapper that counts calls sees the
        // operations inside the write but not the write itself. The lambda keeps `write` by value
        // because the target may run it after this function has returned, but it holds `this` as a
        // plain pointer: the decorator must live until the returned task has finished.
        return target_->write_admins(
            [this, write = std::move(write)](Database& transaction) { return forwarded(write, transaction); });
    }
    DbTask<void> create_admin(const Admin& admin) override { return around_(target_->create_admin(admin)); }
    DbTask<std::optional<Admin>> get_admin(std::string_view admin_id) override {
        return around_(target_->get_admin(admin_id));
    }
    DbTask<void> update_admin(const Admin& admin) override { return around_(target_->update_admin(admin)); }
    DbTask<void> delete_admin(std::string_view admin_id) override { return around_(target_->delete_admin(admin_id)); }
    DbTask<std::vector<Admin>> list_admins() override { return around_(target_->list_admins()); }
    DbTask<std::vector<Admin>> find_admins_by_auth_scheme(AuthScheme scheme, std::string_view value) override {
        return around_(target_->find_admins_by_auth_scheme(scheme, value));
    }
    // The target has to do this as one call, because the stores run it as their serialised write.
    // Composing it here from get_admin, update_userpass and update_admin would let another change
    // come in between the steps.
    DbTask<void> set_admin_login(std::string_view admin_id, std::string_view username,
                                 std::string_view password_hash) override {
        return around_(target_->set_admin_login(admin_id, username, password_hash));
    }

    DbTask<std::string> generate_totp_secret(std::string_view realm_id, std::string_view username) override {
        return around_(target_->generate_totp_secret(realm_id, username));
    }
    DbTask<TotpEnrolment> enable_totp(std::string_view realm_id, std::string_view username, std::string_view secret,
                                      std::string_view issuer, const totp::TotpParams& params,
                                      std::optional<std::int64_t> verified_step) override {
        return around_(target_->enable_totp(realm_id, username, secret, issuer, params, verified_step));
    }
    DbTask<bool> accept_totp_step(std::string_view realm_id, std::string_view username,
                                  std::int64_t step_start) override {
        return around_(target_->accept_totp_step(realm_id, username, step_start));
    }
    DbTask<void> disable_totp(std::string_view realm_id, std::string_view username) override {
        return around_(target_->disable_totp(realm_id, username));
    }
    DbTask<std::optional<StoredTotpSecret>> get_totp_secret(std::string_view realm_id,
                                                            std::string_view username) override {
        return around_(target_->get_totp_secret(realm_id, username));
    }
    DbTask<std::optional<bool>> is_totp_enabled(std::string_view realm_id, std::string_view username) override {
        return around_(target_->is_totp_enabled(realm_id, username));
    }

    DbTask<void> issue_app_token(const AppToken& token) override { return around_(target_->issue_app_token(token)); }
    DbTask<std::optional<AppToken>> lookup_app_token(ByteView token_hash) override {
        return around_(target_->lookup_app_token(token_hash));
    }
    DbTask<void> renew_app_token(ByteView token_hash, std::uint64_t max_ttl_secs) override {
        return around_(target_->renew_app_token(token_hash, max_ttl_secs));
    }
    DbTask<void> revoke_app_token(ByteView token_hash) override {
        return around_(target_->revoke_app_token(token_hash));
    }

    DbTask<void> create_approle(const AppRole& role) override { return around_(target_->create_approle(role)); }
    DbTask<std::optional<AppRole>> get_approle_by_role_id(std::string_view role_id) override {
        return around_(target_->get_approle_by_role_id(role_id));
    }
    DbTask<std::optional<AppRole>> get_approle_by_name(std::string_view name) override {
        return around_(target_->get_approle_by_name(name));
    }
    DbTask<void> delete_approle(std::string_view name) override { return around_(target_->delete_approle(name)); }
    DbTask<std::vector<std::string>> list_approle_names() override { return around_(target_->list_approle_names()); }
    DbTask<void> create_secret_id(const AppSecretId& secret_id) override {
        return around_(target_->create_secret_id(secret_id));
    }
    // Each call can spend a use, so it is forwarded exactly once. A decorator that asked again
    // after an answer would spend two: with one use left, the first call deletes the secret id and
    // returns its accessor, and the second returns nothing.
    DbTask<std::optional<std::string>> consume_secret_id(std::string_view role_name,
                                                         ByteView secret_id_hash) override {
        return around_(target_->consume_secret_id(role_name, secret_id_hash));
    }
    DbTask<void> destroy_secret_id(std::string_view role_name, std::string_view accessor) override {
        return around_(target_->destroy_secret_id(role_name, accessor));
    }

    DbTask<void> create_k8s_role(const K8sRole& role) override { return around_(target_->create_k8s_role(role)); }
    DbTask<std::optional<K8sRole>> get_k8s_role(std::string_view name) override {
        return around_(target_->get_k8s_role(name));
    }
    DbTask<void> delete_k8s_role(std::string_view name) override { return around_(target_->delete_k8s_role(name)); }
    DbTask<std::vector<std::string>> list_k8s_role_names() override {
        return around_(target_->list_k8s_role_names());
    }

    // `table` and `after` are passed on by reference, so the caller keeps both alive until the
    // page has arrived, and only then moves `after` on to the page's `next`.
    DbTask<base::RowPage> export_rows(const base::StoredTable& table, const std::optional<base::StoredRow>& after,
                                      std::size_t limit) override {
        return around_(target_->export_rows(table, after, limit));
    }
    // The span does not own the rows; they must stay in place and unchanged until the task is
    // done.
    DbTask<std::uint64_t> import_rows(const base::StoredTable& table, std::span<const base::StoredRow> rows) override {
        return around_(target_->import_rows(table, rows));
    }

private:
    // `write` given the transaction's store behind a decorator like this one, which does not own it.
    AdminWriteTask forwarded(const AdminWrite& write, Database& transaction) const {
        // The aliasing constructor with an empty owner gives a pointer that deletes nothing, so
        // the transaction's store stays with whoever opened it. `within` has this class's type,
        // not that of a derived decorator: operations overridden further down do not apply inside
        // the transaction unless that decorator overrides write_admins as well. around_ is copied,
        // so counters it keeps must be shared through a pointer or reference to add up.
        ForwardingDatabase within(std::shared_ptr<Database>(std::shared_ptr<Database>(), &transaction), around_);
        // Awaited here and not returned as a task, because `within` lives in this coroutine's
        // frame and `write` uses it by reference until it ends.
        co_return co_await write(within);
    }

    std::shared_ptr<Database> target_;
    // Called with tasks of many result types, such as void, bool and optional records, so its call
    // operator has to be generic. The attribute lets an Around without state take up no room.
    [[no_unique_address]] Around around_;
};

// Checks the default instance, which is enough for the others: the set of overrides does not
// depend on Around.
static_assert(!std::is_abstract_v<ForwardingDatabase<>>, "ForwardingDatabase must forward every Database operation");

}  // namespace sentrel::database

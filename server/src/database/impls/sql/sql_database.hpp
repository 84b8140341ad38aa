#pragma once
// The credential store on an SQL database. It holds the connection pool; every operation takes a
// pooled connection for its statements and gives it back, and where the dialect batches reads, the
// realm reads of one event loop share one (LoopBatches). `Dialect` supplies what the databases
// do differently: the pool, the statement texts and schema, and the few rules in which their
// logic differs.

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "database/database.hpp"
#include "database/impls/sql/admin_writes.hpp"
#include "sql/loop_batches.hpp"
#include "drivers/core/store_access.hpp"
#include "runtime/blocking_pool.hpp"

namespace sentrel::database {

template <class Dialect>
class SqlDatabase final : public Database {
public:
    // Passwords are hashed and checked on `hashing`, which outlives the store.
    SqlDatabase(typename Dialect::Pool pool, runtime::BlockingPool& hashing);

    // Checks the schema's version and, where `older` says so, upgrades it and seeds an empty
    // store with an initial password of at least `seed_floor` code points; without a floor (a
    // copy's target) it seeds nothing. init() is open_schema(Upgrade) with the default floor.
    DbTask<void> open_schema(drivers::OlderSchema older, std::optional<std::uint32_t> seed_floor);
    DbTask<void> init() override;
    DbTask<void> ping() override;

    DbTask<void> create_realm(const Realm& realm) override;
    DbTask<std::optional<Realm>> get_realm(std::string_view realm_id) override;
    DbTask<void> update_realm(const Realm& realm) override;
    DbTask<void> delete_realm(std::string_view realm_id) override;
    DbTask<std::vector<Realm>> list_realms() override;

    DbTask<void> create_userpass(const UserPass& credential) override;
    DbTask<std::optional<UserPass>> get_userpass(std::string_view realm_id, std::string_view username) override;
    DbTask<std::optional<UserPass>> get_userpass_with_password(std::string_view realm_id,
                                                               std::string_view username) override;
    DbTask<void> update_userpass(const UserPass& credential) override;
    DbTask<void> update_userpass_metadata(std::string_view realm_id, std::string_view username,
                                          bool change_password, const std::vector<std::string>& roles) override;
    DbTask<bool> replace_checked_password(std::string_view realm_id, std::string_view username,
                                          std::string_view checked_hash, std::string_view new_hash) override;
    DbTask<void> delete_userpass(std::string_view realm_id, std::string_view username) override;
    DbTask<void> delete_userpass_by_username(std::string_view username) override;
    DbTask<std::vector<UserPass>> list_userpass_by_realm(std::string_view realm_id) override;
    DbTask<std::vector<UserPass>> list_all_userpass() override;
    DbTask<bool> validate_userpass(std::string_view realm_id, std::string_view username,
                                   std::string_view password) override;

    AdminWriteTask write_admins(AdminWrite write) override;
    DbTask<void> create_admin(const Admin& admin) override;
    DbTask<std::optional<Admin>> get_admin(std::string_view admin_id) override;
    DbTask<void> update_admin(const Admin& admin) override;
    DbTask<void> delete_admin(std::string_view admin_id) override;
    DbTask<std::vector<Admin>> list_admins() override;
    DbTask<std::vector<Admin>> find_admins_by_auth_scheme(AuthScheme scheme, std::string_view value) override;
    DbTask<void> set_admin_login(std::string_view admin_id, std::string_view username,
                                 std::string_view password_hash) override;

    DbTask<std::string> generate_totp_secret(std::string_view realm_id, std::string_view username) override;
    DbTask<TotpEnrolment> enable_totp(std::string_view realm_id, std::string_view username, std::string_view secret,
                                      std::string_view issuer, const totp::TotpParams& params,
                                      std::optional<std::int64_t> verified_step) override;
    DbTask<bool> accept_totp_step(std::string_view realm_id, std::string_view username,
                                  std::int64_t step_start) override;
    DbTask<void> disable_totp(std::string_view realm_id, std::string_view username) override;
    DbTask<std::optional<StoredTotpSecret>> get_totp_secret(std::string_view realm_id,
                                                            std::string_view username) override;
    DbTask<std::optional<bool>> is_totp_enabled(std::string_view realm_id, std::string_view username) override;

    DbTask<void> issue_app_token(const AppToken& token) override;
    DbTask<std::optional<AppToken>> lookup_app_token(ByteView token_hash) override;
    DbTask<void> renew_app_token(ByteView token_hash, std::uint64_t max_ttl_secs) override;
    DbTask<void> revoke_app_token(ByteView token_hash) override;

    DbTask<void> create_approle(const AppRole& role) override;
    DbTask<std::optional<AppRole>> get_approle_by_role_id(std::string_view role_id) override;
    DbTask<std::optional<AppRole>> get_approle_by_name(std::string_view name) override;
    DbTask<void> delete_approle(std::string_view name) override;
    DbTask<std::vector<std::string>> list_approle_names() override;
    DbTask<void> create_secret_id(const AppSecretId& secret_id) override;
    DbTask<std::optional<std::string>> consume_secret_id(std::string_view role_name, ByteView secret_id_hash) override;
    DbTask<void> destroy_secret_id(std::string_view role_name, std::string_view accessor) override;

    DbTask<void> create_k8s_role(const K8sRole& role) override;
    DbTask<std::optional<K8sRole>> get_k8s_role(std::string_view name) override;
    DbTask<void> delete_k8s_role(std::string_view name) override;
    DbTask<std::vector<std::string>> list_k8s_role_names() override;

    DbTask<base::RowPage> export_rows(const base::StoredTable& table, const std::optional<base::StoredRow>& after,
                                      std::size_t limit) override;
    DbTask<std::uint64_t> import_rows(const base::StoredTable& table, std::span<const base::StoredRow> rows) override;

private:
    using Connection = typename Dialect::Connection;
    using Lease = drivers::Lease<Connection>;

    // The store as seen from inside an administrator write, on the write's connection.
    SqlDatabase(typename Dialect::Pool pool, runtime::BlockingPool& hashing, Lease& transaction)
        : pool_(std::move(pool)), hashing_(&hashing), transaction_(&transaction) {}

    // Runs `work(connection)` on a pooled connection, or on the write's own inside one.
    template <drivers::Access access = drivers::Access::read_write, class F>
    boost::asio::awaitable<std::invoke_result_t<F&, Connection&>> connected(F work) const {
        if (transaction_) return transaction_->run(std::move(work));
        return sql_store::Sql::with_connection<access>(pool_, std::move(work));
    }

    // Runs `write()` on `db` as a serialised administrator write of its own, or as a part of the
    // one it runs inside, which holds the lock and checks at its end.
    template <class Write>
    auto serialised(Connection& db, Write write) const {
        if (transaction_) return write();
        return sql_store::write_admins<Dialect>(db, std::move(write));
    }

    // The realm reads of a dialect whose reads are batched.
    using RealmReads = std::conditional_t<(Dialect::reads_batched_up_to > 0),
                                          std::optional<sql::LoopBatches<std::string, std::optional<Realm>, AuthDbError>>,
                                          std::monostate>;

    typename Dialect::Pool pool_;
    runtime::BlockingPool* hashing_;
    [[no_unique_address]] RealmReads realm_reads_;
    // The lease of the administrator write that this store runs inside; null for the store itself.
    Lease* transaction_ = nullptr;
};

}  // namespace sentrel::database

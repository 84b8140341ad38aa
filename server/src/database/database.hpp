#pragma once
// The credential store: realms, username/password credentials, administrators, TOTP enrolment,
// app tokens, AppRole roles with their secret ids, and Kubernetes login roles.
//
// Every operation is a coroutine; arguments are borrowed until the returned task completes.
// Lookups answer an empty optional when nothing matches; updates and deletes of missing rows
// succeed unless an operation says otherwise. One object serves every worker concurrently.
//
// Every operation is pure, so that a new one fails to compile in the forwarding base
// (forwarding_database.hpp) and the tests' stub until each passes it on or refuses it.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/stored_rows.hpp"
#include "database/errors.hpp"
#include "database/records.hpp"
#include "sentrel_client/models/admin.hpp"
#include "sentrel_client/models/auth_scheme.hpp"
#include "sentrel_client/models/realm.hpp"
#include "sentrel_client/models/user_pass.hpp"
#include "totp/totp_params.hpp"

namespace sentrel::database {

// What became of an enrolment: enabled, no administrator has that id and a username/password
// or JWT identity, or the verifying code's step was not later than the last accepted one.
enum class TotpEnrolment { enabled, no_administrator, step_used };

// An enrolment's secret (Base32, as enrolled) and the otpauth URL stored with it, whose
// parameters decide its codes.
struct StoredTotpSecret {
    std::string secret;
    std::optional<std::string> auth_url;

    friend bool operator==(const StoredTotpSecret&, const StoredTotpSecret&) = default;
};

template <class T>
using DbTask = boost::asio::awaitable<std::expected<T, AuthDbError>>;

class Database;

// A change of the records that decide who administers the server, which checks what the caller
// may do against what it reads: it reads and writes through the Database it is given, and
// answers its refusal, or a store failure converted by to_auth_error.
using AdminWriteTask = boost::asio::awaitable<std::expected<void, sentrel_client::error::AuthError>>;
using AdminWrite = std::function<AdminWriteTask(Database& store)>;

using ByteView = std::span<const std::uint8_t>;
using sentrel_client::models::Admin;
using sentrel_client::models::AuthScheme;
using sentrel_client::models::Realm;
using sentrel_client::models::UserPass;

class Database {
public:
    virtual ~Database() = default;

    // Creates the schema, adds missing columns and seeds an empty store (initialize_db, with the
    // default password floor). Runs once, before the store is shared.
    virtual DbTask<void> init() = 0;
    // First-start seeding of realm "_", its credential "admin" and the super administrator
    // "admin", through the operations below; the same for every backend. The initial password
    // must hold `min_password_length` code points, or nothing is written.
    DbTask<void> initialize_db(std::uint32_t min_password_length);
    // One cheap round trip to the store ("SELECT 1"), to tell whether it answers.
    virtual DbTask<void> ping() = 0;

    // Realms. create_realm reports a taken id as Conflict.
    virtual DbTask<void> create_realm(const Realm& realm) = 0;
    virtual DbTask<std::optional<Realm>> get_realm(std::string_view realm_id) = 0;
    virtual DbTask<void> update_realm(const Realm& realm) = 0;
    // Its credentials and administrator links go with it.
    virtual DbTask<void> delete_realm(std::string_view realm_id) = 0;
    virtual DbTask<std::vector<Realm>> list_realms() = 0;

    // Credentials. `password_hash` is a PHC string, stored as given. create_userpass reports a
    // taken (realm, username) as Conflict.
    virtual DbTask<void> create_userpass(const UserPass& credential) = 0;
    // Without the password: `password_hash` is empty.
    virtual DbTask<std::optional<UserPass>> get_userpass(std::string_view realm_id, std::string_view username) = 0;
    // With the stored PHC string, read in one statement: what a login checks a password against
    // and reads again once its session is stored.
    virtual DbTask<std::optional<UserPass>> get_userpass_with_password(std::string_view realm_id,
                                                                       std::string_view username) = 0;
    virtual DbTask<void> update_userpass(const UserPass& credential) = 0;
    virtual DbTask<void> update_userpass_metadata(std::string_view realm_id, std::string_view username,
                                                  bool change_password, const std::vector<std::string>& roles) = 0;
    // A user's own password change: `new_hash` replaces the stored PHC string and the mark for a
    // change is cleared, in one statement that writes only those and only while the stored string
    // is still `checked_hash`, the one the user's password was checked against. False, with
    // nothing written, when the credential is gone or its password was replaced meanwhile.
    virtual DbTask<bool> replace_checked_password(std::string_view realm_id, std::string_view username,
                                                  std::string_view checked_hash, std::string_view new_hash) = 0;
    virtual DbTask<void> delete_userpass(std::string_view realm_id, std::string_view username) = 0;
    // In every realm.
    virtual DbTask<void> delete_userpass_by_username(std::string_view username) = 0;
    // With the stored PHC strings.
    virtual DbTask<std::vector<UserPass>> list_userpass_by_realm(std::string_view realm_id) = 0;
    virtual DbTask<std::vector<UserPass>> list_all_userpass() = 0;
    // The credential's change_password flag when the password verifies; InvalidCredentials for
    // an unknown credential and a wrong password alike.
    virtual DbTask<bool> validate_userpass(std::string_view realm_id, std::string_view username,
                                           std::string_view password) = 0;

    // Writes that decide who administers the server run one at a time, each checking what it
    // must within its own transaction:
    // - create_admin and update_admin report as Conflict "another administrator already holds
    //   this identity" a record with an identity that another record holds;
    // - update_admin, delete_admin, delete_userpass and delete_realm of realm "_", and
    //   delete_userpass_by_username, report as Conflict "the last super administrator cannot be
    //   removed" a write that would leave no super administrator able to log in (listed in "_",
    //   with a jwt, fido2, digital credentials or certificate identity, or a userpass naming a
    //   credential of "_") where there was one. A refused write changes nothing.
    //
    // write_admins runs a change that reads before it writes as one such write: every operation
    // that `write` makes on the store it is given runs in the write's transaction, on its own
    // connection, which holds the lock of administrator writes from the start, so nothing that
    // `write` read changes before it commits. It commits when `write` succeeds and the checks
    // above pass, else it changes nothing and answers the refusal. Inside, the operations run
    // one at a time, and none may be used once `write` is done; a write_admins inside runs in the
    // same transaction.
    virtual AdminWriteTask write_admins(AdminWrite write) = 0;

    // Administrators, each with its realm links. create_admin reports a taken id as Conflict.
    virtual DbTask<void> create_admin(const Admin& admin) = 0;
    virtual DbTask<std::optional<Admin>> get_admin(std::string_view admin_id) = 0;
    // Replaces every field and the realm links.
    virtual DbTask<void> update_admin(const Admin& admin) = 0;
    virtual DbTask<void> delete_admin(std::string_view admin_id) = 0;
    virtual DbTask<std::vector<Admin>> list_admins() = 0;
    // Administrators whose identity under `scheme` equals `value`.
    virtual DbTask<std::vector<Admin>> find_admins_by_auth_scheme(AuthScheme scheme, std::string_view value) = 0;
    // The recovery of a super administrator's login, as one serialised administrator write: the
    // PHC string on its credential `username` of realm "_" (created when missing, its mark for a
    // change cleared), and `username` named as the record's `userpass` when it names none.
    // Conflict when the record is gone, is no super administrator's, names another `userpass`,
    // or another record holds `username`.
    virtual DbTask<void> set_admin_login(std::string_view admin_id, std::string_view username,
                                         std::string_view password_hash) = 0;

    // TOTP enrolment, kept on the administrator whose id is the user name and that has a
    // username/password or JWT identity; the realm takes no part.
    // A fresh Base32 secret; stores nothing.
    virtual DbTask<std::string> generate_totp_secret(std::string_view realm_id, std::string_view username) = 0;
    // Stores the secret, with the otpauth URL of `params` (all three named), and switches TOTP on.
    // `verified_step` is the start (Unix seconds) of the
    // step whose code proved the secret: it becomes the last accepted step, and unless it is later
    // than the one stored the enrolment is refused (step_used) and nothing changes. Without it the
    // last accepted step is kept.
    virtual DbTask<TotpEnrolment> enable_totp(std::string_view realm_id, std::string_view username,
                                              std::string_view secret, std::string_view issuer,
                                              const totp::TotpParams& params,
                                              std::optional<std::int64_t> verified_step) = 0;
    // Takes `step_start` as the last accepted step of an enrolled user, in one conditional update,
    // when it is later than the one stored; whether it was. A code is thus accepted once, also
    // when two requests or two instances sharing the store race with it.
    virtual DbTask<bool> accept_totp_step(std::string_view realm_id, std::string_view username,
                                          std::int64_t step_start) = 0;
    virtual DbTask<void> disable_totp(std::string_view realm_id, std::string_view username) = 0;
    virtual DbTask<std::optional<StoredTotpSecret>> get_totp_secret(std::string_view realm_id,
                                                                    std::string_view username) = 0;
    virtual DbTask<std::optional<bool>> is_totp_enabled(std::string_view realm_id, std::string_view username) = 0;

    // App tokens, by the SHA-256 digest of the token text. A token is live while its expiry is
    // 0 or later than now and the role it names, if any, is there; its longest life
    // (app_token_max_ttl_secs, database/app_token_life.hpp) is the caller's to apply.
    virtual DbTask<void> issue_app_token(const AppToken& token) = 0;
    virtual DbTask<std::optional<AppToken>> lookup_app_token(ByteView token_hash) = 0;
    // Moves a live renewable token's end to now + its lease, never past the end of its longest
    // life under `max_ttl_secs` (0: none); a token without a lease (0 or below), or one that never
    // ends, keeps its end, held to that one. Anything else, a token at that end included, is
    // Unexpected "token not found, expired, or not renewable".
    virtual DbTask<void> renew_app_token(ByteView token_hash, std::uint64_t max_ttl_secs) = 0;
    virtual DbTask<void> revoke_app_token(ByteView token_hash) = 0;

    // AppRole roles and their secret ids. create_approle replaces a role of the same name.
    virtual DbTask<void> create_approle(const AppRole& role) = 0;
    virtual DbTask<std::optional<AppRole>> get_approle_by_role_id(std::string_view role_id) = 0;
    virtual DbTask<std::optional<AppRole>> get_approle_by_name(std::string_view name) = 0;
    // Its secret ids and the app tokens it issued go with it, in one transaction.
    virtual DbTask<void> delete_approle(std::string_view name) = 0;
    virtual DbTask<std::vector<std::string>> list_approle_names() = 0;
    virtual DbTask<void> create_secret_id(const AppSecretId& secret_id) = 0;
    // Spends one use of the role's live secret id with that digest, atomically, and answers its
    // accessor; nothing when none matches.
    virtual DbTask<std::optional<std::string>> consume_secret_id(std::string_view role_name,
                                                                 ByteView secret_id_hash) = 0;
    virtual DbTask<void> destroy_secret_id(std::string_view role_name, std::string_view accessor) = 0;

    // Kubernetes login roles. create_k8s_role replaces a role of the same name.
    virtual DbTask<void> create_k8s_role(const K8sRole& role) = 0;
    virtual DbTask<std::optional<K8sRole>> get_k8s_role(std::string_view name) = 0;
    // The app tokens it issued go with it, in one transaction.
    virtual DbTask<void> delete_k8s_role(std::string_view name) = 0;
    virtual DbTask<std::vector<std::string>> list_k8s_role_names() = 0;

    // The copy between stores (sentrel --copy-stores), while no instance serves: the rows of
    // `table` (one of copied_tables.hpp) as they are stored, in key order, at most `limit` of
    // them after `after` (the `next` of the page before; none for the first page).
    virtual DbTask<base::RowPage> export_rows(const base::StoredTable& table,
                                              const std::optional<base::StoredRow>& after, std::size_t limit) = 0;
    // Writes the rows as they are, in one transaction: all or none; the number written.
    virtual DbTask<std::uint64_t> import_rows(const base::StoredTable& table, std::span<const base::StoredRow> rows) = 0;
};

}  // namespace sentrel::database

#pragma once
// The credential store's administrators, and the serialised writes that decide who administers
// the server.

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "database/store_task.hpp"
#include "sentrel_client/error/auth_error.hpp"
#include "sentrel_client/models/admin.hpp"
#include "sentrel_client/models/auth_scheme.hpp"

namespace sentrel::database {

class Database;

// A change of the records that decide who administers the server, which checks what the caller
// may do against what it reads: it reads and writes through the Database it is given, and
// answers its refusal, or a store failure converted by to_auth_error.
using AdminWriteTask = boost::asio::awaitable<std::expected<void, sentrel_client::error::AuthError>>;
using AdminWrite = std::function<AdminWriteTask(Database& store)>;

using sentrel_client::models::Admin;
using sentrel_client::models::AuthScheme;

class AdminStore {
public:
    virtual ~AdminStore() = default;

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
};

}  // namespace sentrel::database

#pragma once
// Writes that decide who administers the server: administrator records and the administration
// realm's logins. They run one at a time across every instance sharing the store, each in a
// transaction that holds the dialect's lock, so that what a write checks is still true when it
// commits: no identity gets a second holder, and the last super administrator able to log in
// stays.

#include <cstdint>
#include <string>
#include <string_view>

#include "database/admin_identities.hpp"
#include "database/impls/sql/sql_access.hpp"

namespace sentrel::database::sql_store {

// How a dialect serialises administrator writes. Empty texts are steps the dialect needs not.
struct AdminWriteLock {
    // Begins the transaction.
    std::string_view begin;
    // Answers 1 once the transaction holds the lock.
    std::string_view lock_in_transaction{};
    // Answers 1 once the connection holds a lock of its own, taken before the transaction
    // (so that its snapshot is taken after the lock) and released by `unlock_session` after it.
    std::string_view lock_session{};
    std::string_view unlock_session{};
};

inline constexpr std::string_view last_super_admin = "the last super administrator cannot be removed";
inline constexpr std::string_view identity_taken = "another administrator already holds this identity";

// A super administrator able to log in: listed in realm "_", with an identity of a scheme that
// needs no credential here, or a `userpass` that names a credential of "_".
inline constexpr std::string_view count_super_admin_logins =
    "SELECT COUNT(*) FROM admin WHERE EXISTS (SELECT 1 FROM admin_realms WHERE admin_realms.admin_id = admin.id "
    "AND admin_realms.realm_id = '_') AND (jwt IS NOT NULL OR fido2 IS NOT NULL OR digital_credentials IS NOT NULL "
    "OR certificate IS NOT NULL OR EXISTS (SELECT 1 FROM userpass WHERE userpass.realm = '_' "
    "AND userpass.username = admin.userpass))";

template <class C>
Result<void> take_lock(C& db, std::string_view sql) {
    ASSIGN_OR_RETURN(const std::int64_t held, Sql::fetch_integer(db, sql));
    if (held != 1) return std::unexpected(AuthDbError::Query("the lock on administrator writes was not granted in time"));
    return {};
}

template <class Dialect, class Write>
Result<void> write_admins_in_transaction(typename Dialect::Connection& db, Write& write) {
    constexpr AdminWriteLock lock = Dialect::admin_write_lock;
    ASSIGN_OR_RETURN(auto transaction, Sql::Transaction<typename Dialect::Connection>::begin(db, lock.begin));
    if constexpr (!lock.lock_in_transaction.empty()) {
        RETURN_IF_ERROR(take_lock(db, lock.lock_in_transaction));
    }
    ASSIGN_OR_RETURN(const std::int64_t logins_before, Sql::fetch_integer(db, count_super_admin_logins));
    RETURN_IF_ERROR(write());
    if (logins_before > 0) {
        ASSIGN_OR_RETURN(const std::int64_t logins_after, Sql::fetch_integer(db, count_super_admin_logins));
        if (logins_after == 0) return std::unexpected(AuthDbError::Conflict(std::string(last_super_admin)));
    }
    return transaction.commit();
}

// Runs `write()`, which writes on `db`, as one serialised administrator write; a write that would leave no super
// administrator able to log in, where there was one, is undone and refused as Conflict.
template <class Dialect, class Write>
Result<void> write_admins(typename Dialect::Connection& db, Write write) {
    constexpr AdminWriteLock lock = Dialect::admin_write_lock;
    if constexpr (lock.lock_session.empty()) {
        return write_admins_in_transaction<Dialect>(db, write);
    } else {
        RETURN_IF_ERROR(take_lock(db, lock.lock_session));
        auto written = write_admins_in_transaction<Dialect>(db, write);
        auto unlocked = Sql::execute(db, lock.unlock_session);
        if (!written) return written;
        return unlocked;
    }
}

}  // namespace sentrel::database::sql_store

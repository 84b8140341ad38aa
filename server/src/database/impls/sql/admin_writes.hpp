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
    // Run before the transaction (the bound of the lock's wait), and `restore` after it, however
    // it ended.
    std::string_view prepare{};
    std::string_view restore{};
    // The transaction's first statement; answers 1 once the transaction holds the lock, so that
    // every later statement sees what the previous writer committed.
    std::string_view lock_in_transaction{};
    // Where the lock is a row: run when the locking read found none, it makes the row, which the
    // transaction then holds.
    std::string_view add_lock_row{};
    // The driver's code of a lock wait that ran out, reported as the lock not granted in time.
    int lock_wait_timeout_code = 0;
};

inline constexpr std::string_view last_super_admin = "the last super administrator cannot be removed";
inline constexpr std::string_view identity_taken = "another administrator already holds this identity";
inline constexpr std::string_view admin_lock_not_granted = "the lock on administrator writes was not granted in time";

template <int lock_wait_timeout_code>
struct AdminLockFailures {
    using Error = AuthDbError;
    static AuthDbError failed(drivers::SqlError error) {
        if (lock_wait_timeout_code != 0 && error.code == lock_wait_timeout_code)
            return AuthDbError::Query(std::string(admin_lock_not_granted));
        return CredentialFailures::failed(std::move(error));
    }
};

// A super administrator able to log in: listed in realm "_", with an identity of a scheme that
// needs no credential here, or a `userpass` that names a credential of "_".
inline constexpr std::string_view count_super_admin_logins =
    "SELECT COUNT(*) FROM admin WHERE EXISTS (SELECT 1 FROM admin_realms WHERE admin_realms.admin_id = admin.id "
    "AND admin_realms.realm_id = '_') AND (jwt IS NOT NULL OR fido2 IS NOT NULL OR digital_credentials IS NOT NULL "
    "OR certificate IS NOT NULL OR EXISTS (SELECT 1 FROM userpass WHERE userpass.realm = '_' "
    "AND userpass.username = admin.userpass))";

template <class Dialect>
Result<void> take_lock(typename Dialect::Connection& db) {
    constexpr AdminWriteLock lock = Dialect::admin_write_lock;
    using LockSql = sql::Access<AdminLockFailures<lock.lock_wait_timeout_code>>;
    ASSIGN_OR_RETURN(const std::int64_t held, LockSql::fetch_integer(db, lock.lock_in_transaction));
    if constexpr (!lock.add_lock_row.empty()) {
        if (held == 0) return LockSql::execute(db, lock.add_lock_row);
    }
    if (held != 1) return std::unexpected(AuthDbError::Query(std::string(admin_lock_not_granted)));
    return {};
}

// Begins a serialised administrator write on `db`: its transaction, holding the lock from its
// first statement. Answers how many super administrators can log in as it begins; the
// transaction stays open for the steps that follow, which end_admin_write closes.
template <class Dialect>
Result<std::int64_t> begin_admin_write(typename Dialect::Connection& db) {
    constexpr AdminWriteLock lock = Dialect::admin_write_lock;
    if constexpr (!lock.prepare.empty()) {
        RETURN_IF_ERROR(Sql::execute(db, lock.prepare));
    }
    auto begun = [&]() -> Result<std::int64_t> {
        ASSIGN_OR_RETURN(auto transaction, Sql::Transaction<typename Dialect::Connection>::begin(db, lock.begin));
        if constexpr (!lock.lock_in_transaction.empty()) {
            RETURN_IF_ERROR(take_lock<Dialect>(db));
        }
        ASSIGN_OR_RETURN(const std::int64_t logins, Sql::fetch_integer(db, count_super_admin_logins));
        std::move(transaction).leave_open();
        return logins;
    }();
    if constexpr (!lock.restore.empty()) {
        if (!begun) (void)Sql::execute(db, lock.restore);
    }
    return begun;
}

// Ends the write that begin_admin_write began: commits what it wrote when `keep`, unless no super
// administrator can log in any more where `logins_before` could (Conflict), else rolls it back.
template <class Dialect>
Result<void> end_admin_write(typename Dialect::Connection& db, std::int64_t logins_before, bool keep) {
    constexpr AdminWriteLock lock = Dialect::admin_write_lock;
    auto ended = [&]() -> Result<void> {
        auto transaction = Sql::Transaction<typename Dialect::Connection>::resume(db);
        if (!keep) return transaction.rollback();
        if (logins_before > 0) {
            ASSIGN_OR_RETURN(const std::int64_t logins_after, Sql::fetch_integer(db, count_super_admin_logins));
            if (logins_after == 0) return std::unexpected(AuthDbError::Conflict(std::string(last_super_admin)));
        }
        return transaction.commit();
    }();
    if constexpr (!lock.restore.empty()) {
        auto restored = Sql::execute(db, lock.restore);
        if (ended && !restored) return restored;
    }
    return ended;
}

// Runs `write()`, which writes on `db`, as one serialised administrator write; a write that would leave no super
// administrator able to log in, where there was one, is undone and refused as Conflict.
template <class Dialect, class Write>
Result<void> write_admins(typename Dialect::Connection& db, Write write) {
    ASSIGN_OR_RETURN(const std::int64_t logins_before, begin_admin_write<Dialect>(db));
    auto written = write();
    auto ended = end_admin_write<Dialect>(db, logins_before, written.has_value());
    if (!written) return written;
    return ended;
}

}  // namespace sentrel::database::sql_store

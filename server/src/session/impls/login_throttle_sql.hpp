#pragma once
// The account throttle's tables and statements in the session schema (session/account_throttle.hpp
// has the rule). Three tables:
//   login_throttle_clients   one count per account and client, lapsing after its last charge;
//   login_throttle_accounts  one count per account over its window;
//   login_known_clients      the clients that logged in to an account, until when they are known.
// A charge is one conditional upsert per count, then a read of the row, in one transaction (on
// SQLite the batch's): the row lock of the upsert makes the pair atomic, and MySQL 8, which
// returns no rows from an upsert, runs them alike. `charged_by` tells the charge that moved the
// count from one that found its client waiting; `opened_by` names the charge that opened the
// count, so a take-back after a clear or a lapse finds another one and changes nothing.
//
// Each dialect binds its upserts' parameters in its own order (charge_client_arguments); the
// other statements take the key columns in table order, then what their condition names.

#include <cstdint>
#include <string_view>
#include <tuple>

#include "session/account_throttle.hpp"

namespace sentrel::session::login_throttle_sql {

// What a charge binds.
struct ChargeValues {
    std::string_view realm_id;
    std::string_view username;
    std::string_view scheme;
    std::string_view client;
    std::int64_t now_ms = 0;
    std::int64_t charge_id = 0;
    std::int64_t lapse_cutoff_ms = 0;   // counts last charged at or before it have lapsed
    std::int64_t window_cutoff_ms = 0;  // windows opened at or before it have closed
};

// The statements of every backend.
struct ThrottleStatements {
    static constexpr std::string_view select_throttled_client =
        "SELECT failures, last_failure_ms, opened_by, charged_by\n"
        "FROM login_throttle_clients\n"
        "WHERE realm_id = ? AND username = ? AND scheme = ? AND client = ?";
    static constexpr std::string_view select_throttled_account =
        "SELECT failures, window_start_ms, opened_by\n"
        "FROM login_throttle_accounts\n"
        "WHERE realm_id = ? AND username = ? AND scheme = ?";
    static constexpr std::string_view select_known_client =
        "SELECT known_until_ms\n"
        "FROM login_known_clients\n"
        "WHERE realm_id = ? AND username = ? AND scheme = ? AND client = ? AND known_until_ms > ?";
    static constexpr std::string_view take_back_client =
        "UPDATE login_throttle_clients SET failures = failures - 1\n"
        "WHERE realm_id = ? AND username = ? AND scheme = ? AND client = ? AND opened_by = ? AND failures > 0";
    static constexpr std::string_view take_back_account =
        "UPDATE login_throttle_accounts SET failures = failures - 1\n"
        "WHERE realm_id = ? AND username = ? AND scheme = ? AND opened_by = ? AND failures > 0";
    static constexpr std::string_view clear_throttled_client =
        "DELETE FROM login_throttle_clients\n"
        "WHERE realm_id = ? AND username = ? AND scheme = ? AND client = ?";
    static constexpr std::string_view forget_known_clients =
        "DELETE FROM login_known_clients\n"
        "WHERE realm_id = ? AND username = ? AND scheme = ?";
    static constexpr std::string_view clear_clients_of_user =
        "DELETE FROM login_throttle_clients\n"
        "WHERE realm_id = ? AND username = ?";
    static constexpr std::string_view clear_account_of_user =
        "DELETE FROM login_throttle_accounts\n"
        "WHERE realm_id = ? AND username = ?";
    // The sweep's: each takes its cutoff (now less what is kept, or now for the known clients).
    static constexpr std::string_view delete_lapsed_clients =
        "DELETE FROM login_throttle_clients\nWHERE last_failure_ms <= ?";
    static constexpr std::string_view delete_closed_accounts =
        "DELETE FROM login_throttle_accounts\nWHERE window_start_ms <= ?";
    static constexpr std::string_view delete_forgotten_clients =
        "DELETE FROM login_known_clients\nWHERE known_until_ms <= ?";

    // Of every dialect's charge_account.
    static auto charge_account_arguments(const ChargeValues& v) {
        return std::tuple{v.realm_id,  v.username,         v.scheme,           v.now_ms,
                          v.charge_id, v.window_cutoff_ms, v.window_cutoff_ms, v.window_cutoff_ms};
    }
};

// The upserts of SQLite and PostgreSQL: the stored row's columns are those of the table, the new
// row's `excluded`.
struct OnConflictThrottleUpserts {
    static constexpr std::string_view charge_account =
        "INSERT INTO login_throttle_accounts (realm_id, username, scheme, failures, window_start_ms, opened_by)\n"
        "VALUES (?, ?, ?, 1, ?, ?)\n"
        "ON CONFLICT (realm_id, username, scheme) DO UPDATE SET\n"
        "failures = CASE WHEN login_throttle_accounts.window_start_ms <= ? THEN 1 ELSE login_throttle_accounts.failures "
        "+ 1 END,\n"
        "opened_by = CASE WHEN login_throttle_accounts.window_start_ms <= ? THEN excluded.opened_by ELSE "
        "login_throttle_accounts.opened_by END,\n"
        "window_start_ms = CASE WHEN login_throttle_accounts.window_start_ms <= ? THEN excluded.window_start_ms ELSE "
        "login_throttle_accounts.window_start_ms END";
    static constexpr std::string_view record_known_client =
        "INSERT INTO login_known_clients (realm_id, username, scheme, client, known_until_ms)\n"
        "VALUES (?, ?, ?, ?, ?)\n"
        "ON CONFLICT (realm_id, username, scheme, client) DO UPDATE SET known_until_ms = excluded.known_until_ms";
};

// SQLite's charge of a client count.
inline constexpr std::string_view sqlite_charge_client =
    "INSERT INTO login_throttle_clients (realm_id, username, scheme, client, failures, last_failure_ms, opened_by, "
    "charged_by)\n"
    "VALUES (?, ?, ?, ?, 1, ?, ?, ?)\n"
    "ON CONFLICT (realm_id, username, scheme, client) DO UPDATE SET\n"
    "failures = CASE WHEN login_throttle_clients.last_failure_ms <= ? THEN 1 ELSE login_throttle_clients.failures + 1 END,\n"
    "opened_by = CASE WHEN login_throttle_clients.last_failure_ms <= ? THEN excluded.opened_by ELSE login_throttle_clients.opened_by "
    "END,\n"
    "last_failure_ms = excluded.last_failure_ms,\n"
    "charged_by = excluded.charged_by\n"
    "WHERE login_throttle_clients.last_failure_ms <= ? OR login_throttle_clients.failures < ?\n"
    "OR login_throttle_clients.last_failure_ms + MIN(? << MIN(MAX(login_throttle_clients.failures - ?, 0), ?), ?) <= ?";
inline auto sqlite_charge_client_arguments(const ChargeValues& v) {
    return std::tuple{v.realm_id,          v.username,
                      v.scheme,            v.client,
                      v.now_ms,            v.charge_id,
                      v.charge_id,         v.lapse_cutoff_ms,
                      v.lapse_cutoff_ms,   v.lapse_cutoff_ms,
                      client_failures_before_waiting, client_first_wait_ms,
                      client_failures_before_waiting, client_wait_doublings,
                      client_longest_wait_ms,         v.now_ms};
}

// MySQL and MariaDB assign from left to right, each assignment seeing those before it: so
// `charged_by` is decided first from the stored row, and the others follow it.
inline constexpr std::string_view mysql_charge_client =
    "INSERT INTO login_throttle_clients (realm_id, username, scheme, client, failures, last_failure_ms, opened_by, "
    "charged_by)\n"
    "VALUES (?, ?, ?, ?, 1, ?, ?, ?)\n"
    "ON DUPLICATE KEY UPDATE\n"
    "charged_by = IF(last_failure_ms <= ? OR failures < ?\n"
    "    OR last_failure_ms + LEAST(? << LEAST(GREATEST(failures - ?, 0), ?), ?) <= ?, VALUES(charged_by), "
    "charged_by),\n"
    "failures = IF(charged_by = VALUES(charged_by), IF(last_failure_ms <= ?, 1, failures + 1), failures),\n"
    "opened_by = IF(charged_by = VALUES(charged_by) AND last_failure_ms <= ?, VALUES(opened_by), opened_by),\n"
    "last_failure_ms = IF(charged_by = VALUES(charged_by), VALUES(last_failure_ms), last_failure_ms)";
inline auto mysql_charge_client_arguments(const ChargeValues& v) {
    return std::tuple{v.realm_id,          v.username,
                      v.scheme,            v.client,
                      v.now_ms,            v.charge_id,
                      v.charge_id,         v.lapse_cutoff_ms,
                      client_failures_before_waiting, client_first_wait_ms,
                      client_failures_before_waiting, client_wait_doublings,
                      client_longest_wait_ms,         v.now_ms,
                      v.lapse_cutoff_ms,   v.lapse_cutoff_ms};
}
inline constexpr std::string_view mysql_charge_account =
    "INSERT INTO login_throttle_accounts (realm_id, username, scheme, failures, window_start_ms, opened_by)\n"
    "VALUES (?, ?, ?, 1, ?, ?)\n"
    "ON DUPLICATE KEY UPDATE\n"
    "failures = IF(window_start_ms <= ?, 1, failures + 1),\n"
    "opened_by = IF(window_start_ms <= ?, VALUES(opened_by), opened_by),\n"
    "window_start_ms = IF(window_start_ms <= ?, VALUES(window_start_ms), window_start_ms)";
inline constexpr std::string_view mysql_record_known =
    "INSERT INTO login_known_clients (realm_id, username, scheme, client, known_until_ms)\n"
    "VALUES (?, ?, ?, ?, ?)\n"
    "ON DUPLICATE KEY UPDATE known_until_ms = VALUES(known_until_ms)";

}  // namespace sentrel::session::login_throttle_sql

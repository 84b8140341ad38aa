#pragma once
// Password hashing and checking with Argon2id, and the test that a ready-made PHC string carries
// this server's own preset. Hashing and verification each hold 64 MiB for a good part of a
// second, so they run on the caller's `cpu` pool (the process's, runtime/process_pools.hpp) and the
// awaiting coroutine's event loop stays free; a burst of logins queues there.
//
// The password arguments are read while the coroutine runs: await the call at once.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "runtime/blocking_pool.hpp"
#include "sentrel_client/error/auth_error.hpp"

namespace sentrel::database {

// A new PHC string of `password` under the preset, with a fresh 16-byte salt every call.
boost::asio::awaitable<std::expected<std::string, sentrel_client::error::AuthError>> hash_password_with_argon2(
    runtime::BlockingPool& cpu, std::string_view password);

inline constexpr std::string_view password_check_unavailable = "the password cannot be checked now";

// Checks `password` against `stored_hash` with the algorithm, version, costs and salt that the
// stored string records. A stored value that is no PHC string is Unexpected; when the memory of
// the hash cannot be had, ServiceUnavailable `password_check_unavailable`; every other mismatch
// is Session "invalid credentials".
boost::asio::awaitable<std::expected<void, sentrel_client::error::AuthError>> verify_password_argon2(
    runtime::BlockingPool& cpu, std::string_view stored_hash, std::string_view password);

// The same check, awaited until `end` at the latest: nothing when it has not finished by then. The
// check then goes on unseen, or never begins when no thread took it up before.
boost::asio::awaitable<std::optional<std::expected<void, sentrel_client::error::AuthError>>> verify_password_argon2_by(
    runtime::BlockingPool& cpu, std::string_view stored_hash, std::string_view password, std::chrono::steady_clock::time_point end);

// Costs what a verification under the preset costs: a login for a user name that does not exist
// spends it, so its refusal takes as long as one for a wrong password. Fails only as the
// verification does when its memory cannot be had, so that such a login, too, answers like one
// for an existing user.
boost::asio::awaitable<std::expected<void, sentrel_client::error::AuthError>> spend_dummy_verification(
    runtime::BlockingPool& cpu, std::string_view password);

// Accepts `phc` only when it is Argon2id, version 19, with the preset's m, t and p; otherwise
// BadRequest naming the first test that failed. Cheap: runs on the calling thread.
std::expected<void, sentrel_client::error::AuthError> validate_argon2_phc_string(std::string_view phc);

}  // namespace sentrel::database

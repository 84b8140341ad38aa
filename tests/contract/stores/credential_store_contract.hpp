/*
 * Sets up typed tests that run on the SQLite, PostgreSQL and MySQL backends, and supplies the
 * builders those tests share. The fixture adds nothing of its own: it derives from the backend
 * given as its type parameter, so a test reaches a store through what that backend offers. The
 * free functions are inline so that several translation units can include them. Tokens come from a
 * chain: issued_by extends app_token, which hashes its text with digest, so a test finds a token
 * again by hashing the same text.
 */
#pragma once
// The credential store contract, one file per entity of the store (*_store_contract_test.cpp): its
// fixture, run on each SQL backend under one suite name, and the records that several entities'
// cases share.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "crypto/hash.hpp"
#include "contract/stores/backend_names.hpp"
#include "contract/stores/exported_rows.hpp"
#include "contract/stores/credential_backends.hpp"
#include "database/copied_tables.hpp"
#include "database/passwords.hpp"
#include "support/at_once.hpp"
#include "unit/database/store_fixture.hpp"

namespace sentrel::testing {
using sentrel_client::models::Admin;
using sentrel_client::models::AuthScheme;
using sentrel_client::models::Realm;
using sentrel_client::models::UserPass;

namespace asio = boost::asio;

template <class Backend>
class CredentialStoreContract : public Backend {};

using CredentialBackends = ::testing::Types<SqliteCredentialBackend, PostgresCredentialBackend, MySqlCredentialBackend>;
TYPED_TEST_SUITE(CredentialStoreContract, CredentialBackends, BackendNames);

inline std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

inline std::vector<std::uint8_t> digest(std::string_view text) {
    const auto hash = crypto::sha256(text);
    return {hash.begin(), hash.end()};
}

// Empty for a success, so comparing with an expected kind also fails when the call succeeded
// against expectation.
template <class T>
std::optional<database::AuthDbError::Kind> kind_of(const std::expected<T, database::AuthDbError>& result) {
    if (result) return std::nullopt;
    return result.error().kind();
}

inline database::AppRole deployer() {
    database::AppRole role;
    role.name = "deployer";
    role.role_id = "role-id-1";
    role.secret_id_ttl_secs = 600;
    role.token_ttl_secs = 3600;
    return role;
}

// An administrator of the one realm `realm` ("" for none); braced lists stay out of the
// coroutines, which GCC 12 mishandles.
inline Admin admin_record(std::string id, std::string realm, std::optional<std::string> userpass = std::nullopt) {
    Admin made;
    made.id = std::move(id);
    if (!realm.empty()) made.realms.push_back(std::move(realm));
    made.userpass = std::move(userpass);
    return made;
}

// Keeps the order the store returned, so comparing the result checks the ordering of a listing
// too.
inline std::vector<std::string> credential_names(const std::vector<UserPass>& credentials) {
    std::vector<std::string> result;
    for (const auto& c : credentials) result.push_back(c.realm + "/" + c.username);
    return result;
}

// A Base32 secret of 20 bytes.
inline constexpr std::string_view totp_secret = "JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI";

// Expiry is in Unix seconds, and 0 stands for a token that does not end by time.
inline database::AppToken app_token(std::string_view text, std::int64_t expiry, bool renewable) {
    database::AppToken result;
    result.token_hash = digest(text);
    result.entity = "ci";
    result.policies = strings("deploy");
    result.expiry = expiry;
    result.renewable = renewable;
    result.lease_duration_secs = 60;
    result.created_at = 1;
    return result;
}

// Starts from an app_token with expiry 0 and renewable set, so if a lookup finds nothing, the time
// cannot be the reason.
inline database::AppToken issued_by(std::string_view text, std::string_view kind, std::string name) {
    database::AppToken token = app_token(text, 0, true);
    token.role_kind = std::string(kind);
    token.role_name = std::move(name);
    token.max_ttl_start = 7;
    return token;
}

}  // namespace sentrel::testing

// First-start seeding of the administration realm, written once against the interface.

#include <cstdlib>

#include <fmt/format.h>

#include "crypto/secret_buffer.hpp"
#include "database/database.hpp"
#include "database/password_floor.hpp"
#include "database/passwords.hpp"
#include "sentrel_client/error/expected_macros.hpp"

namespace sentrel::database {
namespace {

using sentrel_client::models::admin_realm_id;
using sentrel_client::params::UsernamePasswordParams;

constexpr std::string_view initial_password_variable = "SENTREL_INITIAL_ADMIN_PASSWORD";
constexpr std::string_view admin_id = "admin";

// The deployment's initial administrator password; there is no built-in one, and it meets the
// floor of every other password.
std::expected<crypto::SecretBuffer, AuthDbError> initial_admin_password(std::uint32_t min_password_length) {
    const char* value = std::getenv(initial_password_variable.data());
    if (!value || !*value) {
        return std::unexpected(AuthDbError::Init(fmt::format(
            "failed to set the app admin initial password: environment variable {} is not set",
            initial_password_variable)));
    }
    if (password_floor_refusal(value, min_password_length)) {
        return std::unexpected(AuthDbError::Init(fmt::format(
            "failed to set the app admin initial password: environment variable {} must hold at least {} characters",
            initial_password_variable, min_password_length)));
    }
    return crypto::SecretBuffer(std::string_view(value));
}

Realm admin_realm() {
    Realm realm;
    realm.id = admin_realm_id;
    realm.session_max_age_seconds = 3600;
    realm.session_max_stale_age_seconds = 3600;
    realm.auth_params.username_password_params = UsernamePasswordParams{.allow_expired_passwords = true};
    return realm;
}

// An instance that starts at the same time may write a record between the look and the write:
// a record found taken is one that the seed needs, already there.
std::expected<void, AuthDbError> written_or_there(std::expected<void, AuthDbError> written) {
    if (!written && written.error().kind() == AuthDbError::Kind::Conflict) return {};
    return written;
}

}  // namespace

// The password is read before anything is written, so a start without it leaves an empty store
// that the next start with it seeds normally.
DbTask<void> Database::initialize_db(runtime::BlockingPool& hashing, std::uint32_t min_password_length) {
    CO_ASSIGN_OR_RETURN(auto realm, co_await get_realm(admin_realm_id));
    std::optional<crypto::SecretBuffer> password;
    const auto read_password = [&]() -> std::expected<void, AuthDbError> {
        if (password) return {};
        ASSIGN_OR_RETURN(auto read, initial_admin_password(min_password_length));
        password = std::move(read);
        return {};
    };
    if (!realm) {
        CO_RETURN_IF_ERROR(read_password());
        auto created = co_await create_realm(admin_realm());
        CO_RETURN_IF_ERROR(written_or_there(std::move(created)));
    }
    CO_ASSIGN_OR_RETURN(auto credential, co_await get_userpass(admin_realm_id, admin_id));
    if (credential) co_return std::expected<void, AuthDbError>{};
    CO_RETURN_IF_ERROR(read_password());
    auto hash = co_await hash_password_with_argon2(hashing, password->view());
    password.reset();
    if (!hash) {
        co_return std::unexpected(AuthDbError::Init(
            fmt::format("failed to set the app admin initial password: {}", hash.error().message())));
    }
    UserPass admin_credential;
    admin_credential.realm = admin_realm_id;
    admin_credential.username = admin_id;
    admin_credential.password_hash = std::move(*hash);
    admin_credential.change_password = true;
    auto credential_created = co_await create_userpass(admin_credential);
    CO_RETURN_IF_ERROR(written_or_there(std::move(credential_created)));
    Admin super_admin;
    super_admin.id = admin_id;
    super_admin.realms.emplace_back(admin_realm_id);
    super_admin.userpass = admin_id;
    auto admin_created = co_await create_admin(super_admin);
    co_return written_or_there(std::move(admin_created));
}

}  // namespace sentrel::database

/*
 * Creates the development records in dependency order: the realm, the administrator's credential
 * and record, then, if configured, a second user with TOTP. Each step looks its record up first
 * and writes only when it is missing, so a run that stopped halfway is completed by the next one.
 * The helpers report whether they created something, and the callers log only in that case. The
 * first error ends the sequence and goes back to the caller; records written before it stay in
 * place.
 */
#include "server/dev_seed.hpp"

#include <functional>

#include <fmt/format.h>

#include "crypto/secret_buffer.hpp"
#include "database/passwords.hpp"
#include "sentrel_client/error/expected_macros.hpp"
#include "totp/realm_totp_params.hpp"
#include "totp/totps.hpp"
#include "vantor_logger/logger.hpp"

namespace sentrel::server {
using sentrel_client::models::Admin;
using sentrel_client::models::Realm;
using sentrel_client::models::UserPass;

namespace {

namespace log = vantor_logger;
constexpr std::string_view LOG_TARGET = "sentrel::server::dev_seed";
// Names the entry point, and the helpers' log lines carry it too, so the whole seed can be found
// under one function name.
constexpr std::string_view FN_NAME = "seed_dev_realm_admin";

using sentrel_client::error::AuthError;
using sentrel_client::models::admin_realm_id;
using sentrel_client::params::UsernamePasswordParams;
using Outcome = std::expected<void, AuthError>;
// Whether the record was missing and has been created.
using Created = std::expected<bool, AuthError>;

// A failed creation, as an Init error around the store's own text.
AuthError creation_failed(std::string_view what, const database::AuthDbError& error) {
    // For example "dev_seed: failed to create realm 'dev'" followed by a colon and the store's
    // message. Failed lookups don't come through here: they are converted by
    // database::to_auth_error.
    return AuthError::Init(fmt::format("{}: {}", what, error.message()));
}

// Used only when the store has no such realm. Both session limits are 3600 seconds, one hour.
Realm dev_realm(const std::string& realm_id) {
    Realm realm;
    realm.id = realm_id;
    realm.session_max_age_seconds = 3600;
    realm.session_max_stale_age_seconds = 3600;
    realm.auth_params.username_password_params = UsernamePasswordParams{.allow_expired_passwords = false};
    return realm;
}

// The id doubles as the login name: `userpass` is what ties the record to the credential of the
// same username, so the credential has to be seeded under that same name.
Admin admin_with_login(const std::string& id, std::vector<std::string> realms) {
    Admin admin;
    admin.id = id;
    admin.realms = std::move(realms);
    admin.userpass = id;
    return admin;
}

// What differs between the two seeded credentials. The failure texts are built beforehand so that
// one routine can serve both and still name the user concerned.
struct CredentialSeed {
    std::string realm;
    std::string username;
    bool change_password = false;
    // Asked only when the credential is missing.
    std::function<std::expected<std::string, AuthError>()> password;
    std::string hash_failure;
    std::string create_failure;
};

// Returns false when the credential exists, without comparing it with the seed: a password changed
// in the configuration does not replace a stored one.
boost::asio::awaitable<Created> ensure_credential(runtime::BlockingPool& hashing, database::Database& database,
                                                 const CredentialSeed& seed) {
    CO_ASSIGN_OR_RETURN(auto existing, co_await database.get_userpass(seed.realm, seed.username), database::to_auth_error);
    if (existing) co_return false;
    // Placed after the lookup, so a password source that can fail is not consulted on later runs,
    // when the credential is already there.
    CO_ASSIGN_OR_RETURN(auto password, seed.password());
    const auto secret = crypto::SecretBuffer::take(password);
    // Hashing runs on the pool passed in and is awaited, so this coroutine is suspended meanwhile.
    // Only the resulting hash goes into the stored record.
    auto hash = co_await database::hash_password_with_argon2(hashing, secret.view());
    if (!hash) {
        co_return std::unexpected(AuthError::Init(fmt::format("{}: {}", seed.hash_failure, hash.error().message())));
    }
    UserPass credential;
    credential.realm = seed.realm;
    credential.username = seed.username;
    credential.password_hash = std::move(*hash);
    credential.change_password = seed.change_password;
    if (auto stored = co_await database.create_userpass(credential); !stored) {
        co_return std::unexpected(creation_failed(seed.create_failure, stored.error()));
    }
    co_return true;
}

// Looks up by id alone. An existing record is left as it is, even if its realms or login differ
// from those of `admin`.
boost::asio::awaitable<Created> ensure_admin(database::Database& database, const Admin& admin, std::string create_failure) {
    CO_ASSIGN_OR_RETURN(auto existing, co_await database.get_admin(admin.id), database::to_auth_error);
    if (existing) co_return false;
    if (auto created = co_await database.create_admin(admin); !created) {
        co_return std::unexpected(creation_failed(create_failure, created.error()));
    }
    co_return true;
}

// The credential and the administrator record are checked separately, so if only the first was
// written by an earlier run, this one adds the second.
boost::asio::awaitable<Outcome> seed_realm_admin(runtime::BlockingPool& hashing, database::Database& database,
                                                 const config::DevSeedParams& params) {
    const std::string& username = params.admin_username;
    // The credential belongs to the administration realm, not to the seeded one; the seeded realm
    // appears only in the administrator's realm list below. `change_password` is set for this
    // login, unlike for the TOTP user.
    const CredentialSeed seed{
        .realm = std::string(admin_realm_id),
        .username = username,
        .change_password = true,
        .password = [&] { return params.resolve_admin_password(); },
        .hash_failure = fmt::format("dev_seed: failed to hash password for '{}'", username),
        .create_failure = fmt::format("dev_seed: failed to create credential for '{}'", username),
    };
    CO_ASSIGN_OR_RETURN(auto credential, co_await ensure_credential(hashing, database, seed));
    if (credential) log::info(LOG_TARGET, FN_NAME, {}, "dev_seed: created credential for '{}'", username);

    // The count constructor builds a list of one realm: for realm_id "dev" it is {"dev"}.
    const Admin admin = admin_with_login(username, std::vector<std::string>(1, params.realm_id));
    CO_ASSIGN_OR_RETURN(
        auto created,
        co_await ensure_admin(database, admin, fmt::format("dev_seed: failed to create admin '{}'", username)));
    if (created) {
        log::info(LOG_TARGET, FN_NAME, {}, "dev_seed: created realm-admin '{}' for realm '{}'", username,
                  params.realm_id);
    }
    co_return Outcome{};
}

// Unlike the administrator's, this credential lives in the seeded realm itself. The lambda wraps a
// password already at hand, so this source cannot report an error.
boost::asio::awaitable<Outcome> seed_totp_user(runtime::BlockingPool& hashing, database::Database& database,
                                               const config::DevSeedParams& params, const std::string& username, const std::string& password) {
    const std::string& realm_id = params.realm_id;
    const CredentialSeed seed{
        .realm = realm_id,
        .username = username,
        .change_password = false,
        .password = [&] { return std::expected<std::string, AuthError>(password); },
        .hash_failure = fmt::format("dev_seed: failed to hash password for TOTP user '{}'", username),
        .create_failure = fmt::format("dev_seed: failed to create TOTP user '{}'", username),
    };
    CO_ASSIGN_OR_RETURN(auto credential, co_await ensure_credential(hashing, database, seed));
    if (credential) {
        log::info(LOG_TARGET, FN_NAME, {}, "dev_seed: created TOTP user '{}' in realm '{}'", username, realm_id);
    }

    // The store keeps TOTP enrolment on administrator records, so the user needs one.
    const Admin record = admin_with_login(username, {});
    CO_ASSIGN_OR_RETURN(
        auto created,
        co_await ensure_admin(database, record,
                              fmt::format("dev_seed: failed to create admin record for TOTP user '{}'", username)));
    if (created) log::info(LOG_TARGET, FN_NAME, {}, "dev_seed: created admin record for TOTP user '{}'", username);
    co_return Outcome{};
}

// Enrols the TOTP user unless it is enrolled already; the secret never reaches the log.
boost::asio::awaitable<Outcome> enroll_totp_user(database::Database& database, const config::DevSeedParams& params,
                                                 const std::string& username, const Realm& realm) {
    const std::string& realm_id = params.realm_id;
    CO_ASSIGN_OR_RETURN(auto enabled, co_await database.is_totp_enabled(realm_id, username), database::to_auth_error);
    // The store's answer is optional, and no value counts as not enrolled. Returning here keeps an
    // existing enrolment and its secret, even if the configuration names another one.
    if (enabled.value_or(false)) co_return Outcome{};

    std::string secret;
    // A configured secret is used as it stands, so an authenticator set up with it keeps working
    // when the database is created afresh. Without one, a new secret is generated for each
    // enrolment.
    if (params.totp_secret) {
        secret = *params.totp_secret;
    } else {
        auto totps = totp::Totps::create();
        if (!totps) {
            co_return std::unexpected(
                AuthError::Init(fmt::format("dev_seed: failed to generate TOTP secret: {}", totps.error().message())));
        }
        secret = totps->generate_secret();
        log::info(LOG_TARGET, FN_NAME, {}, "dev_seed: generated TOTP secret for '{}'", username);
    }
    // Starts from the default parameters, which remain in force unless the realm sets its own.
    // Realm parameters that cannot be converted end the seed before anything is enrolled.
    totp::TotpParams code_params;
    if (const auto& realm_params = realm.auth_params.totp_params) {
        CO_ASSIGN_OR_RETURN(code_params, totp::realm_params_to_totp_params(*realm_params));
    }
    const auto held = crypto::SecretBuffer::take(secret);
    if (auto stored =
            co_await database.enable_totp(realm_id, username, held.view(), realm_id, code_params, std::nullopt);
        !stored) {
        co_return std::unexpected(
            creation_failed(fmt::format("dev_seed: failed to enable TOTP for '{}'", username), stored.error()));
    }
    log::info(LOG_TARGET, FN_NAME, {}, "dev_seed: TOTP enabled for user '{}' in realm '{}'", username, realm_id);
    co_return Outcome{};
}

}  // namespace

boost::asio::awaitable<Outcome> seed_dev_realm_admin(runtime::BlockingPool& hashing, database::Database& database,
                                                     const config::DevSeedParams& params) {
    CO_ASSIGN_OR_RETURN(auto realm, co_await database.get_realm(params.realm_id), database::to_auth_error);
    if (!realm) {
        // Assigning here also fills the optional, so `realm` holds a value on both paths and can
        // be dereferenced for the enrolment at the end. A realm that already exists keeps its
        // stored settings.
        realm = dev_realm(params.realm_id);
        if (auto created = co_await database.create_realm(*realm); !created) {
            co_return std::unexpected(creation_failed(
                fmt::format("dev_seed: failed to create realm '{}'", params.realm_id), created.error()));
        }
        log::info(LOG_TARGET, FN_NAME, {}, "dev_seed: created realm '{}'", params.realm_id);
    }
    if (auto seeded = co_await seed_realm_admin(hashing, database, params); !seeded) co_return seeded;
    // Both the name and the password are needed. With either one missing, the TOTP part is skipped
    // and the seed still succeeds.
    if (!params.totp_username || !params.totp_password) co_return Outcome{};
    if (auto seeded = co_await seed_totp_user(hashing, database, params, *params.totp_username, *params.totp_password);
        !seeded) {
        co_return seeded;
    }
    // Must come last: enrolment relies on the administrator record that the previous step ensures.
    co_return co_await enroll_totp_user(database, params, *params.totp_username, *realm);
}

}  // namespace sentrel::server

/*
 * Lets administrators create, read, change, delete and list the username and password credentials
 * of realms. A handler first establishes the caller's authority, then checks the body, turns a
 * password input into a hash and writes to the credential store. In the admin realm, creating or
 * deleting a credential also sets or drops the link in the administrator record of the same name.
 * Changes are logged once the stores have accepted them, and an update or deletion finally ends
 * the credential's sessions.
 */
#include "server/endpoints/realms_endpoints.hpp"

#include <fmt/format.h>

#include "crypto/secret_buffer.hpp"
#include "database/database.hpp"
#include "database/password_floor.hpp"
#include "database/passwords.hpp"
#include "sentrel_client/error/expected_macros.hpp"
#include "sentrel_client/models/claim_policy.hpp"
#include "server/endpoints/admin_authority.hpp"
#include "server/endpoints/ended_sessions.hpp"
#include "server/endpoints/handler_support.hpp"

namespace sentrel::server::endpoints {
using sentrel_client::models::UserPass;

namespace {

constexpr std::string_view LOG_TARGET = "sentrel::server::endpoints::realms_endpoints";

using sentrel_client::models::PasswordInput;

// The path's realm and, on the routes that name one, user name.
struct CredentialPath {
    std::string realm_id;
    std::string username;
};

CredentialPath credential_path(const http::Request& request) {
    return {path_text(request, "realm_id"), path_text(request, "username")};
}

// The caller, once it is known to manage the realm.
Answer<Admin> credential_manager(const http::Request& request, database::AdminStore& admin_store, std::string_view realm_id) {
    CO_ASSIGN_OR_RETURN(Admin caller, admin_from_request(request));
    // The handlers bound to one realm come through here before they touch the credential store, so
    // a caller without authority learns nothing about which credentials exist.
    CO_RETURN_IF_ERROR(co_await require_manage_realm(
        caller, realm_id, admin_store,
        fmt::format("Only administrators of realm '{}' can manage its credentials", realm_id)));
    co_return caller;
}

// Absent claims pass. Reserved names are refused before the size is looked at, and both handlers
// that take a body call this before hashing, so a refused body costs no Argon2 work.
std::expected<void, AuthError> check_extra_claims(const UserPass& credential) {
    if (!credential.extra_claims) return {};
    if (auto names = sentrel_client::models::reject_reserved_claim_names(*credential.extra_claims); !names) {
        return names;
    }
    return sentrel_client::models::validate_extra_claims_size(*credential.extra_claims);
}

// How a failure of the hashing itself is reported: Wrapped, used by create, makes it an Unexpected
// error with a prefix; AsItComes, used by update, passes it on unchanged. Refusals of the input
// are the same under both.
enum class HashFailure { Wrapped, AsItComes };

// Moves the password input out of the record and answers the PHC string to store: a hashed
// input when it carries the server's preset, a plaintext one hashed on the CPU pool and wiped
// whether hashing succeeds or not.
Answer<std::string> take_password_hash(runtime::BlockingPool& hashing, UserPass& credential, HashFailure failure,
                                       std::uint32_t min_password_length) {
    // The caller must have made sure that a password input is present. `input` refers into the
    // optional, so its text has to be moved out before the reset on either branch.
    PasswordInput& input = *credential.password_input;
    if (input.form == PasswordInput::Form::Hashed) {
        std::string phc = std::move(input.text);
        credential.password_input.reset();
        // A hash does not reveal how long its password was, so `min_password_length` cannot be
        // applied on this branch.
        CO_RETURN_IF_ERROR(database::validate_argon2_phc_string(phc));
        co_return phc;
    }
    const crypto::SecretBuffer plaintext = crypto::SecretBuffer::take(input.text);
    // Dropped before the first possible refusal and before the hashing, so the record that the
    // handlers later answer with no longer holds the input.
    credential.password_input.reset();
    if (auto refused = database::password_floor_refusal(plaintext.view(), min_password_length)) {
        co_return std::unexpected(AuthError::BadRequest(std::move(*refused)));
    }
    // The buffer lives in this coroutine's frame, so the view stays valid while the pool works on
    // it.
    auto hash = co_await database::hash_password_with_argon2(hashing, plaintext.view());
    if (!hash && failure == HashFailure::Wrapped) {
        co_return std::unexpected(AuthError::Unexpected("Failed to hash password: " + hash.error().message()));
    }
    co_return hash;
}

// Points the administrator whose id is `username` at its credential in realm "_", or drops that
// link; any other administrator record stays as it is. A name that another record already holds
// as its login stays that record's alone: the store refuses the link, and the credential stands.
Answer<void> relink_admin_checked(database::AdminStore& store, const std::string& username, bool linked) {
    CO_ASSIGN_OR_RETURN(auto admin, co_await store.get_admin(username), database::to_auth_error);
    // A credential need not belong to an administrator; without a record of that id there is
    // nothing to link, and that is success.
    if (!admin) co_return std::expected<void, AuthError>{};
    const bool names_user = admin->userpass == username;
    // Nothing to write when the record is already as wanted. If administrator "ann" has the login
    // "bob", unlinking "ann" leaves "bob" in place, while linking "ann" replaces it.
    if (linked == names_user) co_return std::expected<void, AuthError>{};
    if (linked) {
        admin->userpass = username;
    } else {
        admin->userpass.reset();
    }
    auto updated = co_await store.update_admin(*admin);
    if (!updated && linked && updated.error().kind() == database::AuthDbError::Kind::Conflict) co_return std::expected<void, AuthError>{};
    co_return from_store(std::move(updated));
}

// The record is read and written back in one administrator write, so that a change made to it
// meanwhile is not undone.
Answer<void> relink_admin(database::AdminStore& admin_store, const std::string& username, bool linked) {
    // The callback works on the `store` it is handed, not on `admin_store`, so that its read and
    // its write belong to the same administrator write. Its captured references stay valid because
    // the call is awaited here.
    co_return co_await admin_store.write_admins(
        [&](database::Database& store) { return relink_admin_checked(store, username, linked); });
}

// Create and delete touch administrator records for this realm alone. Update has no need to, as it
// changes neither the realm nor the name of a credential.
bool in_admin_realm(std::string_view realm_id) { return realm_id == sentrel_client::models::admin_realm_id; }

// Takes the credential by value, so the hash is cleared in the copy that is answered. Create, get
// and update all answer through here.
http::Response credential_answer(unsigned status, UserPass credential) {
    credential.password_hash.clear();
    return json_answer(status, credential);
}

}  // namespace

Answer<http::Response> RealmsEndpoints::create_userpass(http::Request& request, CredentialBody body) const {
    UserPass& credential = body.record;
    const std::string realm_id = path_text(request, "realm_id");
    CO_ASSIGN_OR_RETURN(const Admin caller, co_await credential_manager(request, admin_store, realm_id));
    // The path's realm replaces the one in the body: authority was checked for the path's realm,
    // and a body naming another must not write there. The user name does come from the body on
    // this route.
    credential.realm = realm_id;
    CO_RETURN_IF_ERROR(check_extra_claims(credential));
    if (!credential.password_input) co_return std::unexpected(AuthError::BadRequest("'password_input' must be provided"));
    CO_ASSIGN_OR_RETURN(credential.password_hash, co_await take_password_hash(hashing, credential, HashFailure::Wrapped, min_password_length));

    // The store's own refusal detects a duplicate, with no lookup beforehand, so two simultaneous
    // creates cannot both pass a check. A conflict gets a message that points to PUT; other
    // failures are translated as usual.
    if (auto created = co_await userpass_store.create_userpass(credential); !created) {
        if (created.error().kind() != database::AuthDbError::Kind::Conflict) co_return std::unexpected(database::to_auth_error(created.error()));
        co_return std::unexpected(AuthError::Conflict(
            fmt::format("credentials for '{}' already exist in realm '{}' \u2014 use PUT to update them",
                        credential.username, realm_id)));
    }
    // Linked only after the create succeeded, so a refused credential does not become an
    // administrator's login.
    if (in_admin_realm(realm_id)) {
        CO_RETURN_IF_ERROR(co_await relink_admin(admin_store, credential.username, true));
    }
    log_change(LOG_TARGET, "create_userpass",
               fmt::format("create_userpass: '{}' created credentials for '{}' in realm '{}'", caller.id,
                           credential.username, realm_id));
    co_return credential_answer(201, std::move(credential));
}

Answer<http::Response> RealmsEndpoints::get_userpass(http::Request& request) const {
    const CredentialPath path = credential_path(request);
    CO_RETURN_IF_ERROR(co_await credential_manager(request, admin_store, path.realm_id));
    CO_ASSIGN_OR_RETURN(auto credential, co_await userpass_store.get_userpass(path.realm_id, path.username),
                        database::to_auth_error);
    if (!credential) {
        co_return std::unexpected(AuthError::BadRequest(fmt::format("User password entry for '{}' in realm '{}' not found",
                                                                    path.username, path.realm_id)));
    }
    co_return credential_answer(200, std::move(*credential));
}

namespace {

// Without a password input the stored extra claims stand; a body may only repeat them.
Answer<void> require_unchanged_extra_claims(database::UserPassStore& userpass_store, const UserPass& credential) {
    CO_ASSIGN_OR_RETURN(const auto stored, co_await userpass_store.get_userpass(credential.realm, credential.username),
                        database::to_auth_error);
    // The caller has checked that the body holds claims. With {"team": "a"} stored, the same
    // claims pass and {"team": "b"} is refused. A missing credential, or one stored without
    // claims, is refused with the same message, even when the body's claims are empty.
    if (!stored || !stored->extra_claims || *stored->extra_claims != *credential.extra_claims) {
        co_return std::unexpected(AuthError::BadRequest(
            "extra_claims cannot be changed without also providing 'password_input' in the same request"));
    }
    co_return std::expected<void, AuthError>{};
}

}  // namespace

Answer<http::Response> RealmsEndpoints::update_userpass(http::Request& request, CredentialBody body) const {
    UserPass& credential = body.record;
    CredentialPath path = credential_path(request);
    CO_ASSIGN_OR_RETURN(const Admin caller, co_await credential_manager(request, admin_store, path.realm_id));
    // Realm and name come from the path, whatever the body says, so a body can neither rename a
    // credential nor move it to another realm.
    credential.realm = path.realm_id;
    credential.username = path.username;
    CO_RETURN_IF_ERROR(check_extra_claims(credential));

    // A password input decides how much is written: with one, the whole record including the new
    // hash and the claims; without one, just the change mark and the roles.
    if (credential.password_input) {
        CO_ASSIGN_OR_RETURN(credential.password_hash, co_await take_password_hash(hashing, credential, HashFailure::AsItComes, min_password_length));
        CO_RETURN_IF_ERROR(co_await userpass_store.update_userpass(credential), database::to_auth_error);
    } else {
        if (credential.extra_claims) {
            CO_RETURN_IF_ERROR(co_await require_unchanged_extra_claims(userpass_store, credential));
        }
        CO_RETURN_IF_ERROR(co_await userpass_store.update_userpass_metadata(path.realm_id, path.username,
                                                                      credential.change_password, credential.roles),
                           database::to_auth_error);
    }
    log_change(LOG_TARGET, "update_userpass",
               fmt::format("update_userpass: '{}' updated credentials for '{}' in realm '{}'", caller.id,
                           path.username, path.realm_id));
    // Roles and claims live in the sessions' tokens, so a change of them alone ends them too.
    CO_RETURN_IF_ERROR(co_await end_credential_sessions(sessions, request, path.realm_id, path.username, true));
    // The record answered is the one from the body under the path's realm and name; it is not read
    // back from the store.
    co_return credential_answer(200, std::move(credential));
}

Answer<http::Response> RealmsEndpoints::delete_userpass(http::Request& request) const {
    const CredentialPath path = credential_path(request);
    CO_ASSIGN_OR_RETURN(const Admin caller, co_await credential_manager(request, admin_store, path.realm_id));
    CO_RETURN_IF_ERROR(co_await userpass_store.delete_userpass(path.realm_id, path.username), database::to_auth_error);
    // The link goes after the credential, and only if the record still names this user.
    if (in_admin_realm(path.realm_id)) {
        CO_RETURN_IF_ERROR(co_await relink_admin(admin_store, path.username, false));
    }
    log_change(LOG_TARGET, "delete_userpass",
               fmt::format("delete_userpass: '{}' deleted credentials for '{}' in realm '{}'", caller.id,
                           path.username, path.realm_id));
    // Sessions end after the deletion: in the other order, a login between the two steps could
    // open a new session with the credential still stored.
    CO_RETURN_IF_ERROR(co_await end_credential_sessions(sessions, request, path.realm_id, path.username, false));
    co_return no_content();
}

Answer<http::Response> RealmsEndpoints::list_userpass_by_realm(http::Request& request) const {
    const std::string realm_id = path_text(request, "realm_id");
    CO_RETURN_IF_ERROR(co_await credential_manager(request, admin_store, realm_id));
    CO_ASSIGN_OR_RETURN(const auto credentials, co_await userpass_store.list_userpass_by_realm(realm_id),
                        database::to_auth_error);
    co_return json_answer(200, credentials);
}

Answer<http::Response> RealmsEndpoints::list_all_userpass(http::Request& request) const {
    CO_ASSIGN_OR_RETURN(const Admin caller, admin_from_request(request));
    // No single realm is named on this route, so `credential_manager` does not apply; the caller's
    // rank is checked here and its authority over each realm below.
    if (!caller.is_super_admin()) {
        co_return std::unexpected(AuthError::Forbidden("Only super admins can list all credentials"));
    }
    CO_ASSIGN_OR_RETURN(auto credentials, co_await userpass_store.list_all_userpass(), database::to_auth_error);
    CO_ASSIGN_OR_RETURN(const auto admins, co_await admin_store.list_admins(), database::to_auth_error);
    // The claims are worked out once from one read of the administrators and then applied to each
    // credential, which spares a store query per entry. Credentials in realms the caller may not
    // manage are dropped without an error, so the list can be shorter than what is stored.
    const ClaimedRealms claimed = claimed_realms(admins);
    std::erase_if(credentials, [&](const UserPass& credential) {
        return !realm_manageable_given_claims(caller, credential.realm, claimed);
    });
    co_return json_answer(200, credentials);
}

}  // namespace sentrel::server::endpoints

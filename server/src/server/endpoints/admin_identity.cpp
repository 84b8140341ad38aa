/*
 * Flattens an administrator record into pairs of scheme and text, then asks the database who holds
 * each pair, stopping at the first one held under another id. Nothing is written here, so the
 * answer stands only while no other write comes between this check and the caller's own.
 */
#include "server/endpoints/admin_identity.hpp"

#include <algorithm>

#include "database/database.hpp"
#include "sentrel_client/codec/json.hpp"
#include "sentrel_client/error/expected_macros.hpp"

namespace sentrel::server::endpoints {

using sentrel_client::error::AuthError;

std::vector<std::pair<AuthScheme, std::string>> admin_identities(const Admin& admin) {
    std::vector<std::pair<AuthScheme, std::string>> identities;
    if (admin.userpass) identities.emplace_back(AuthScheme::UsernamePassword, *admin.userpass);
    if (admin.jwt) identities.emplace_back(AuthScheme::Jwt, *admin.jwt);
    if (admin.fido2) identities.emplace_back(AuthScheme::Fido2, *admin.fido2);
    if (admin.digital_credentials) {
        identities.emplace_back(AuthScheme::DigitalCredentials,
                                sentrel_client::codec::write_json(*admin.digital_credentials));
    }
    if (admin.client_certificate) identities.emplace_back(AuthScheme::ClientCertificate, *admin.client_certificate);
    return identities;
}

// The store's own lookup decides what counts as the same identity, exactly as AdminAuth sees it.
Answer<void> require_identities_unheld(const Admin& admin, Database& database) {
    // A record without identities passes with no lookup at all.
    for (const auto& [scheme, value] : admin_identities(admin)) {
        CO_ASSIGN_OR_RETURN(const auto holders, co_await database.find_admins_by_auth_scheme(scheme, value),
                            to_auth_error);
        // Holders with the record's own id do not count: admin "a" may be saved again with its
        // userpass unchanged, while a record "b" naming that userpass gets Conflict.
        if (std::ranges::any_of(holders, [&](const Admin& holder) { return holder.id != admin.id; })) {
            co_return std::unexpected(AuthError::Conflict("another administrator already holds this identity"));
        }
    }
    co_return std::expected<void, AuthError>{};
}

}  // namespace sentrel::server::endpoints

/*
 * Pairs each identity present in an administrator record with its scheme and skips absent ones, so
 * a record without identities gives an empty list.
 */
#include "database/admin_identities.hpp"

#include "sentrel_client/codec/json.hpp"

namespace sentrel::database {

using sentrel_client::models::AuthScheme;

std::vector<std::pair<AuthScheme, std::string>> admin_identities(const sentrel_client::models::Admin& admin) {
    std::vector<std::pair<AuthScheme, std::string>> identities;
    if (admin.userpass) identities.emplace_back(AuthScheme::UsernamePassword, *admin.userpass);
    if (admin.jwt) identities.emplace_back(AuthScheme::Jwt, *admin.jwt);
    if (admin.fido2) identities.emplace_back(AuthScheme::Fido2, *admin.fido2);
    if (admin.digital_credentials) {
        // This identity is an object where the others are already text, so it is serialised into
        // one string that can be compared like them.
        identities.emplace_back(AuthScheme::DigitalCredentials,
                                sentrel_client::codec::write_json(*admin.digital_credentials));
    }
    if (admin.client_certificate) identities.emplace_back(AuthScheme::ClientCertificate, *admin.client_certificate);
    return identities;
}

}  // namespace sentrel::database

/*
 * Guards the extra claims a caller may add to a token. The reserved names are gathered by writing
 * sample records as JSON and collecting their member names, so they follow the codecs and not a
 * list kept by hand. The size check measures the serialized claims.
 */
#include "sentrel_client/models/claim_policy.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "sentrel_client/codec/json.hpp"
#include "sentrel_client/models/certificate_claims.hpp"
#include "sentrel_client/models/client_claims.hpp"

namespace sentrel_client::models {
namespace {

// The member names of a record's JSON value.
template <typename T>
void object_keys(const T& sample, ReservedClaimNames& names) {
    const nlohmann::json value = codec::to_json_value(sample);
    // Without an object there are no member names, and the reserved set would be silently
    // incomplete.
    if (!value.is_object()) throw std::logic_error("a claims record must write a JSON object");
    for (const auto& [name, member] : value.items()) names.insert(name);
}

// Every optional field is present, since an absent one writes no member and would escape the
// set; no extra claims, so no extra name enters it.
ReservedClaimNames build_reserved_claim_names() {
    // Empty strings and zeros serve as values, since only the names are read. A new optional field
    // has to be filled in here too.
    ClientClaims client;
    client.registered = {.iss = "", .sub = "", .aud = std::vector<std::string>{}, .exp = 0, .nbf = 0, .iat = 0,
                         .jti = ""};
    client.authorization.roles = std::vector<std::string>{};
    client.private_claims = {.auth_scheme = AuthScheme::UsernamePassword, .realm_id = ""};
    CertificateClaims certificate;
    certificate.sub = "";

    ReservedClaimNames names;
    object_keys(client, names);
    object_keys(certificate, names);
    return names;
}

}  // namespace

const ReservedClaimNames& reserved_claim_names() {
    // Built on the first call and shared from then on; the initialization is thread-safe, and if
    // the build throws, the next call tries again.
    static const ReservedClaimNames names = build_reserved_claim_names();
    return names;
}

error::AuthError reserved_claim_name_error(std::string_view name) {
    return error::AuthError::BadRequest(
        fmt::format("'{}' is a reserved claim name and cannot be used as an extra claim", name));
}

std::expected<void, error::AuthError> validate_extra_claims_size(const ExtraClaims& claims) {
    const std::size_t size = codec::write_json(claims).size();
    // The size is counted in bytes of JSON, including names and punctuation. A size equal to the
    // limit passes.
    if (size <= max_extra_claims_bytes) return {};
    return std::unexpected(error::AuthError::BadRequest(fmt::format(
        "extra_claims is {} bytes when serialized, exceeding the {}-byte limit", size, max_extra_claims_bytes)));
}

}  // namespace sentrel_client::models

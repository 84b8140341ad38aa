/*
 * Issues a signed certificate that ties a caller's verification key to the identity in their
 * session. The key and the requested claim names are checked first, then the signing
 * configuration, the session claims and the realm, and only then are the claims built and signed.
 * The realm decides how long the certificate lives. The text helpers above the handler work on
 * bytes and decode UTF-8 themselves, so that white space around a pasted key is removed even when
 * it is not ASCII.
 */
#include "server/endpoints/certify.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "database/realm_store.hpp"
#include "sentrel_client/codec/json.hpp"
#include "sentrel_client/codec/utf8.hpp"
#include "sentrel_client/error/expected_macros.hpp"
#include "sentrel_client/models/certificate_claims.hpp"
#include "sentrel_client/models/claim_policy.hpp"
#include "sentrel_client/models/client_claims.hpp"
#include "server/endpoints/handler_support.hpp"
#include "session/session_time.hpp"
#include "session/token_config.hpp"

namespace sentrel::server::endpoints {

// Needs external visibility for the Record specialization below, so it stands outside the
// anonymous namespace.
struct CertifyResponse {
    std::string certificate;
};

}  // namespace sentrel::server::endpoints

template <>
struct sentrel_client::codec::Record<sentrel::server::endpoints::CertifyResponse> {
    using R = sentrel::server::endpoints::CertifyResponse;
    static constexpr std::string_view name = "CertifyResponse";
    static constexpr auto fields = std::tuple{field("certificate", &R::certificate)};
};

namespace sentrel::server::endpoints {
namespace {

using sentrel_client::error::AuthError;
using sentrel_client::models::CertificateClaims;
using sentrel_client::models::ClientClaims;
using sentrel_client::models::ExtraClaims;

// Applies to the trimmed key: 8192 bytes pass, 8193 do not.
constexpr std::size_t max_verification_key_bytes = 8192;

// Zero-width characters such as U+200B and U+FEFF are not in the list. A key that starts with a
// byte order mark therefore keeps it and fails the PEM check.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point of a well-formed UTF-8 sequence.
char32_t decode_code_point(std::string_view sequence) {
    if (sequence.size() == 1) return static_cast<unsigned char>(sequence[0]);
    const unsigned char lead_mask = sequence.size() == 2 ? 0x1F : sequence.size() == 3 ? 0x0F : 0x07;
    char32_t code_point = static_cast<unsigned char>(sequence[0]) & lead_mask;
    for (char byte : sequence.substr(1)) code_point = (code_point << 6) | (static_cast<unsigned char>(byte) & 0x3F);
    return code_point;
}

// Length of the UTF-8 sequence that ends the text (at most four bytes back to its lead byte).
std::size_t last_sequence_length(std::string_view text) {
    std::size_t length = 1;
    while (length < std::min<std::size_t>(4, text.size()) &&
           (static_cast<unsigned char>(text[text.size() - length]) & 0xC0) == 0x80) {
        ++length;
    }
    return length;
}

// Leading and trailing Unicode white space removed.
std::string_view trim_white_space(std::string_view text) {
    while (!text.empty()) {
        const std::size_t length = sentrel_client::codec::utf8_sequence_length(text);
        if (length == 0 || !is_white_space(decode_code_point(text.substr(0, length)))) break;
        text.remove_prefix(length);
    }
    while (!text.empty()) {
        const std::size_t length = last_sequence_length(text);
        const std::string_view last = text.substr(text.size() - length);
        // Confirms that the bytes found by stepping back form exactly one sequence of that length.
        // Without this, stray continuation bytes could be decoded as if they were a character.
        if (sentrel_client::codec::utf8_sequence_length(last) != length || !is_white_space(decode_code_point(last))) break;
        text.remove_suffix(length);
    }
    return text;
}

// Only the PEM frame is checked: the key is the relying service's to interpret.
std::expected<std::string, AuthError> verification_key_text(std::string_view sent) {
    const std::string_view key = trim_white_space(sent);
    if (key.empty()) return std::unexpected(AuthError::BadRequest("verification_key must not be empty"));
    if (key.size() > max_verification_key_bytes) {
        return std::unexpected(AuthError::BadRequest("verification_key must not exceed " +
                                                     std::to_string(max_verification_key_bytes) + " bytes"));
    }
    // The key must begin with the BEGIN marker, while the END marker may stand anywhere. Labels
    // are not compared and the Base64 between them is not decoded.
    if (!key.starts_with("-----BEGIN ") || key.find("-----END ") == std::string_view::npos) {
        return std::unexpected(AuthError::BadRequest("verification_key must be a PEM-encoded key or certificate"));
    }
    // Copies the key, since the view still points into the request body.
    return std::string(key);
}

// The session's extra claims of the requested names; names it lacks are skipped.
ExtraClaims copied_claims(const ClientClaims& session, const std::vector<std::string>& names) {
    // Missing names raise no error here; certify looks at an empty result only when the subject is
    // to be left out.
    ExtraClaims copied;
    for (const std::string& name : names) {
        if (auto found = session.extra.find(name); found != session.extra.end()) copied.insert(*found);
    }
    return copied;
}

}  // namespace

Answer<http::Response> CertifyEndpoint::certify(http::Request& request, CertifyRequest body) const {
    CO_ASSIGN_OR_RETURN(auto key, verification_key_text(body.verification_key));
    CO_RETURN_IF_ERROR(sentrel_client::models::reject_reserved_claim_names(body.claims));
    const session::JwtTokenConfig* signing = certificate_token;
    if (!signing) co_return std::unexpected(AuthError::Config("certificate signing is not configured on this server"));

    const ClientClaims* found = request.extensions.get<ClientClaims>();
    if (!found) co_return std::unexpected(AuthError::Session("no user claims found in request"));
    // A copy of the claims, held in the coroutine frame. realm_id below refers into it and so
    // stays valid across the wait for the realm.
    const ClientClaims session = *found;
    // The session needs a subject even if exclude_sub will drop it from the certificate. This
    // check and the two after it also guard the optionals that are dereferenced further down.
    if (!session.registered.sub) co_return std::unexpected(AuthError::Session("no subject in session claims"));
    if (!session.private_claims.auth_scheme) {
        co_return std::unexpected(AuthError::Session("no auth scheme in session claims"));
    }
    if (!session.private_claims.realm_id) co_return std::unexpected(AuthError::Session("no realm ID in session claims"));
    const std::string& realm_id = *session.private_claims.realm_id;

    CO_ASSIGN_OR_RETURN(auto realm, from_store(co_await realm_store.get_realm(realm_id)));
    if (!realm) co_return std::unexpected(AuthError::Session("realm '" + realm_id + "' no longer exists"));

    // Although a local variable is also called session, the name before :: is looked up among
    // namespaces and types only, so this still finds the namespace.
    const std::int64_t now = session::unix_now();
    if (now < 0) {
        co_return std::unexpected(AuthError::Unexpected(
            "System time error when issuing certificate: the system clock is set before the Unix epoch"));
    }
    // A negative realm age gives a certificate that ends at once, never one that ended before it began.
    const std::int64_t lifetime = std::max<std::int64_t>(realm->certificate_max_age_seconds, 0);
    // With now = 1000, a realm age of 3600 gives exp = 4600, and an age of -5 gives exp = 1000,
    // equal to iat. The addition saturates, so a huge age cannot wrap round to a time in the past.
    CertificateClaims claims{.realm_id = realm_id,
                             .sub = session.registered.sub,
                             .auth_scheme = *session.private_claims.auth_scheme,
                             .verification_key = std::move(key),
                             .iat = now,
                             .exp = session::saturating_add(now, lifetime),
                             .extra = copied_claims(session, body.claims)};
    if (body.exclude_sub) {
        // Tests the claims actually copied, not the names asked for: a request for "team" alone
        // fails if the session has no such claim. Without exclude_sub the same request succeeds
        // and the claim is simply absent.
        if (claims.extra.empty()) {
            co_return std::unexpected(AuthError::BadRequest(
                "exclude_sub requires at least one requested claim in 'claims' to actually be present in the session "
                "— a certificate cannot be both anonymous and empty"));
        }
        // Only the subject is removed; the realm, the auth scheme and the verification key remain
        // in the certificate.
        claims.sub.reset();
    }

    // Signs the claims as JSON last, when nothing in them can change any more. The key id comes
    // from the same configuration as the signing key, so the two always belong together.
    auto token = crypto::sign_compact(sentrel_client::codec::write_json(claims), signing->algorithm,
                                      signing->encoding_key, signing->key_id());
    if (!token) co_return std::unexpected(AuthError::Unexpected("Failed to issue certificate: " + token.error()));
    co_return json_answer(200, CertifyResponse{std::move(*token)});
}

}  // namespace sentrel::server::endpoints

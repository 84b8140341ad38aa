#pragma once
// Reading a downloaded identity-provider key set: the body as JSON, its "keys" member, and the
// elements of that list that are valid JWKs, each with the key it verifies with. The body comes
// from outside: any failure of the JSON reader is a parse failure, and its elements are logged
// only in bounded forms.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/jwk.hpp"
#include "sentrel_client/error/auth_error.hpp"

namespace sentrel::middleware::jwt {

// A key of a downloaded set, with the key it verifies with, made once at download; or why it
// is set aside (a token naming it is refused for that reason, not looked for elsewhere).
struct CachedKey {
    crypto::Jwk jwk;
    std::expected<crypto::JwkVerificationKey, std::string> key;
};
using CachedKeySet = std::vector<CachedKey>;

// The valid JWKs in document order, those that may not verify tokens set aside with a WARN line
// (DEBUG for a key meant for another use). `realm_id` and `url` name the download in the errors
// and log lines.
std::expected<CachedKeySet, sentrel_client::error::AuthError> read_key_set(const std::string& realm_id,
                                                                           const std::string& url,
                                                                           std::string_view body);

}  // namespace sentrel::middleware::jwt

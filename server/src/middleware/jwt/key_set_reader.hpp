#pragma once
// Reading a downloaded identity-provider key set: the body as JSON, its "keys" member, and the
// elements of that list that are valid JWKs. The body comes from outside: any failure of the
// JSON reader is a parse failure, and its elements are logged only in bounded forms.

#include <expected>
#include <string>
#include <string_view>

#include "crypto/jwk.hpp"
#include "sentrel_client/error/auth_error.hpp"

namespace sentrel::middleware::jwt {

// The valid JWKs in document order. `url` names the download in the errors and TRACE lines.
std::expected<crypto::JwkSet, sentrel_client::error::AuthError> read_key_set(const std::string& url,
                                                                             std::string_view body);

}  // namespace sentrel::middleware::jwt

#pragma once
// Authenticates a login by HTTP Basic credentials against the request realm's username and
// password credentials. Wrong credentials and expired passwords are refused at once; every
// other request passes on untouched, for the later authenticators and the guard.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/secret_buffer.hpp"
#include "database/userpass_store.hpp"
#include "http/chain_link.hpp"
#include "runtime/blocking_pool.hpp"
#include "sentrel_client/models/realm.hpp"

namespace sentrel::middleware {

struct BasicCredentials {
    std::string username;  // never empty
    crypto::SecretBuffer password;
};

// The credentials of a strictly well-formed Basic Authorization header: "Basic" in any case,
// exactly one space, standard Base64 with its padding (surrounding blanks trimmed), UTF-8 text
// holding a ':' after a non-empty username. Anything else gives nothing. The decoded text lives
// only in wiped buffers.
std::optional<BasicCredentials> extract_basic_auth_credentials(const http::Request& request);

// Put in the request's extensions with the authenticated client: the credential as it was read
// for the password check (with its PHC string), so that the login grants what was checked and
// can tell, once its session is stored, whether the credential changed meanwhile.
struct CheckedCredential {
    database::UserPass credential;
};

// The answer to a refused login, as for a wrong password, with its WARN line.
http::Response refuse_login(const http::Request& request, const sentrel_client::models::Realm& realm,
                            std::string_view username, std::string_view reason);

// Whether a password marked for change authenticates: as the realm allows at login, always where
// the password is being changed (the one way forward for an expired password).
enum class ExpiredPasswords : std::uint8_t { as_realm_allows, accepted };

// The passwords are checked on `hashing`, which outlives the chain.
http::ChainLink username_password_auth(database::UserPassStore& userpass_store, runtime::BlockingPool& hashing,
                                        ExpiredPasswords expired = ExpiredPasswords::as_realm_allows);

}  // namespace sentrel::middleware

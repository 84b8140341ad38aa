#pragma once
// The credential handlers; the module is named after the "/realms" routes they serve, and the
// realm handlers are in super_admins_endpoints. Username and password credentials of a realm, the
// credential routes of "/realms", and the listing of every realm's credentials in "/admins". Each
// needs the manage grade over the realm of its path. A credential of the administration realm "_"
// is the password identity of the administrator with the same id: creating it links them,
// deleting it unlinks them.

#include <cstdint>

#include "http/request.hpp"
#include "http/response.hpp"
#include "runtime/blocking_pool.hpp"
#include "sentrel_client/models/user_pass.hpp"
#include "server/endpoints/handler_support.hpp"
#include "server/endpoints/secret_body.hpp"

namespace sentrel::database {
class AdminStore;
class UserPassStore;
}
namespace sentrel::session {
class SessionStore;
}

namespace sentrel::server::endpoints {

using CredentialBody = SecretBody<sentrel_client::models::UserPass>;

struct RealmsEndpoints {
    database::UserPassStore& userpass_store;
    database::AdminStore& admin_store;
    // Where the sessions that a replaced or removed credential granted end.
    session::SessionStore& sessions;
    // Where plaintext passwords are hashed.
    runtime::BlockingPool& hashing;
    // The fewest characters a plaintext password may hold.
    std::uint32_t min_password_length;

    // POST /realms/{realm_id}/userpass: a plaintext password is hashed, a PHC string must carry
    // the server's preset; 201 without the hash.
    Answer<http::Response> create_userpass(http::Request& request, CredentialBody body) const;
    // GET /realms/{realm_id}/userpass/{username}: without the hash.
    Answer<http::Response> get_userpass(http::Request& request) const;
    // PUT /realms/{realm_id}/userpass/{username}: with a password input the whole credential is
    // written; without one only change_password and roles, and extra claims may not change.
    Answer<http::Response> update_userpass(http::Request& request, CredentialBody body) const;
    // DELETE /realms/{realm_id}/userpass/{username}: 204, also when there was none.
    Answer<http::Response> delete_userpass(http::Request& request) const;
    // GET /realms/{realm_id}/userpass: with the stored hashes, by user name.
    Answer<http::Response> list_userpass_by_realm(http::Request& request) const;
    // GET /admins/userpass: for super administrators, the credentials of the realms they manage.
    Answer<http::Response> list_all_userpass(http::Request& request) const;
};

}  // namespace sentrel::server::endpoints

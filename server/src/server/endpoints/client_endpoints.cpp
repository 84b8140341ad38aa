/*
 * Turns a login that earlier middleware has authenticated into a stored session with a cookie, and
 * answers questions about existing sessions and published keys. Data travels in the request's
 * extensions: login reads the realm, the client and, if present, the checked credential from
 * there, while whoami and whoami_verify read the session's claims. Login runs in a strict order:
 * TOTP step, grants, token, cookie, stored session, second look at the credential, and only then
 * the success log line and the answer. A failure at one step returns at once, so the later steps
 * do not run. The public endpoints read nothing from the request.
 */
#include "server/endpoints/client_endpoints.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "database/totp_store.hpp"
#include "database/userpass_store.hpp"
#include "http/endpoint.hpp"
#include "middleware/login_budget.hpp"
#include "middleware/login_store_failure.hpp"
#include "middleware/account_throttle.hpp"
#include "middleware/refusals.hpp"
#include "middleware/scheme_name.hpp"
#include "middleware/username_password.hpp"
#include "sentrel_client/codec/json.hpp"
#include "sentrel_client/error/expected_macros.hpp"
#include "sentrel_client/models/client_claims.hpp"
#include "sentrel_client/models/login.hpp"
#include "server/endpoints/handler_support.hpp"
#include "server/endpoints/totp_step.hpp"
#include "session/cookie.hpp"
#include "session/jwt.hpp"
#include "session/published_key_sets.hpp"
#include "session/session_store.hpp"
#include "vantor_logger/logger.hpp"

namespace sentrel::server::endpoints {

struct Version {
    std::string version;
};

}  // namespace sentrel::server::endpoints

// The specialization has to stand outside the endpoints namespace and ahead of the first
// write_json of a Version, which is why that namespace is closed here and opened again below.
template <>
struct sentrel_client::codec::Record<sentrel::server::endpoints::Version> {
    using R = sentrel::server::endpoints::Version;
    static constexpr std::string_view name = "Version";
    static constexpr auto fields = std::tuple{field("version", &R::version)};
};

namespace sentrel::server::endpoints {
using sentrel_client::models::Realm;

namespace {

namespace log = vantor_logger;
constexpr std::string_view LOG_TARGET = "sentrel::server::endpoints::client_endpoints";

using sentrel_client::codec::write_json;
using sentrel_client::error::AuthError;
using sentrel_client::models::AuthenticatedClientScheme;
using sentrel_client::models::AuthenticationResult;
using sentrel_client::models::ClientClaims;
using sentrel_client::models::ExtraClaims;
using sentrel_client::models::LoginRequest;
using sentrel_client::models::LoginStep;
using sentrel_client::models::UserPass;

// Both helpers feed login_store_failed and differ in the store they name, so a failure can be told
// apart as one of the credential read or of the session write.
sentrel_client::error::AuthError credential_store_failed(http::Request& request, std::string_view username,
                                                         std::string_view cause) {
    return middleware::login_store_failed(request, middleware::FailedStore::credential, username, cause);
}
sentrel_client::error::AuthError session_store_failed(http::Request& request, std::string_view username,
                                                      const AuthError& error) {
    return middleware::login_store_failed(request, middleware::FailedStore::session, username, error.message());
}

// A realm age used as a lifetime: a negative age ends the session at once.
std::uint64_t lifetime_seconds(std::int64_t age) { return static_cast<std::uint64_t>(std::max<std::int64_t>(age, 0)); }

// What a login adds to its token beyond the subject, scheme and realm. The default value, no roles
// and empty claims, is what schemes other than username and password get.
struct TokenGrants {
    std::vector<std::string> roles;
    ExtraClaims extra_claims;
};

// Username/password logins carry the roles and extra claims of their credential, as it was when
// its password was checked.
Answer<TokenGrants> token_grants(http::Request& request, database::UserPassStore& userpass_store, const Realm& realm,
                                 const AuthenticatedClientScheme& client, const middleware::CheckedCredential* checked) {
    // Other schemes have no row in the userpass store, so a user of the same name there must not
    // lend them its roles.
    if (client.auth_scheme != sentrel_client::models::AuthScheme::UsernamePassword) co_return TokenGrants{};
    if (checked) {
        // Copied, not moved: the checked credential stays in the request's extensions, and
        // recheck_credential later compares these same roles and claims with the stored ones.
        const UserPass& credential = checked->credential;
        co_return TokenGrants{credential.roles, credential.extra_claims.value_or(ExtraClaims{})};
    }
    // Reached when no checked credential came with the request. The read runs under the login's
    // budget, and its error leaves this coroutine as a credential store failure.
    CO_ASSIGN_OR_RETURN(auto credential, co_await middleware::within_login_budget(request, userpass_store.get_userpass(realm.id, client.username)),
                        [&](const database::AuthDbError& error) {
                            return credential_store_failed(request, client.username, error.message());
                        });
    // A user without a stored credential still gets a token, just one without roles or extra
    // claims.
    if (!credential) co_return TokenGrants{};
    co_return TokenGrants{std::move(credential->roles), credential->extra_claims.value_or(ExtraClaims{})};
}

// Compares all that the session rests on: the password hash that was verified, and the roles and
// claims that went into the token. A change to any of them makes the fresh session stale; a
// difference in other fields does not.
bool same_grant(const UserPass& checked, const UserPass& stored) {
    return checked.password_hash == stored.password_hash && checked.roles == stored.roles &&
           checked.extra_claims == stored.extra_claims;
}

// A write that replaces or removes the credential ends its sessions; one that lands while this
// login is between its password check and storing its session would miss it. So the login reads
// the credential again once its session is stored, and ends that session itself when the
// credential changed or is gone: nullopt when the session stands, else the answer.
Answer<std::optional<http::Response>> recheck_credential(http::Request& request, database::UserPassStore& userpass_store,
                                                         session::SessionStore& sessions, const Realm& realm,
                                                         const middleware::CheckedCredential& checked,
                                                         const std::string& session_id) {
    const UserPass& credential = checked.credential;
    auto stored = co_await middleware::within_login_budget(
        request, userpass_store.get_userpass_with_password(realm.id, credential.username));
    // Three conditions in order: the read worked, the credential still exists, and it is
    // unchanged. The first two guard the dereferences in the third. The empty optional tells login
    // to carry on.
    if (stored && *stored && same_grant(credential, **stored)) co_return std::optional<http::Response>{};
    const std::array<std::string, 1> ended{session_id};
    // The deletion comes before the cause is sorted out, so the session is also ended when the
    // second read failed and nothing is known about the credential. It is awaited here because
    // each of the returns below leaves the login without a usable answer for the client.
    const auto deleted = co_await middleware::within_login_budget(request, sessions.delete_sessions(ended));
    // A failed read is the cause, even when it spent the budget that the deletion then lacked.
    if (!stored) co_return std::unexpected(credential_store_failed(request, credential.username, stored.error().message()));
    if (!deleted) co_return std::unexpected(session_store_failed(request, credential.username, deleted.error()));
    // Both store calls worked, so this is a refusal and not an error: login passes the response on
    // as its answer, without a cookie.
    co_return middleware::refuse_login(request, realm, credential.username,
                                       "the credential changed while the login was checked");
}

}  // namespace

Answer<http::Response> ClientEndpoints::login(http::Request& request, LoginRequest body) const {
    // The realm and the client are put into the extensions before this handler runs. A missing one
    // ends the login with a Session error before a store is touched.
    const Realm* realm = request.extensions.get<Realm>();
    if (!realm) co_return std::unexpected(AuthError::Session("no realm found in request"));
    const auto* client = request.extensions.get<AuthenticatedClientScheme>();
    if (!client) co_return std::unexpected(AuthError::Session("no authenticated client found in request"));

    // Runs before anything is signed or stored, so a login stopped here leaves no session behind.
    // A filled result is a finished answer that login returns as it is; an empty one lets it
    // continue.
    CO_ASSIGN_OR_RETURN(auto stopped, co_await totp_step(request, totp_store, throttle, *realm, *client, body.totp_code,
                                                          MissingTotpCode::ask_for_it));
    if (stopped) co_return std::move(*stopped);

    // Null when no checked credential was left in the extensions. That decides two things: where
    // token_grants takes its roles from, and whether the recheck after storing takes place.
    const auto* checked = request.extensions.get<middleware::CheckedCredential>();
    CO_ASSIGN_OR_RETURN(auto grants, co_await token_grants(request, userpass_store, *realm, *client, checked));
    // One value serves both the token and the cookie, so the two are issued with the same
    // lifetime.
    const std::uint64_t lifetime = lifetime_seconds(realm->session_max_age_seconds);
    CO_ASSIGN_OR_RETURN(auto token,
                        session::issue_token(client->username, client->auth_scheme, realm->id, std::move(grants.roles),
                                             std::move(grants.extra_claims), session_token, lifetime));
    CO_ASSIGN_OR_RETURN(const auto cookie,
                        session::build_cookie(std::move(token), lifetime, request.https));
    // The id is derived from the cookie's value, by the same function that later finds the
    // caller's session from a request cookie. Storing the session under any other id would break
    // that lookup.
    CO_ASSIGN_OR_RETURN(const std::string session_id, session::session_id_from_cookie_value(cookie.value));
    const std::string cookie_string = cookie.render();
    // The session is stored before the credential is read again. With the order reversed, a
    // credential write falling between the two would find no session to end, and the login would
    // not notice the change either.
    CO_RETURN_IF_ERROR(co_await middleware::within_login_budget(
                           request, sessions.upsert_session(session_id, *realm, *client, cookie_string)),
                       [&](const AuthError& error) { return session_store_failed(request, client->username, error); });
    if (checked) {
        // A store error leaves through the macro, while a changed credential comes back as a
        // filled response. In both cases the success lines and the cookie below are skipped.
        CO_ASSIGN_OR_RETURN(auto refused, co_await recheck_credential(request, userpass_store, sessions, *realm, *checked, session_id));
        if (refused) co_return std::move(*refused);
    }

    log::debug(LOG_TARGET, "login", {}, "successfully authenticated user '{}' and created session with ID '{}'",
               client->username, session_id);
    log::info(LOG_TARGET, "login",
              {{"event", "auth.login.success"}, {"realm", realm->id}, {"username", client->username},
               {"auth_scheme", middleware::auth_scheme_name(client->auth_scheme)}, {"session_id", session_id},
               {"peer", request.peer_ip}},
              "login successful");

    // Set only past the recheck, so a login that this handler refused or failed on the way does
    // not carry the authenticated outcome.
    request.extensions.insert(middleware::LoginOutcome::authenticated);
    auto answer = http::Response::json(200, write_json(AuthenticationResult{LoginStep::Authenticated, session_id}));
    answer.headers.add("Set-Cookie", cookie_string);
    co_return answer;
}

namespace {

// Shared by both key sets, so they are cached alike: shared caches may keep an answer for 3600
// seconds, and a changed key set can take that long to reach a reader.
http::Response key_set_answer(const session::JwksData& jwks) {
    auto answer = http::Response::json(200, jwks.json);
    answer.headers.set("Cache-Control", "public, max-age=3600");
    return answer;
}

// A value the proxy passes on must mean one thing to whoever reads it: a control character (CR
// and LF above all) would end the field and start a header of the session's own making, a
// space or tab at either end is trimmed by the reader, and a comma would split one role in two.
bool passes_in_header(std::string_view text) {
    // The emptiness test must come first, since front and back are undefined on an empty view.
    // Empty text passes.
    if (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.back() == ' ' || text.back() == '\t')) {
        return false;
    }
    // The parameter is an unsigned char on purpose: with a signed char, UTF-8 bytes from 0x80 up
    // would be negative, fall below 0x20 and be rejected.
    return std::ranges::none_of(text, [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

// Checks everything before building an answer: claims, then realm, then that the two match, then
// that each value fits a header. The proxy therefore gets either the full set of headers or an
// error, not a part of them.
std::expected<http::Response, AuthError> forward_auth_answer(const http::Request& request) {
    const auto* claims = request.extensions.get<ClientClaims>();
    if (!claims) return std::unexpected(AuthError::Session("no user claims found in request"));
    const Realm* realm = request.extensions.get<Realm>();
    if (!realm) return std::unexpected(AuthError::BadRequest("the realm query parameter is required"));
    // The realm in the extensions is the one asked about, the claim is the one the session was
    // opened in. A valid session alone is not enough.
    if (claims->private_claims.realm_id != realm->id) {
        return std::unexpected(AuthError::Session("the session belongs to another realm"));
    }
    // Claims without a subject give an empty user header, and claims without roles an empty roles
    // header; neither is refused here.
    const std::string user = claims->registered.sub.value_or("");
    const auto& roles = claims->authorization.roles.value_or(std::vector<std::string>{});
    // The comma rule applies to roles alone, because only they are joined. A role "a,b" would read
    // as the two roles "a" and "b", so the whole request is refused instead of the role being
    // dropped.
    const bool unambiguous = passes_in_header(user) && std::ranges::all_of(roles, [](const std::string& role) {
                                 return passes_in_header(role) && role.find(',') == std::string::npos;
                             });
    if (!unambiguous) {
        return std::unexpected(AuthError::Unexpected("the session's user or roles cannot be passed in a header"));
    }
    std::string joined;
    // The roles "admin" and "ops" become "admin,ops", in the order the claims hold them.
    for (const auto& role : roles) {
        if (!joined.empty()) joined += ',';
        joined += role;
    }
    const auto scheme = claims->private_claims.auth_scheme;
    http::Response answer = no_content();
    answer.headers.set("Sentrel-User", user);
    answer.headers.set("Sentrel-Realm", realm->id);
    answer.headers.set("Sentrel-Roles", joined);
    // A provider's subject and a password user of the same name are different people.
    answer.headers.set("Sentrel-Scheme", scheme ? middleware::auth_scheme_text(*scheme) : "");
    return answer;
}

}  // namespace

// Both answer on every request behind a proxy: a coroutine each, with no other around it.
boost::asio::awaitable<http::Response> whoami(http::Request& request) {
    const auto* claims = request.extensions.get<ClientClaims>();
    if (!claims) co_return http::Response::from_error(AuthError::Session("no user claims found in request"));
    co_return http::Response::json(200, write_json(*claims));
}

// Needs no co_await of its own: forward_auth_answer is a plain function, and to_response turns its
// value or its error into the response.
boost::asio::awaitable<http::Response> whoami_verify(http::Request& request) {
    co_return http::to_response(forward_auth_answer(request));
}

boost::asio::awaitable<http::Response> PublicEndpoints::version(http::Request&) {
    // The build's own, the same for every request.
    static const std::string body = write_json(Version{SENTREL_VERSION});
    // The static body is serialized on the first call and reused after that; its initialization is
    // thread-safe by the language's rules.
    co_return http::Response::json(200, body);
}

boost::asio::awaitable<http::Response> PublicEndpoints::roles(http::Request&) const {
    co_return http::Response::json(200, write_json(role_names));
}

boost::asio::awaitable<http::Response> PublicEndpoints::jwks(http::Request&) const {
    co_return key_set_answer(session_jwks);
}

boost::asio::awaitable<http::Response> PublicEndpoints::certificate_jwks(http::Request&) const {
    // The pointer must be tested before it is dereferenced below; null is the regular state of a
    // server without certificate keys.
    if (!certificate_key_set) co_return middleware::errors_answer(404, {"certificate signing is not configured on this server"});
    co_return key_set_answer(*certificate_key_set);
}

}  // namespace sentrel::server::endpoints

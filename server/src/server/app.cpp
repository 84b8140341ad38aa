/*
 * Assembles one worker's HTTP application: scopes of routes, the middleware chain of each scope,
 * and the endpoint groups that the handlers belong to. build_app copies the shared objects into an
 * Application, builds the groups from that copy, registers the scopes from the more specific path
 * to the more general, and then adds the fallback, the optional admin UI and the middlewares
 * around everything. The handle it returns points at the http::App but owns the whole Application,
 * so the routes, groups and shared objects live and end together.
 */
#include "server/app.hpp"

#include <cstring>
#include <filesystem>

#include "database/database.hpp"
#include "http/cors.hpp"
#include "http/static_files.hpp"
#include "middleware/admin_auth.hpp"
#include "middleware/app_token_extract.hpp"
#include "middleware/cookie_auth.hpp"
#include "middleware/ensure_auth.hpp"
#include "middleware/extract_realm.hpp"
#include "middleware/failure_log.hpp"
#include "middleware/inject_admin_realm.hpp"
#include "middleware/jwt/jwt_middleware.hpp"
#include "middleware/login_budget.hpp"
#include "middleware/peer_rate_limit.hpp"
#include "middleware/account_throttle.hpp"
#include "middleware/request_metrics.hpp"
#include "middleware/request_tracing.hpp"
#include "middleware/username_password.hpp"
#include "runtime/process_pools.hpp"
#include "server/endpoints/admin_endpoints.hpp"
#include "server/endpoints/approle_endpoints.hpp"
#include "server/endpoints/approle_login.hpp"
#include "server/endpoints/auth_token_endpoints.hpp"
#include "server/endpoints/certify.hpp"
#include "server/endpoints/client_endpoints.hpp"
#include "server/endpoints/health_endpoints.hpp"
#include "server/endpoints/kubernetes_endpoints.hpp"
#include "server/endpoints/kubernetes_login.hpp"
#include "server/endpoints/logout.hpp"
#include "server/endpoints/password_change.hpp"
#include "server/endpoints/readiness.hpp"
#include "server/endpoints/realms_endpoints.hpp"
#include "server/endpoints/sessions_endpoints.hpp"
#include "server/endpoints/super_admins_endpoints.hpp"
#include "server/endpoints/totp_endpoints.hpp"
#include "session/published_key_sets.hpp"
#include "session/session_store.hpp"
#include "session/token_config.hpp"
#include "vantor_logger/logger.hpp"
#include "vantor_logger/span.hpp"
#include "vantor_logger/trace_context.hpp"

namespace sentrel::server {

namespace log = vantor_logger;
namespace fs = std::filesystem;
using http::Request;
using http::Response;

namespace {

// Application assembly belongs to the start-up module and logs under its target.
constexpr std::string_view LOG_TARGET = "sentrel::server::sentrel";

// One body answers both an unknown path and a login by a method that has no route, so the client
// cannot tell the two apart from it; the warning in the log holds the method and path.
constexpr std::string_view fallback_body = R"({"errors":["route not found or authentication method not supported"]})";

// A coroutine without a wait of its own: it has the form that set_fallback takes for a handler, as
// the routes' handlers do.
boost::asio::awaitable<Response> unsupported_route(Request& request) {
    log::warn(LOG_TARGET, "unsupported_route", {},
              "sentrel: no route for {} {} (unsupported or misconfigured auth method?)", request.method, request.path);
    co_return Response::json(404, std::string(fallback_body));
}

// Comparing with std::errc matches by meaning and not by raw number, so a system error code for a
// missing file gives 404 and one for denied access 403. Other failures, such as an I/O error, give
// 500.
unsigned status_of_open_error(const std::error_code& error) {
    if (error == std::errc::no_such_file_or_directory) return 404;
    if (error == std::errc::permission_denied) return 403;
    return 500;
}

// Single-page fallback: the index file.
http::Handler admin_ui_index_fallback(fs::path index) {
    // The path is moved into the closure, and the coroutine reads it through the closure. The
    // handler object must therefore outlive each response it is still making.
    return [index = std::move(index)](Request& request) -> boost::asio::awaitable<Response> {
        // The file is asked for at each request and not at start-up, so a missing index shows as a
        // 404 on the request and does not stop the server from starting.
        auto file = http::file_response(index, request);
        if (!file) co_return Response::text(status_of_open_error(file.error()), file.error().message());
        co_return std::move(*file);
    };
}

// A 302 is temporary, so browsers do not keep it by default as they may a permanent redirect; "/"
// can serve something else after a change of configuration.
boost::asio::awaitable<Response> admin_ui_root_redirect(Request&) {
    Response response;
    response.status = 302;
    response.headers.set("Location", "/admin-ui");
    co_return response;
}

// Symbolic links are resolved once, when the application is built, so a link switched later has no
// effect until the next build. With the error argument, canonical reports a missing directory
// instead of throwing, and the configured path is then used as it is.
fs::path resolve_admin_ui_directory(const fs::path& configured) {
    std::error_code error;
    fs::path resolved = fs::canonical(configured, error);
    return error ? configured : resolved;
}

// Must run after the API scopes are registered, because scopes are matched in registration order.
void add_admin_ui(http::App& app, const fs::path& configured) {
    const fs::path directory = resolve_admin_ui_directory(configured);
    log::info(LOG_TARGET, "build_app", {}, "Serving admin UI from: {}", directory.string());
    app.scope("/admin-ui")
        .wrap(http::browser_application_policy())
        .route_rest({"GET"},
                    http::static_files(directory, "index.html", admin_ui_index_fallback(directory / "index.html")));
    // The empty prefix is registered last, so that it cannot come before a scope with a longer
    // path.
    app.scope("").route({"GET"}, "/", admin_ui_root_redirect);
}

// Takes the list by value and moves it into the policy. Callers pass their own list as a copy, so
// one list serves every scope that needs a policy.
http::CorsPolicy build_admin_cors(std::vector<std::string> allowed_origins) {
    return http::CorsPolicy::restricted_to(std::move(allowed_origins));
}

// The authentication middlewares that several scopes share, bound to the shared objects.
struct Authenticators {
    // A reference, not a copy: it must name the Application's own AppShared, because the links
    // made here are bound to objects reached through it and are used long after build_app has
    // returned.
    const AppShared& shared;

    // Makes a new link at each call, so every scope gets its own while all of them use the same
    // database. The two scopes under "/admins" take inject_admin_realm in its place.
    http::ChainLink extract_realm() const { return middleware::extract_realm(*shared.database); }
    http::ChainLink inject_admin_realm() const { return middleware::inject_admin_realm(*shared.database); }
    http::ChainLink cookie_auth() const { return middleware::cookie_auth(*shared.session_store, *shared.session_token); }
    http::ChainLink admin_auth() const { return middleware::admin_auth(*shared.database); }
};

// One worker's application with the endpoint groups that its routes call, and the shared objects
// that they refer to, which it holds for as long as it lives.
struct Application {
    // The name "shared" in the initialisers below is the member, already copied from the
    // parameter, so the groups refer to objects that this Application keeps. Pointers dereferenced
    // here must not be null. The certificate key set and the certificate token are passed on as
    // raw pointers instead, so a null one reaches its group without being dereferenced. Where the
    // database appears twice, one object fills two parameters of the group.
    explicit Application(const AppShared& shared_objects)
        : shared(shared_objects),
          health{*shared.readiness},
          open{shared.params->roles, *shared.session_jwks, shared.certificate_jwks.get()},
          client{*shared.database, *shared.database, *shared.session_store, *shared.session_token,
                 *shared.account_throttle},
          password_change{*shared.database, *shared.database, *shared.session_store, *shared.account_throttle,
                          shared.pools->cpu, shared.params->min_password_length},
          logout{*shared.session_store},
          certify{*shared.database, shared.certificate_token.get()},
          sessions{*shared.session_store, *shared.database},
          realm_admin{*shared.database, *shared.database, *shared.session_store, *shared.key_set_networks},
          credentials{*shared.database, *shared.database, *shared.session_store, shared.pools->cpu,
                      shared.params->min_password_length},
          totp{*shared.database, *shared.database},
          admins{*shared.database, *shared.session_store},
          approle_login{*shared.database, *shared.database, shared.params->app_token_max_ttl_secs},
          approle{*shared.database},
          kubernetes_login{*shared.database, *shared.database, *shared.key_set_networks,
                           shared.pools->kubernetes_downloads, shared.params->app_token_max_ttl_secs},
          kubernetes{*shared.database, *shared.key_set_networks},
          app_tokens{*shared.database, shared.params->app_token_max_ttl_secs} {}

    // Must stay the first member: members are initialised in order of declaration, and the groups
    // below are built from it. Being first, it is also destroyed last, after everything that
    // refers to it.
    const AppShared shared;
    // The routes name these groups as objects to call, so they must keep their addresses. They do,
    // because the Application is created in place by make_shared and is not moved afterwards.
    const endpoints::HealthEndpoints health;
    const endpoints::PublicEndpoints open;
    const endpoints::ClientEndpoints client;
    const endpoints::PasswordChangeEndpoint password_change;
    const endpoints::LogoutEndpoint logout;
    const endpoints::CertifyEndpoint certify;
    const endpoints::SessionsEndpoints sessions;
    const endpoints::SuperAdminsEndpoints realm_admin;
    // Serves two scopes: the credential routes under "/realms" and the list over all realms at
    // "/admins/userpass".
    const endpoints::RealmsEndpoints credentials;
    const endpoints::TotpEndpoints totp;
    const endpoints::AdminEndpoints admins;
    const endpoints::AppRoleLogin approle_login;
    const endpoints::AppRoleEndpoints approle;
    const endpoints::KubernetesLogin kubernetes_login;
    const endpoints::KubernetesEndpoints kubernetes;
    const endpoints::AppTokenEndpoints app_tokens;
    // Last, so that it goes first: its routes never outlive the groups they call.
    http::App app;
};

}  // namespace

// Can be called once for each worker; every call makes separate groups and routes over the same
// shared objects. The parameter is needed only during the call, since the Application works from
// its own copy.
std::shared_ptr<const http::App> build_app(const AppShared& shared_objects) {
    const log::Span assembly(log::Level::Info, LOG_TARGET, "build_app");
    log::trace(LOG_TARGET, "build_app", {}, "Configuring the HTTP server application...");
    // The object must be in its final place before the first route is registered, because the
    // routes refer to its groups.
    const auto application = std::make_shared<Application>(shared_objects);
    const Application& groups = *application;
    // Named from the application and not from the parameter, which may be gone once this function
    // has returned while middlewares still use what was bound here.
    const AppShared& shared = application->shared;
    const config::ServerParams& params = *shared.params;
    const std::vector<std::string> allowed_origins = params.allowed_origins;
    // A plain pointer is enough while building: the application variable owns the object until the
    // return, where ownership is shared with the caller.
    http::App* const app = &application->app;

    // Any origin may call the open scopes, without a cookie but from the listed origins.
    const http::CorsPolicy open_cors = http::CorsPolicy::open(allowed_origins);
    // A local helper: the links it makes are bound to the shared objects and not to it, so it may
    // go when the function returns.
    const Authenticators authenticators{shared};

    // Scopes are matched in registration order: "/public", "/.well-known", "/login/password", "/login",
    // "/whoami", "/logout", "/certify", "/sessions", "/admins/realms", "/realms", "/admins",
    // "/auth/approle/login", "/auth/kubernetes/login", "/auth/approle", "/auth/kubernetes",
    // "/auth/token". Each joins at its place as its handlers land.
    app->scope("/public")
        .wrap(open_cors.middleware())
        .route({"GET"}, "/version", &endpoints::PublicEndpoints::version)
        .route({"GET"}, "/roles", groups.open, &endpoints::PublicEndpoints::roles)
        .route({"GET"}, "/health", &endpoints::HealthEndpoints::health)
        .route({"GET"}, "/ready", groups.health, &endpoints::HealthEndpoints::ready);
    // Has the same open policy as "/public", and no authentication: clients fetch these keys to
    // verify tokens, before they hold any session here.
    app->scope("/.well-known")
        .wrap(open_cors.middleware())
        .route({"GET"}, "/jwks.json", groups.open, &endpoints::PublicEndpoints::jwks)
        .route({"GET"}, "/certificate-jwks.json", groups.open, &endpoints::PublicEndpoints::certificate_jwks);
    // Only the metrics' own middlewares differ when they are counted.
    const auto counted = [&](http::Scope& scope, std::optional<metrics::LoginScheme> scheme) -> http::Scope& {
        // Wraps the metrics before the caller adds the rest of the chain, so they come ahead of
        // the CORS policy and the rate limit. The explicit return type keeps this a reference to
        // the scope inside the app, so the calls that follow extend that scope and not a copy.
        return shared.count_requests ? scope.wrap(middleware::login_metrics(scheme)) : scope;
    };
    // Registered before "/login", which would otherwise take it. A password marked for change
    // authenticates here only: changing it is the way forward.
    counted(app->scope("/login/password"), metrics::LoginScheme::password_change)
        .wrap(open_cors.middleware())
        .wrap(shared.peer_rate_limit.middleware())
        .wrap(middleware::login_budget(shared.login_budget))
        .wrap(authenticators.extract_realm())
        .wrap(shared.account_throttle->middleware())
        .wrap(middleware::username_password_auth(*shared.database, shared.pools->cpu, middleware::ExpiredPasswords::accepted))
        .wrap(middleware::jwt::jwt_auth(*shared.jwks_manager))
        .wrap(middleware::ensure_auth())
        .route({"POST"}, "", groups.password_change, &endpoints::PasswordChangeEndpoint::change_password,
               "change_password");
    // No fixed scheme is given, because this one path takes both user names with passwords and
    // JWTs. The order of the chain matters: the peer limit and the login budget come before the
    // password check, which uses the CPU pool, and the realm is extracted before the account
    // throttle. ensure_auth stands after both methods, so that each has had its turn.
    counted(app->scope("/login"), std::nullopt)
        .wrap(open_cors.middleware())
        .wrap(shared.peer_rate_limit.middleware())
        .wrap(middleware::login_budget(shared.login_budget))
        .wrap(authenticators.extract_realm())
        .wrap(shared.account_throttle->middleware())
        .wrap(middleware::username_password_auth(*shared.database, shared.pools->cpu))
        .wrap(middleware::jwt::jwt_auth(*shared.jwks_manager))
        .wrap(middleware::ensure_auth())
        .route({"POST"}, "", groups.client, &endpoints::ClientEndpoints::login);
    // Cookie scopes use the restricted policy, unlike the open scopes above. The handlers are free
    // functions and need no group from the Application.
    app->scope("/whoami")
        .wrap(build_admin_cors(allowed_origins).middleware())
        .wrap(authenticators.extract_realm())
        .wrap(authenticators.cookie_auth())
        .route({"GET"}, "", endpoints::whoami)
        .route({"GET"}, "/verify", endpoints::whoami_verify);
    // The chain of "/whoami", so that logging out needs what asking who one is needs.
    app->scope("/logout")
        .wrap(build_admin_cors(allowed_origins).middleware())
        .wrap(authenticators.extract_realm())
        .wrap(endpoints::clear_refused_session_cookie())
        .wrap(authenticators.cookie_auth())
        .route({"POST"}, "", groups.logout, &endpoints::LogoutEndpoint::logout, "logout");
    // Unlike "/whoami" and "/logout", this chain has no realm link: cookie_auth runs directly
    // after the CORS policy.
    app->scope("/certify")
        .wrap(build_admin_cors(allowed_origins).middleware())
        .wrap(authenticators.cookie_auth())
        .route({"POST"}, "", groups.certify, &endpoints::CertifyEndpoint::certify);
    // GET and POST on "/{session_id}" lead to different handlers. "/expired" is registered for
    // DELETE, where no "/{session_id}" route exists, so it cannot be read as an id. A DELETE route
    // by id would have to come after it.
    app->scope("/sessions")
        .wrap(build_admin_cors(allowed_origins).middleware())
        .wrap(authenticators.extract_realm())
        .wrap(authenticators.cookie_auth())
        .route({"POST"}, "", groups.sessions, &endpoints::SessionsEndpoints::upsert_session, "upsert_session")
        .route({"GET"}, "/{session_id}", groups.sessions, &endpoints::SessionsEndpoints::get_session_by_id, "get_session_by_id")
        .route({"POST"}, "/{session_id}", groups.sessions, &endpoints::SessionsEndpoints::get_session, "get_session")
        .route({"POST"}, "/realms/{realm_id}/clients", groups.sessions, &endpoints::SessionsEndpoints::get_sessions_for_clients,
               "get_sessions_for_clients")
        .route({"DELETE"}, "", groups.sessions, &endpoints::SessionsEndpoints::delete_sessions, "delete_sessions")
        .route({"DELETE"}, "/expired", groups.sessions, &endpoints::SessionsEndpoints::delete_expired_sessions, "delete_expired_sessions")
        .route({"DELETE"}, "/realms/{realm_id}", groups.sessions, &endpoints::SessionsEndpoints::delete_sessions_for_realm,
               "delete_sessions_for_realm");
    // Registered before "/admins", whose "/{admin_id}" routes would otherwise take the path: GET
    // "/admins/realms" would look up an administrator with the id "realms".
    app->scope("/admins/realms")
        .wrap(build_admin_cors(allowed_origins).middleware())
        .wrap(authenticators.inject_admin_realm())
        .wrap(authenticators.cookie_auth())
        .wrap(authenticators.admin_auth())
        .route({"POST"}, "", groups.realm_admin, &endpoints::SuperAdminsEndpoints::create_realm, "create_realm")
        .route({"GET"}, "/{realm_id}", groups.realm_admin, &endpoints::SuperAdminsEndpoints::get_realm, "get_realm")
        .route({"PUT"}, "/{realm_id}", groups.realm_admin, &endpoints::SuperAdminsEndpoints::update_realm, "update_realm")
        .route({"DELETE"}, "/{realm_id}", groups.realm_admin, &endpoints::SuperAdminsEndpoints::delete_realm, "delete_realm")
        .route({"GET"}, "", groups.realm_admin, &endpoints::SuperAdminsEndpoints::list_realms, "list_realms");
    // Two groups share this scope, one for credentials and one for TOTP. "/totp/generate" and
    // "/totp/verify" are POST while "/totp/{username}" is DELETE, so a user named "generate" can
    // still have TOTP disabled. cookie_auth stays ahead of admin_auth, which works on the identity
    // that the cookie gave.
    app->scope("/realms")
        .wrap(build_admin_cors(allowed_origins).middleware())
        .wrap(authenticators.extract_realm())
        .wrap(authenticators.cookie_auth())
        .wrap(authenticators.admin_auth())
        .route({"POST"}, "/{realm_id}/userpass", groups.credentials, &endpoints::RealmsEndpoints::create_userpass, "create_userpass")
        .route({"GET"}, "/{realm_id}/userpass/{username}", groups.credentials, &endpoints::RealmsEndpoints::get_userpass, "get_userpass")
        .route({"PUT"}, "/{realm_id}/userpass/{username}", groups.credentials, &endpoints::RealmsEndpoints::update_userpass, "update_userpass")
        .route({"DELETE"}, "/{realm_id}/userpass/{username}", groups.credentials, &endpoints::RealmsEndpoints::delete_userpass, "delete_userpass")
        .route({"GET"}, "/{realm_id}/userpass", groups.credentials, &endpoints::RealmsEndpoints::list_userpass_by_realm, "list_userpass_by_realm")
        .route({"POST"}, "/{realm_id}/totp/generate", groups.totp, &endpoints::TotpEndpoints::generate, "totp_generate")
        .route({"POST"}, "/{realm_id}/totp/verify", groups.totp, &endpoints::TotpEndpoints::verify, "totp_verify")
        .route({"DELETE"}, "/{realm_id}/totp/{username}", groups.totp, &endpoints::TotpEndpoints::disable, "totp_disable");
    // "/userpass" comes before the administrator routes, which would read it as an id.
    app->scope("/admins")
        .wrap(build_admin_cors(allowed_origins).middleware())
        .wrap(authenticators.inject_admin_realm())
        .wrap(authenticators.cookie_auth())
        .wrap(authenticators.admin_auth())
        .route({"GET"}, "/userpass", groups.credentials, &endpoints::RealmsEndpoints::list_all_userpass, "list_all_userpass")
        .route({"GET"}, "", groups.admins, &endpoints::AdminEndpoints::list_admins, "list_admins")
        .route({"POST"}, "", groups.admins, &endpoints::AdminEndpoints::create_admin, "create_admin")
        .route({"GET"}, "/{admin_id}", groups.admins, &endpoints::AdminEndpoints::get_admin, "get_admin")
        .route({"PUT"}, "/{admin_id}", groups.admins, &endpoints::AdminEndpoints::update_admin, "update_admin")
        .route({"DELETE"}, "/{admin_id}", groups.admins, &endpoints::AdminEndpoints::delete_admin, "delete_admin")
        .route({"PUT"}, "/{admin_id}/realms/{realm_id}", groups.admins, &endpoints::AdminEndpoints::add_admin_to_realm, "add_admin_to_realm")
        .route({"DELETE"}, "/{admin_id}/realms/{realm_id}", groups.admins, &endpoints::AdminEndpoints::remove_admin_from_realm,
               "remove_admin_from_realm");
    // The machine logins are registered before their role scopes, which would otherwise take them.
    counted(app->scope("/auth/approle/login"), metrics::LoginScheme::approle)
        .wrap(open_cors.middleware())
        .route({"PUT", "POST"}, "", groups.approle_login, &endpoints::AppRoleLogin::login, "approle_login");
    // Takes POST only, where the AppRole login takes PUT as well. counted returns the scope, so
    // the chain continues from it whether or not requests are counted.
    counted(app->scope("/auth/kubernetes/login"), metrics::LoginScheme::kubernetes)
        .wrap(open_cors.middleware())
        .route({"POST"}, "", groups.kubernetes_login, &endpoints::KubernetesLogin::login, "k8s_login");
    app->scope("/auth/approle")
        .wrap(build_admin_cors(allowed_origins).middleware())
        .wrap(authenticators.cookie_auth())
        .wrap(authenticators.admin_auth())
        .route({"POST"}, "/role/{name}", groups.approle, &endpoints::AppRoleEndpoints::create_role, "approle_create_role")
        .route({"GET"}, "/role/{name}/role-id", groups.approle, &endpoints::AppRoleEndpoints::get_role_id, "approle_get_role_id")
        .route({"POST"}, "/role/{name}/secret-id", groups.approle, &endpoints::AppRoleEndpoints::generate_secret_id, "approle_generate_secret_id")
        .route({"POST"}, "/role/{name}/secret-id/destroy", groups.approle, &endpoints::AppRoleEndpoints::destroy_secret_id,
               "approle_destroy_secret_id")
        .route({"DELETE"}, "/role/{name}", groups.approle, &endpoints::AppRoleEndpoints::delete_role, "approle_delete_role")
        .route({"GET"}, "/role/{name}", groups.approle, &endpoints::AppRoleEndpoints::get_role, "approle_get_role")
        .route({"GET"}, "/role", groups.approle, &endpoints::AppRoleEndpoints::list_roles, "approle_list_roles");
    // The same chain as "/auth/approle", again without a realm link. "/role" alone lists the
    // roles, and one more path segment names a single role.
    app->scope("/auth/kubernetes")
        .wrap(build_admin_cors(allowed_origins).middleware())
        .wrap(authenticators.cookie_auth())
        .wrap(authenticators.admin_auth())
        .route({"POST"}, "/role/{name}", groups.kubernetes, &endpoints::KubernetesEndpoints::create_role, "k8s_create_role")
        .route({"DELETE"}, "/role/{name}", groups.kubernetes, &endpoints::KubernetesEndpoints::delete_role, "k8s_delete_role")
        .route({"GET"}, "/role/{name}", groups.kubernetes, &endpoints::KubernetesEndpoints::get_role, "k8s_get_role")
        .route({"GET"}, "/role", groups.kubernetes, &endpoints::KubernetesEndpoints::list_roles, "k8s_list_roles");
    // The token itself authenticates here, so app_token_extract stands in the place that
    // cookie_auth has elsewhere. It gets the same maximum lifetime as the app_tokens group, and
    // the two must agree on it.
    app->scope("/auth/token")
        .wrap(open_cors.middleware())
        .wrap(middleware::app_token_extract(*shared.database, shared.params->app_token_max_ttl_secs))
        .route({"GET"}, "/lookup-self", groups.app_tokens, &endpoints::AppTokenEndpoints::lookup_self, "auth_token_lookup_self")
        .route({"POST"}, "/renew-self", groups.app_tokens, &endpoints::AppTokenEndpoints::renew_self, "auth_token_renew_self")
        .route({"POST"}, "/revoke-self", groups.app_tokens, &endpoints::AppTokenEndpoints::revoke_self, "auth_token_revoke_self");

    // Answers what none of the scopes took, with a warning in the log and a 404.
    app->set_fallback(unsupported_route);
    // Without a configured path neither "/admin-ui" nor "/" has a route, and both end in the
    // fallback's 404.
    if (params.admin_ui_path) add_admin_ui(*app, *params.admin_ui_path);
    // Outermost, so that the span lasts as long as the rest.
    if (vantor_logger::traces_exported()) app->wrap_all(middleware::request_tracing());
    // Gets the app by reference. It lives inside that same app, so an owning pointer here would
    // form a cycle and keep the Application from ever being freed.
    if (shared.count_requests) app->wrap_all(middleware::request_metrics(*app, metrics::registry().requests()));
    // Added whatever the settings are, unlike the tracing and the metrics above.
    app->wrap_all(middleware::failure_log());
    // The aliasing constructor of shared_ptr: the result points at the app member but shares
    // ownership of the whole Application. Releasing the last copy destroys the routes first, then
    // the groups, then the shared objects' copy.
    return std::shared_ptr<const http::App>(application, app);
}

}  // namespace sentrel::server

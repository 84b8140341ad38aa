// Each route that reads a store, driven through the whole application while one store operation
// fails the way the stores fail (a stall past the deadline, a refused connection, a stored value
// that cannot be read): the answer is the server's failure, never a refusal of the caller nor a
// success. The routes come from the route table, so a new route without a request here fails.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <ctime>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/ip_networks.hpp"
#include "crypto/encoding.hpp"
#include "database/forwarding_database.hpp"
#include "middleware/jwt/jwks_manager.hpp"
#include "server/app.hpp"
#include "server/endpoints/readiness.hpp"
#include "server/stores/session_store_factory.hpp"
#include "session/cookie.hpp"
#include "session/forwarding_session_store.hpp"
#include "session/published_key_sets.hpp"
#include "support/fixture_keys.hpp"
#include "support/process_pools_environment.hpp"
#include "support/read_file.hpp"
#include "support/run_coroutine.hpp"
#include "support/sqlite_store.hpp"
#include "support/test_dirs.hpp"
#include "support/token_configs.hpp"
#include "support/unwired_app.hpp"
#include "totp/totps.hpp"

namespace sentrel::server {
namespace {

using database::AuthDbError;
using http::Request;
using http::Response;
using sentrel_client::error::AuthError;
using testing::take;

// How a store fails: the driver's text, and whether the store read a value it could not decode
// (the credential store's Unexpected) rather than failing to reach the server (its Query). The
// session stores name the failed step either way.
struct Failure {
    // Used only in the message of a failed expectation.
    std::string_view name;
    // Searched for in the answer's body where the route passes the store's text on. It holds no
    // quotes or backslashes, so it reads the same inside a JSON string.
    std::string_view text;
    // Chooses between the two kinds of credential store error; the session overload of store_error
    // ignores it.
    bool unreadable = false;
};
constexpr Failure failures[] = {
    {"stall", "timed out after 2 s"},
    {"refused connection", "could not connect to server: Connection refused"},
    {"unreadable value", "failed to deserialize roles: not JSON", true},
};

// The tag argument carries only the error type, so the generic code in FailOnDemand::run picks the
// right overload from the result type of the call it wraps, without having an error object at
// hand.
AuthDbError store_error(std::type_identity<AuthDbError>, const Failure& failure) {
    const std::string text(failure.text);
    return failure.unreadable ? AuthDbError::Unexpected(text) : AuthDbError::Query(text);
}
// The failure's text stays whole at the end of the message, so a search for it in an answer still
// succeeds.
AuthError store_error(std::type_identity<AuthError>, const Failure& failure) {
    return AuthError::Generic(fmt::format("Failed to get session: {}", failure.text));
}

// Says which of the two plans a failure belongs to. Call indexes count within one store, so an
// index means nothing without it.
enum class Store { credential, session };

// The operations called, in order, and the call that fails.
struct FailurePlan {
    // The zero-based position in calls of the call to fail, with the way it fails. When empty,
    // each call goes through and the plan merely records.
    std::optional<std::pair<std::size_t, Failure>> failing;
    // Filled in the order in which the calls start running. A run without a failure uses it to
    // find out which calls there are to fail.
    std::vector<std::string> calls;
};

// "get_realm" out of the forwarding base's signature.
std::string operation_of(std::string_view signature) {
    // Cuts at the first parenthesis, then keeps what follows the last "::" before it.
    // "ForwardingDatabase<F>::get_realm(std::string_view)" becomes "get_realm". The signature has
    // to be a qualified name with no parenthesis ahead of the parameter list.
    signature = signature.substr(0, signature.find('('));
    return std::string(signature.substr(signature.rfind("::") + 2));
}

// Passes every call of one store through the plan: its name recorded, the named one failed.
struct FailOnDemand {
    // Shared with the test, which reads the recorded calls after the application and its stores
    // are gone.
    std::shared_ptr<FailurePlan> plan;

    // The default argument is evaluated where the call is written, so it names the forwarding
    // method and not this operator. This function is no coroutine itself: it hands everything by
    // value to the static run, whose frame then needs neither this object nor the source location.
    template <class T, class E>
    boost::asio::awaitable<std::expected<T, E>> operator()(
        boost::asio::awaitable<std::expected<T, E>> task,
        std::source_location where = std::source_location::current()) const {
        return run(std::move(task), operation_of(where.function_name()), plan);
    }

    template <class T, class E>
    static boost::asio::awaitable<std::expected<T, E>> run(boost::asio::awaitable<std::expected<T, E>> task,
                                                          std::string operation, std::shared_ptr<FailurePlan> plan) {
        // Recorded before the check, so the running call is at size() - 1. The third call makes
        // the size 3 and is failed by a plan with index 2.
        plan->calls.push_back(operation);
        if (plan->failing && plan->failing->first == plan->calls.size() - 1) {
            // The wrapped task is dropped without being awaited. An Asio awaitable does not start
            // until then, so a failed write leaves the store as it was.
            co_return std::unexpected(store_error(std::type_identity<E>{}, plan->failing->second));
        }
        co_return co_await std::move(task);
    }
};

// The stores of one test, copied from the seeded ones for each request.
struct StoreFiles {
    // Holds both database files, and is removed with this object, so it must outlive the stores
    // opened from it.
    testing::TempDir dir;

    // The mode rwc lets SQLite create the file when it is missing, which the first seeding step
    // needs; later openings find the file already there.
    config::DatabaseParams params(std::string_view file) const {
        config::DatabaseParams params;
        params.connection_url = "sqlite://" + (dir.path() / file).string() + "?mode=rwc";
        params.max_connections = 2;
        return params;
    }
    // The whole directory is copied, so whatever SQLite keeps beside the database files goes
    // along. No store should be open on the source while this runs; serve() lets go of its stores
    // before it returns.
    void copy_from(const StoreFiles& other) const {
        std::filesystem::copy(other.dir.path(), dir.path(),
                              std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
    }
};

// Who a request comes as.
enum class Caller { nobody, super_admin, user, user_password, super_admin_password, app_token };

// Values that the server makes up during seeding and that requests have to quote. They are filled
// in one after another, and the later seeding steps already use the earlier ones.
struct Seeded {
    std::string super_cookie;
    std::string user_cookie;
    std::string user_session_id;
    std::string role_id;
    std::string secret_id;
    // Belongs to a different secret id than the one in secret_id above.
    std::string secret_accessor;
    std::string app_token;
};

// One request in short form, turned into an http::Request by request_of. The target includes the
// query string, and an empty body means a request without a content type.
struct Call {
    std::string method;
    std::string target;
    Caller caller = Caller::nobody;
    std::string body;
};

// A request to every route of the table: (METHOD, pattern) -> the concrete request.
std::map<std::pair<std::string, std::string>, std::function<Call(const Seeded&)>> route_calls() {
    // The creating requests use names the seed does not hold ("spare", "dave", "auditor"), so that
    // they succeed when no store call fails.
    const std::string realm = R"({"id":"spare","auth_params":{"username_password_params":{"allow_expired_passwords":false}},)"
                              R"("session_max_age_seconds":3600,"session_max_stale_age_seconds":900})";
    const std::string credential = R"({"realm":"r","username":"dave","password_input":{"plaintext":"dave's long password"},)"
                                   R"("change_password":false,"roles":["user"]})";
    const std::string admin = R"({"id":"auditor","realms":["r"]})";
    const std::string totp_secret = "NWT04KTOFDA2X2I47SFVMXC4NQHK4DV3";
    const std::string approle = R"({"token_ttl":900,"secret_id_ttl":86400,"bind_secret_id":true})";
    const std::string k8s_role = R"({"jwks_url":"https://kubernetes.example.com/openid/v1/jwks",)"
                                 R"("bound_service_account_names":["builder"],"bound_service_account_namespaces":["team"],)"
                                 R"("token_ttl":600})";
    // For requests that need nothing from the seed. The inner lambda copies its captures, because
    // it is kept in the map long after the parameters of this one are gone.
    const auto fixed = [](std::string method, std::string target, Caller caller, std::string body = {}) {
        return [=](const Seeded&) { return Call{method, target, caller, body}; };
    };
    // The login is served under two methods with the same body. The ids are filled in when the
    // request is built, since they are unknown until seeding is done. Doubled braces in the format
    // string come out as single ones.
    const auto approle_login = [](std::string method) {
        return [=](const Seeded& seeded) {
            return Call{method, "/auth/approle/login", Caller::nobody,
                        fmt::format(R"({{"role_id":"{}","secret_id":"{}"}})", seeded.role_id, seeded.secret_id)};
        };
    };
    using enum Caller;
    // The keys have to match the method and pattern of the route table to the letter, placeholders
    // included, because the test looks them up by exactly those two strings. A route added to the
    // application needs an entry here.
    return {
        {{"GET", "/public/version"}, fixed("GET", "/public/version", nobody)},
        {{"GET", "/public/roles"}, fixed("GET", "/public/roles", nobody)},
        {{"GET", "/public/health"}, fixed("GET", "/public/health", nobody)},
        {{"GET", "/public/ready"}, fixed("GET", "/public/ready", nobody)},
        {{"GET", "/.well-known/jwks.json"}, fixed("GET", "/.well-known/jwks.json", nobody)},
        {{"GET", "/.well-known/certificate-jwks.json"}, fixed("GET", "/.well-known/certificate-jwks.json", nobody)},
        {{"POST", "/login/password"},
         fixed("POST", "/login/password?realm=r", user_password, R"({"new_password":{"plaintext":"alice's new password"}})")},
        {{"POST", "/login"}, fixed("POST", "/login?realm=r", user_password, "{}")},
        {{"GET", "/whoami"}, fixed("GET", "/whoami?realm=r", user)},
        {{"GET", "/whoami/verify"}, fixed("GET", "/whoami/verify?realm=r", user)},
        {{"POST", "/logout"}, fixed("POST", "/logout?realm=r", user)},
        {{"POST", "/certify"},
         fixed("POST", "/certify", user,
               nlohmann::json{{"verification_key", testing::read_whole_file(testing::fixture_key_path("es256_public.pem"))}}
                   .dump())},
        {{"POST", "/sessions"},
         fixed("POST", "/sessions", super_admin,
               R"({"session_id":"5d1f0c6a3b2e4f8d9a7c6b5e4d3c2b1a0f9e8d7c6b5a4f3e2d1c0b9a8f7e6d5c",)"
               R"("realm":{"id":"r","auth_params":{"username_password_params":{"allow_expired_passwords":false}},)"
               R"("session_max_age_seconds":3600,"session_max_stale_age_seconds":900},)"
               R"("authenticated_client":{"username":"alice","auth_scheme":"up"},"session_value":"_ea_=x; Path=/"})")},
        {{"GET", "/sessions/{session_id}"},
         [](const Seeded& seeded) { return Call{"GET", "/sessions/" + seeded.user_session_id, super_admin, {}}; }},
        {{"POST", "/sessions/{session_id}"},
         [](const Seeded& seeded) {
             return Call{"POST", "/sessions/" + seeded.user_session_id, super_admin,
                         R"({"authenticated_clients":[{"username":"alice","auth_scheme":"up"}]})"};
         }},
        {{"POST", "/sessions/realms/{realm_id}/clients"},
         fixed("POST", "/sessions/realms/r/clients?realm=r", user,
               R"({"authenticated_clients":[{"username":"alice","auth_scheme":"up"}]})")},
        {{"DELETE", "/sessions"},
         [](const Seeded& seeded) {
             // This session is the user's while the request comes with the administrator's cookie,
             // so the caller does not delete the session it is using.
             return Call{"DELETE", "/sessions", super_admin,
                         fmt::format(R"({{"session_ids":["{}"]}})", seeded.user_session_id)};
         }},
        {{"DELETE", "/sessions/expired"}, fixed("DELETE", "/sessions/expired", super_admin)},
        {{"DELETE", "/sessions/realms/{realm_id}"}, fixed("DELETE", "/sessions/realms/r", super_admin)},
        {{"POST", "/admins/realms"}, fixed("POST", "/admins/realms", super_admin, realm)},
        {{"GET", "/admins/realms/{realm_id}"}, fixed("GET", "/admins/realms/r", super_admin)},
        {{"PUT", "/admins/realms/{realm_id}"},
         fixed("PUT", "/admins/realms/spare", super_admin, realm)},
        {{"DELETE", "/admins/realms/{realm_id}"}, fixed("DELETE", "/admins/realms/r", super_admin)},
        {{"GET", "/admins/realms"}, fixed("GET", "/admins/realms", super_admin)},
        {{"POST", "/realms/{realm_id}/userpass"}, fixed("POST", "/realms/r/userpass?realm=_", super_admin, credential)},
        {{"GET", "/realms/{realm_id}/userpass/{username}"},
         fixed("GET", "/realms/r/userpass/alice?realm=_", super_admin)},
        {{"PUT", "/realms/{realm_id}/userpass/{username}"},
         fixed("PUT", "/realms/r/userpass/alice?realm=_", super_admin,
               R"({"realm":"r","username":"alice","change_password":false,"roles":["user","buyer"]})")},
        {{"DELETE", "/realms/{realm_id}/userpass/{username}"},
         fixed("DELETE", "/realms/r/userpass/alice?realm=_", super_admin)},
        {{"GET", "/realms/{realm_id}/userpass"}, fixed("GET", "/realms/r/userpass?realm=_", super_admin)},
        {{"POST", "/realms/{realm_id}/totp/generate"},
         fixed("POST", "/realms/_/totp/generate?realm=_", super_admin, R"({"username":"admin"})")},
        {{"POST", "/realms/{realm_id}/totp/verify"},
         [totp_secret](const Seeded&) {
             // The code depends on the time, so it is computed when this route's turn comes and
             // not when the table is built. The same request is then repeated for each failure;
             // every repetition runs on fresh copies of the stores, so an earlier one leaves no
             // trace.
             const auto totps = take(totp::Totps::from_secret(totp_secret, std::nullopt, "admin", std::nullopt));
             const auto code = take(totps.code_at(static_cast<std::uint64_t>(std::time(nullptr))));
             return Call{"POST", "/realms/_/totp/verify?realm=_", super_admin,
                         fmt::format(R"({{"username":"admin","token":"{}","secret":"{}"}})", code, totp_secret)};
         }},
        {{"DELETE", "/realms/{realm_id}/totp/{username}"}, fixed("DELETE", "/realms/_/totp/admin?realm=_", super_admin)},
        {{"GET", "/admins/userpass"}, fixed("GET", "/admins/userpass", super_admin)},
        {{"GET", "/admins"}, fixed("GET", "/admins", super_admin)},
        {{"POST", "/admins"}, fixed("POST", "/admins", super_admin, admin)},
        {{"GET", "/admins/{admin_id}"}, fixed("GET", "/admins/helper", super_admin)},
        {{"PUT", "/admins/{admin_id}"}, fixed("PUT", "/admins/helper", super_admin, R"({"id":"helper","realms":["_"]})")},
        {{"DELETE", "/admins/{admin_id}"}, fixed("DELETE", "/admins/helper", super_admin)},
        {{"PUT", "/admins/{admin_id}/realms/{realm_id}"}, fixed("PUT", "/admins/helper/realms/r", super_admin)},
        {{"DELETE", "/admins/{admin_id}/realms/{realm_id}"}, fixed("DELETE", "/admins/helper/realms/_", super_admin)},
        {{"POST", "/auth/approle/login"}, approle_login("POST")},
        {{"PUT", "/auth/approle/login"}, approle_login("PUT")},
        {{"POST", "/auth/kubernetes/login"},
         fixed("POST", "/auth/kubernetes/login", nobody, R"({"role":"staging","jwt":"a.b.c"})")},
        {{"POST", "/auth/approle/role/{name}"}, fixed("POST", "/auth/approle/role/deployer", super_admin, approle)},
        {{"GET", "/auth/approle/role/{name}/role-id"}, fixed("GET", "/auth/approle/role/ci/role-id", super_admin)},
        {{"POST", "/auth/approle/role/{name}/secret-id"},
         fixed("POST", "/auth/approle/role/ci/secret-id", super_admin, R"({"ttl":600,"num_uses":1})")},
        {{"POST", "/auth/approle/role/{name}/secret-id/destroy"},
         [](const Seeded& seeded) {
             // The accessor stands for the secret id without revealing it, and comes from the seed
             // because the server assigns it.
             return Call{"POST", "/auth/approle/role/ci/secret-id/destroy", super_admin,
                         fmt::format(R"({{"secret_id_accessor":"{}"}})", seeded.secret_accessor)};
         }},
        {{"DELETE", "/auth/approle/role/{name}"}, fixed("DELETE", "/auth/approle/role/ci", super_admin)},
        {{"GET", "/auth/approle/role/{name}"}, fixed("GET", "/auth/approle/role/ci", super_admin)},
        {{"GET", "/auth/approle/role"}, fixed("GET", "/auth/approle/role", super_admin)},
        {{"POST", "/auth/kubernetes/role/{name}"}, fixed("POST", "/auth/kubernetes/role/builders", super_admin, k8s_role)},
        {{"DELETE", "/auth/kubernetes/role/{name}"}, fixed("DELETE", "/auth/kubernetes/role/staging", super_admin)},
        {{"GET", "/auth/kubernetes/role/{name}"}, fixed("GET", "/auth/kubernetes/role/staging", super_admin)},
        {{"GET", "/auth/kubernetes/role"}, fixed("GET", "/auth/kubernetes/role", super_admin)},
        {{"GET", "/auth/token/lookup-self"}, fixed("GET", "/auth/token/lookup-self", app_token)},
        {{"POST", "/auth/token/renew-self"}, fixed("POST", "/auth/token/renew-self", app_token)},
        {{"POST", "/auth/token/revoke-self"}, fixed("POST", "/auth/token/revoke-self", app_token)},
    };
}

// HTTP Basic credentials: the user, a colon and the password, encoded as Base64. The receiver
// splits at the first colon, so the user name must not contain one.
std::string basic(std::string_view user, std::string_view password) {
    return "Basic " + crypto::base64_encode(crypto::as_bytes(fmt::format("{}:{}", user, password)));
}

// Used both to create alice while seeding and to log her in, so the two cannot drift apart.
constexpr std::string_view user_password = "alice's password";

// Fills in by hand what the HTTP server would have parsed, since the request goes straight to the
// application's handler.
Request request_of(const Call& call, const Seeded& seeded) {
    Request request;
    request.method = call.method;
    request.target = call.target;
    // For "/login?realm=r" the path is "/login" and the query "realm=r". Without a question mark
    // the position is npos, so the first substr takes the whole target and the query stays empty.
    const auto question = call.target.find('?');
    request.path = call.target.substr(0, question);
    if (question != std::string::npos) request.query = call.target.substr(question + 1);
    request.body = call.body;
    if (!call.body.empty()) request.headers.set("Content-Type", "application/json");
    request.peer_ip = "192.0.2.7";
    // Each caller proves itself in another way: a cookie, a password or a token header. The cookie
    // and token cases read the seeded values, so a request must not be built before the step that
    // obtains them.
    switch (call.caller) {
        case Caller::nobody: break;
        case Caller::super_admin: request.headers.set("Cookie", seeded.super_cookie); break;
        case Caller::user: request.headers.set("Cookie", seeded.user_cookie); break;
        case Caller::user_password: request.headers.set("Authorization", basic("alice", user_password)); break;
        case Caller::super_admin_password:
            request.headers.set("Authorization", basic("admin", testing::initial_password));
            break;
        case Caller::app_token: request.headers.set("X-Vault-Token", seeded.app_token); break;
    }
    return request;
}

// The "name=value" of the session cookie that an answer sets.
std::string session_cookie(const Response& answer) {
    // The attributes after the first semicolon are instructions to a browser and are not sent
    // back, so they are cut off. A missing cookie throws with the body, which tells more than the
    // refusals that would follow.
    const auto set_cookie = answer.headers.get("Set-Cookie");
    if (!set_cookie) throw std::runtime_error("no session cookie in: " + answer.body);
    return std::string(set_cookie->substr(0, set_cookie->find(';')));
}

class StoreFailures : public ::testing::Test {
protected:
    // One application over copies of the seeded stores, each store's calls through its plan.
    struct Served {
        // The lists tell which operations the request reached and in what order. The test takes
        // them from a run without failures and then fails each entry in turn.
        Response answer;
        std::vector<std::string> credential_calls;
        std::vector<std::string> session_calls;
    };

    // Serves `call` over the stores of `files`, failing what the plans say.
    boost::asio::awaitable<Response> serve(const StoreFiles& files, Request call,
                                           std::shared_ptr<FailurePlan> credential_plan,
                                           std::shared_ptr<FailurePlan> session_plan) {
        // What the key cache and readiness keep their tasks on; none of them runs, and what they
        // hold goes when it does.
        boost::asio::io_context idle;
        // The stores are opened anew from the files for each request, through the same factory
        // functions the server has.
        auto credentials = take(co_await stores::create_database(testing::pools().cpu, files.params("credentials.db")));
        auto sessions = take(co_await stores::create_session_store_with_collector(files.params("sessions.db"), 3600));
        // The wrapper goes around a store that is already open. What opening does to the store
        // therefore never enters the plan, and index 0 is the first call made through the
        // application.
        const auto database = std::make_shared<database::ForwardingDatabase<FailOnDemand>>(
            credentials, FailOnDemand{std::move(credential_plan)});
        const auto session_store = std::make_shared<session::ForwardingSessionStore<FailOnDemand>>(
            sessions.store, FailOnDemand{std::move(session_plan)});
        Response answer;
        {
            // The inner scope ends the application, and the shared objects passed to it, before
            // the collector is stopped and before the idle context is destroyed.
            const auto app = build_app(shared_objects(database, session_store, idle.get_executor()));
            answer = co_await app->handle(call);
        }
        // The collector came with the session store and not with the application, so ending the
        // application does not stop it; it is aborted by hand before the stores are let go.
        sessions.collector->abort();
        co_return answer;
    }

    static AppShared shared_objects(std::shared_ptr<database::Database> database,
                                    std::shared_ptr<session::SessionStore> sessions,
                                    const boost::asio::any_io_executor& idle) {
        const std::string public_pem = testing::read_whole_file(testing::fixture_key_path("es256_public.pem"));
        const std::string private_pem = testing::read_whole_file(testing::fixture_key_path("es256_private.pem"));
        // The throttle and the readiness check are made first because both need the stores, and
        // the initializers below move the two pointers away.
        auto throttle = std::make_shared<const middleware::AccountThrottle>(*sessions);
        auto readiness = endpoints::Readiness::create(database, sessions, idle);
        return AppShared{
            .params = std::make_shared<const config::ServerParams>(),
            .database = std::move(database),
            .pools = &testing::pools(),
            .session_store = std::move(sessions),
            .jwks_manager = middleware::jwt::JwksManager::create(testing::pools().identity_provider_downloads, std::nullopt, {}, idle),
            .key_set_networks = std::make_shared<const base::IpNetworks>(),
            .session_token = std::make_shared<const session::JwtTokenConfig>(testing::token_config(private_pem, public_pem)),
            .session_jwks = std::make_shared<const session::JwksData>(take(session::build_jwks_from_pem(public_pem))),
            .certificate_token = std::make_shared<const session::JwtTokenConfig>(testing::token_config(private_pem, public_pem)),
            .certificate_jwks = std::make_shared<const session::JwksData>(take(session::build_jwks_from_pem(public_pem))),
            .peer_rate_limit = middleware::LoginRateLimit::create(1000, 1000),
            .account_throttle = std::move(throttle),
            .login_budget = std::chrono::seconds(20),
            .readiness = std::move(readiness),
            .count_requests = false};
    }

    // Serves one request on its own copy of the seeded files, so a write in one run cannot change
    // the outcome of another. With an empty argument nothing fails, and the result lists the store
    // calls to try.
    Served serve_once(const Call& call, std::optional<std::pair<Store, std::pair<std::size_t, Failure>>> failing) {
        StoreFiles copy;
        copy.copy_from(seed_);
        auto credential_plan = std::make_shared<FailurePlan>();
        auto session_plan = std::make_shared<FailurePlan>();
        // Only the plan of the chosen store gets the failure; the other one just records.
        if (failing) (failing->first == Store::credential ? credential_plan : session_plan)->failing = failing->second;
        // serve takes the files by reference. That holds because run_coroutine returns after the
        // request is finished, while the copy is still in scope.
        auto answer = testing::run_coroutine(serve(copy, request_of(call, seeded_), credential_plan, session_plan));
        return Served{std::move(answer), credential_plan->calls, session_plan->calls};
    }

    // An exception from a seeding step ends SetUp, and the test body is then not run on
    // half-filled stores.
    void SetUp() override {
        testing::run_coroutine([&]() -> boost::asio::awaitable<void> { co_await seed(); });
    }

    // The stores every request starts from: a realm "r" with the user alice and her session, the
    // super administrator's session, an administrator "helper", an AppRole "ci" with a secret
    // id and an app token, and a Kubernetes role "staging".
    boost::asio::awaitable<void> seed() {
        // A single plan serves both stores here. It never fails a call, and its record is not
        // read.
        auto plan = std::make_shared<FailurePlan>();
        // Reads the seeded values at each use, so a step sees what the steps before it stored.
        const auto as = [&](Caller caller, std::string method, std::string target, std::string body = {}) {
            return request_of(Call{std::move(method), std::move(target), caller, std::move(body)}, seeded_);
        };
        // Works on the seed files themselves and not on a copy, so the steps add up. An unexpected
        // status throws, naming the request and its answer, because later steps depend on this
        // one.
        auto step = [&](Request request, unsigned status) -> boost::asio::awaitable<Response> {
            // Copied first, since the request is moved into serve before the message might need
            // its target.
            const std::string target = request.target;
            auto answer = co_await serve(seed_, std::move(request), plan, plan);
            if (answer.status != status) {
                throw std::runtime_error(
                    fmt::format("seeding {}: answered {}, not {}: {}", target, answer.status, status, answer.body));
            }
            co_return answer;
        };
        // The first step has to be this login: the creating steps below send its cookie. It uses
        // the password that the first start gave the administrator.
        seeded_.super_cookie = session_cookie(co_await step(as(Caller::super_admin_password, "POST", "/login?realm=_", "{}"), 200));
        co_await step(as(Caller::super_admin, "POST", "/admins/realms",
                         R"({"id":"r","auth_params":{"username_password_params":{"allow_expired_passwords":false}},)"
                         R"("session_max_age_seconds":3600,"session_max_stale_age_seconds":900})"),
                      201);
        co_await step(as(Caller::super_admin, "POST", "/realms/r/userpass?realm=_",
                         fmt::format(R"({{"realm":"r","username":"alice","password_input":{{"plaintext":"{}"}},)"
                                     R"("change_password":false,"roles":["user"]}})",
                                     user_password)),
                      201);
        // One answer supplies both the cookie for requests as alice and the session id that the
        // session routes put in their path or body.
        const auto login = co_await step(as(Caller::user_password, "POST", "/login?realm=r", "{}"), 200);
        seeded_.user_cookie = session_cookie(login);
        seeded_.user_session_id = nlohmann::json::parse(login.body).at("session_id");
        co_await step(as(Caller::super_admin, "POST", "/admins", R"({"id":"helper","realms":["_"]})"), 201);
        co_await step(as(Caller::super_admin, "POST", "/auth/approle/role/ci",
                         R"({"token_ttl":900,"secret_id_ttl":86400,"bind_secret_id":true})"),
                      204);
        // The role id is assigned by the server when the role is created, so it has to be asked
        // for separately.
        seeded_.role_id = nlohmann::json::parse(
            (co_await step(as(Caller::super_admin, "GET", "/auth/approle/role/ci/role-id"), 200)).body)
                              .at("data")
                              .at("role_id");
        // Each call creates another secret id for the role "ci" and returns the data part of the
        // answer, which holds both the secret and its accessor.
        const auto new_secret_id = [&]() -> boost::asio::awaitable<nlohmann::json> {
            const auto answer = co_await step(as(Caller::super_admin, "POST", "/auth/approle/role/ci/secret-id", "{}"), 200);
            co_return nlohmann::json::parse(answer.body).at("data");
        };
        // Two secret ids are made: the accessor is taken from the first and the secret from the
        // second. Destroying by accessor and logging in thus work on different entries.
        seeded_.secret_accessor = (co_await new_secret_id()).at("secret_id_accessor");
        seeded_.secret_id = (co_await new_secret_id()).at("secret_id");
        // The app token comes from a real login, so the role, the role id and the secret id all
        // have to be there by now.
        const auto token = nlohmann::json::parse(
            (co_await step(as(Caller::nobody, "POST", "/auth/approle/login",
                              fmt::format(R"({{"role_id":"{}","secret_id":"{}"}})", seeded_.role_id, seeded_.secret_id)),
                           200))
                .body);
        seeded_.app_token = token.at("auth").at("client_token");
        co_await step(as(Caller::super_admin, "POST", "/auth/kubernetes/role/staging",
                         R"({"jwks_url":"https://kubernetes.example.com/openid/v1/jwks",)"
                         R"("bound_service_account_names":["builder"],"bound_service_account_namespaces":["team"]})"),
                      204);
    }

    // Being a member, it is constructed before SetUp runs, so the password is in place when the
    // first seeding step opens a new credential store.
    testing::SqliteStoreFile initial_password_;  // sets the first start's administrator password
    // Written by the seeding steps alone; afterwards it is only copied from.
    StoreFiles seed_;
    Seeded seeded_;
};

// What a route answers when one store call fails: its index among the store's calls, its
// operation, and whether the scope's chain reads the realm (extract_realm, inject_admin_realm).
struct FailedCall {
    // The prefix of the route's scope, not its full path. Routes of one scope share their
    // middleware chain, and with it the form of their early failures.
    std::string_view scope;
    bool realm_middleware;
    Store store;
    // Counts from zero within the one store, as in FailurePlan; calls to the other store are not
    // included.
    std::size_t index;
    std::string_view operation;
};

// The body has three cases: compared as a whole, searched for the failure's text when empty, or
// left unchecked when status_only is set.
struct Expected {
    unsigned status;
    std::optional<std::string> body;  // the whole body; nothing where the body holds the failure's text
    bool status_only = false;
};

// The order of the branches matters, as the first match decides. A failing get_realm under
// "/login" expects the login's own message, although the realm branch further down would match it
// by name and index.
Expected expected_answer(const FailedCall& call, const Response& unfailed) {
    // Middlewares run before the handler, so the first credential call is the one that can be
    // theirs. The same operation at a later index is the handler's.
    const bool first_credential_call = call.store == Store::credential && call.index == 0;
    if (call.scope == "/login" || call.scope == "/login/password") {
        // Without the charge, a guess could not be counted, so the login stops and reports itself
        // as unavailable rather than going on to check the password.
        if (call.operation == "charge_login") return {503, "Login temporarily unavailable"};
        // Settling the charge once the checks have answered is logged; the answer stands.
        if (call.operation == "take_back_login" || call.operation == "record_login_success") {
            // The expected status is that of the run without a failure, so this holds whatever the
            // login would have answered.
            return {unfailed.status, std::nullopt, true};
        }
        // The quotation marks are part of the body, which is a JSON string. The store's own text
        // must not appear, and comparing the whole body makes sure of that.
        return {500, call.store == Store::credential ? R"("the credential store failed")" : R"("the session store failed")"};
    }
    // Readiness names the store that failed its probe.
    if (call.scope == "/public") {
        // For the credential store this gives
        // {"status":"unavailable","failing":["credential_store"]}. Routes under the prefix that
        // call no store have no failing call and do not get here.
        return {503, fmt::format(R"({{"status":"unavailable","failing":["{}_store"]}})",
                                 call.store == Store::credential ? "credential" : "session")};
    }
    // The middlewares that find the realm or the app token answer without the store's text.
    if (call.realm_middleware && first_credential_call && call.operation == "get_realm") {
        return {500, "Authentication service error"};
    }
    // Differs from the realm middleware's message in the case of its first letter, and bodies are
    // compared exactly.
    if (call.scope == "/auth/token" && first_credential_call) return {500, "authentication service error"};
    // A renewal the store fails is refused with the store's text.
    if (call.operation == "renew_app_token") return {403, std::nullopt};
    // The general rule for handlers: status 500 and a body that contains the failure's text
    // somewhere.
    return {500, std::nullopt};
}

// Recognises the middlewares by the names in the chain. If one is renamed, this turns false and
// the test expects the store's text where the middleware gives its own message.
bool reads_realm(const http::Scope& scope) {
    return std::ranges::any_of(scope.chain(), [](const http::ChainLink& link) {
        return link.name == "extract_realm" || link.name == "inject_admin_realm";
    });
}

// Routes whose request stops, when nothing fails, at a step after its store reads: the
// Kubernetes login at the download of its role's key set, which no test server answers here.
bool stops_after_its_store_reads(const http::RouteEntry& route) { return route.path == "/auth/kubernetes/login"; }

// Serves each route once undisturbed to learn its store calls, then once per call and kind of
// failure. A route with four credential calls and two session calls is served 1 + 6 * 3 = 19
// times.
TEST_F(StoreFailures, EveryRouteAnswersEachStoreFailureAsTheServersFailure) {
    const auto calls = route_calls();
    // Needed for its route table alone; no request is sent to it. The requests go to the
    // applications that serve() builds.
    const auto app = testing::unwired_app(testing::pools());
    for (const auto& scope : app->scopes()) {
        std::vector<http::RouteEntry> routes;
        scope.list_routes(routes);
        for (const auto& route : routes) {
            if (route.path == "/" || route.path.starts_with("/admin-ui")) continue;
            const auto found = calls.find({route.method, route.path});
            // Counts as a failure but does not end the test, so one run reports all routes that
            // lack a request.
            if (found == calls.end()) {
                ADD_FAILURE() << route.method << " " << route.path << ": no request for this route";
                continue;
            }
            // Built once per route and repeated unchanged, so the runs with a failure differ from
            // the first one only in the failing call.
            const Call call = found->second(seeded_);
            const Served unfailed = serve_once(call, std::nullopt);
            if (!stops_after_its_store_reads(route)) {
                // A request that is refused early reaches fewer store calls, and the loops below
                // would then silently test less. An error here usually means that the request or
                // the seed no longer fits the route.
                EXPECT_LT(unfailed.answer.status, 400U) << route.method << " " << route.path << ": " << unfailed.answer.body;
            }
            for (const auto& [store, operations] : {std::pair{Store::credential, unfailed.credential_calls},
                                                    std::pair{Store::session, unfailed.session_calls}}) {
                // The index carries over from the first run because a request makes the same calls
                // up to the point of failure. A route that reaches no store has an empty list and
                // passes with the check above alone.
                for (std::size_t index = 0; index < operations.size(); ++index) {
                    // Holds views of the scope's prefix and of the recorded name, both of which
                    // outlive this loop body.
                    const FailedCall failing{scope.prefix(), reads_realm(scope), store, index, operations[index]};
                    const Expected expected = expected_answer(failing, unfailed.answer);
                    for (const Failure& failure : failures) {
                        const Served failed = serve_once(call, std::pair{store, std::pair{index, failure}});
                        // Names the route, the call and the kind of failure, since many
                        // combinations pass through the same few expectations.
                        const std::string row = fmt::format("{} {} with call {} ({}) failing: {}", route.method,
                                                            route.path, index, operations[index], failure.name);
                        EXPECT_EQ(failed.answer.status, expected.status) << row << ": " << failed.answer.body;
                        // Only the status is fixed for these calls, so neither body check applies.
                        if (expected.status_only) continue;
                        if (expected.body) {
                            EXPECT_EQ(failed.answer.body, *expected.body) << row;
                        } else {
                            // The text may be wrapped in a longer message or in JSON, so it is
                            // searched for and not compared as a whole.
                            EXPECT_NE(failed.answer.body.find(failure.text), std::string::npos)
                                << row << ": " << failed.answer.body;
                        }
                    }
                }
            }
        }
    }
}

}  // namespace
}  // namespace sentrel::server

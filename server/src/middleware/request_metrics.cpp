/*
 * Measures requests in two independent middlewares: one records scope, method, status and duration
 * for the whole application, the other counts logins by scheme and result. Both do their counting
 * after the inner chain has finished, because the status and the authenticated scheme are not
 * known earlier. An exception is counted as a server error and then passed on unchanged.
 */
#include "middleware/request_metrics.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>
#include <utility>
#include <vector>

#include "http/router.hpp"
#include "middleware/account_throttle.hpp"
#include "sentrel_client/models/auth_scheme.hpp"

namespace sentrel::middleware {
namespace {

using metrics::LoginResult;
using metrics::LoginScheme;
using Clock = std::chrono::steady_clock;

std::string_view scope_label(const http::Scope& scope) {
    if (scope.prefix() == "/admin-ui" || scope.prefix().empty()) return "admin-ui";
    return scope.prefix();
}

// The word must be given in lower case, as only the value is lowered, and a space must follow it:
// "Basic abc" matches "basic", but "Basic" alone or "Basically x" does not. The size test comes
// first so that the index stays in range.
bool starts_with_word(std::string_view value, std::string_view word) {
    return value.size() > word.size() && value[word.size()] == ' ' &&
           std::ranges::equal(value.substr(0, word.size()), word, [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == b;
           });
}

LoginScheme scheme_of(const http::Request& request) {
    using sentrel_client::models::AuthScheme;
    // What the request really authenticated with outranks its header. Once this entry exists the
    // header is not consulted, even when the scheme is neither of the two below.
    if (const auto* client = request.extensions.get<sentrel_client::models::AuthenticatedClientScheme>()) {
        if (client->auth_scheme == AuthScheme::UsernamePassword) return LoginScheme::username_password;
        if (client->auth_scheme == AuthScheme::Jwt) return LoginScheme::jwt;
        return LoginScheme::none;
    }
    const auto authorization = request.header("Authorization");
    if (!authorization) return LoginScheme::none;
    if (starts_with_word(*authorization, "basic")) return LoginScheme::username_password;
    if (starts_with_word(*authorization, "bearer")) return LoginScheme::jwt;
    return LoginScheme::none;
}

LoginResult result_of(const http::Request& request, const http::Response& response, bool session_login) {
    // Tested before the status, because the account throttle answers with a 429 too and would
    // otherwise be counted as rate_limited.
    if (request.extensions.contains<ThrottledByAccount>()) return LoginResult::throttled;
    if (response.status == 429) return LoginResult::rate_limited;
    if (response.status >= 500) return LoginResult::error;
    // Redirects end up here as well: a 302 counts as refused.
    if (response.status < 200 || response.status >= 300) return LoginResult::refused;
    if (session_login && !response.headers.get("Set-Cookie")) return LoginResult::totp_required;
    return LoginResult::success;
}

}  // namespace

http::Middleware request_metrics(const http::App& app, metrics::RequestMetrics& metrics) {
    // Labels are resolved to slots once, at set-up, so a request only compares pointers. The keys
    // are the addresses of the app's scopes, which therefore must stay in place, and a scope
    // registered after this call is counted under the fallback.
    std::vector<std::pair<const http::Scope*, std::size_t>> slots;
    for (const http::Scope& scope : app.scopes()) slots.emplace_back(&scope, metrics.scope_slot(scope_label(scope)));
    const std::size_t fallback_slot = metrics.scope_slot("none");
    return [&app, &metrics, slots = std::move(slots), fallback_slot](
               http::Request& request, const http::Handler& next) -> boost::asio::awaitable<http::Response> {
        const Clock::time_point start = Clock::now();
        const http::Scope* scope = app.scope_for(request.path);
        // The console's root scope takes every path but answers only "/" itself.
        if (scope && scope->prefix().empty() && request.path != "/") scope = nullptr;
        // A null scope matches no entry, so both an unrouted path and the root scope's other paths
        // take the fallback slot.
        const auto found = std::ranges::find(slots, scope, &std::pair<const http::Scope*, std::size_t>::first);
        const std::size_t slot = found == slots.end() ? fallback_slot : found->second;
        // Stays at 500 when the chain throws before giving a response, so the catch block below
        // records a server error.
        unsigned status = 500;
        try {
            http::Response response = co_await next(request);
            status = response.status;
            metrics.record(slot, request.method, status, Clock::now() - start);
            co_return response;
        } catch (...) {
            metrics.record(slot, request.method, status, Clock::now() - start);
            throw;
        }
    };
}

http::Middleware login_metrics(std::optional<metrics::LoginScheme> fixed) {
    return [fixed](http::Request& request, const http::Handler& next) -> boost::asio::awaitable<http::Response> {
        auto& registry = metrics::registry();
        try {
            http::Response response = co_await next(request);
            // Without a fixed scheme this is a session login, where a 2xx that sets no cookie
            // means the TOTP step is still due. A fixed scheme skips that test.
            registry.count_login(fixed.value_or(scheme_of(request)), result_of(request, response, !fixed));
            co_return response;
        } catch (...) {
            registry.count_login(fixed.value_or(scheme_of(request)), LoginResult::error);
            throw;
        }
    };
}

}  // namespace sentrel::middleware

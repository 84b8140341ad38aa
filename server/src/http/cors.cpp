#include "http/cors.hpp"

#include <algorithm>

#include "http/headers.hpp"

namespace sentrel::http {

namespace {

constexpr std::string_view origin_refused = "Origin is not allowed to make this request";

void add_vary(Headers& headers, std::string_view names) {
    const auto existing = headers.get("Vary");
    headers.set("Vary", existing ? std::string(*existing) + ", " + std::string(names) : std::string(names));
}

// Whether the origin is the one the request was sent to: its scheme and the authority of the Host
// header. Browsers send Origin on a page's own POST, PUT and DELETE too; those are no cross-origin
// requests, so a page served by this server (the console) reaches its API whatever the list.
bool is_own_origin(std::string_view origin, std::optional<std::string_view> host) {
    if (!host || host->empty()) return false;
    for (const std::string_view scheme : {"http://", "https://"}) {
        if (origin.starts_with(scheme)) return iequals(origin.substr(scheme.size()), *host);
    }
    return false;
}

}  // namespace

CorsPolicy CorsPolicy::open() {
    CorsPolicy policy;
    policy.any_origin_ = true;
    policy.credentials_ = true;
    policy.max_age_seconds_ = 3600;
    return policy;
}

CorsPolicy CorsPolicy::restricted_to(std::vector<std::string> origins) {
    CorsPolicy policy;
    policy.credentials_ = !origins.empty();
    policy.origins_ = std::move(origins);
    return policy;
}

bool CorsPolicy::admits(std::string_view origin) const {
    return any_origin_ || std::ranges::find(origins_, origin) != origins_.end();
}

Middleware CorsPolicy::middleware() const {
    return [policy = *this](Request& request, const Handler& next) -> boost::asio::awaitable<Response> {
        const auto origin = request.header("Origin");
        if (!origin || is_own_origin(*origin, request.header("Host"))) co_return co_await next(request);
        if (!policy.admits(*origin)) co_return Response::text(400, std::string(origin_refused));

        const auto requested_method = request.header("Access-Control-Request-Method");
        Response response;
        if (request.method == "OPTIONS" && requested_method) {
            response.status = 200;
            response.headers.set("Access-Control-Allow-Methods", *requested_method);
            if (const auto requested_headers = request.header("Access-Control-Request-Headers"))
                response.headers.set("Access-Control-Allow-Headers", *requested_headers);
            if (policy.max_age_seconds_)
                response.headers.set("Access-Control-Max-Age", std::to_string(*policy.max_age_seconds_));
            add_vary(response.headers, "Origin, Access-Control-Request-Method, Access-Control-Request-Headers");
        } else {
            response = co_await next(request);
            add_vary(response.headers, "Origin");
        }
        response.headers.set("Access-Control-Allow-Origin", *origin);
        if (policy.credentials_) response.headers.set("Access-Control-Allow-Credentials", "true");
        co_return response;
    };
}

}  // namespace sentrel::http

#include "http/cors.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "http/headers.hpp"

namespace sentrel::http {

namespace {

constexpr std::string_view origin_refused = "Origin is not allowed to make this request";

void add_vary(Headers& headers, std::string_view names) {
    const auto existing = headers.get("Vary");
    headers.set("Vary", existing ? std::string(*existing) + ", " + std::string(names) : std::string(names));
}

// "host:port" with the scheme's default port written out, the host in lower case; nothing
// for an authority that is not a plain host with an optional numeric port.
std::optional<std::string> normalised_authority(std::string_view authority, bool https) {
    if (authority.empty()) return std::nullopt;
    std::string_view host = authority;
    std::string_view port;
    const auto colon = authority.rfind(':');
    const auto bracket = authority.rfind(']');
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
        if (port.empty() || port.size() > 5 || !std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; })) {
            return std::nullopt;
        }
        while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
    }
    if (host.empty() || host.find_first_of("/?#@ ") != std::string_view::npos) return std::nullopt;
    std::string out;
    for (const char c : host) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
    out.push_back(':');
    out += port.empty() ? std::string_view(https ? "443" : "80") : port;
    return out;
}

// Whether the origin is the one the request was sent to: the scheme the client used and the
// authority of the Host header, default ports normalised. Browsers send Origin on a page's own
// POST, PUT and DELETE too; those are no cross-origin requests, so a page served by this server
// (the console) reaches its API whatever the list.
bool is_own_origin(std::string_view origin, std::optional<std::string_view> host, bool https) {
    if (!host || host->empty()) return false;
    const std::string_view scheme = https ? "https://" : "http://";
    if (origin.size() < scheme.size() || !iequals(origin.substr(0, scheme.size()), scheme)) return false;
    const auto from = normalised_authority(origin.substr(scheme.size()), https);
    const auto to = normalised_authority(*host, https);
    return from && to && *from == *to;
}

}  // namespace

CorsPolicy CorsPolicy::open(std::vector<std::string> credentialed_origins) {
    CorsPolicy policy;
    policy.any_origin_ = true;
    policy.origins_ = std::move(credentialed_origins);
    policy.max_age_seconds_ = 3600;
    return policy;
}

CorsPolicy CorsPolicy::restricted_to(std::vector<std::string> origins) {
    CorsPolicy policy;
    policy.origins_ = std::move(origins);
    return policy;
}

bool CorsPolicy::admits(std::string_view origin) const {
    return any_origin_ || std::ranges::find(origins_, origin) != origins_.end();
}

Middleware CorsPolicy::middleware() const {
    return [policy = *this](Request& request, const Handler& next) -> boost::asio::awaitable<Response> {
        const auto origin = request.header("Origin");
        if (!origin || is_own_origin(*origin, request.header("Host"), request.https)) co_return co_await next(request);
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
        if (std::ranges::find(policy.origins_, *origin) != policy.origins_.end()) {
            response.headers.set("Access-Control-Allow-Credentials", "true");
        }
        co_return response;
    };
}

}  // namespace sentrel::http

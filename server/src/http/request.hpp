#pragma once
// One HTTP request as handlers and middlewares see it, whatever the protocol version.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/headers.hpp"
#include "http/type_map.hpp"

namespace sentrel::http {

struct Request {
    std::string method;  // upper-case, e.g. "GET"
    std::string target;  // as received: path and query
    std::string path;    // the target up to '?', not decoded
    std::string query;   // after '?', not decoded
    Headers headers;
    std::string body;
    // The client's address, without port: the connection's peer, or the client that a trusted
    // proxy names.
    std::string peer_ip;
    // The client reached the server over https: this connection is TLS, or a trusted proxy says
    // so. The scheme of the server's own origin and of the Secure session cookie.
    bool https = false;
    // The pattern of the route that took the request, "/admins/realms/{realm_id}"; empty when
    // the fallback answers. It lives as long as the application.
    std::string_view route;
    // The `{name}` segments of the matched route, percent-decoded.
    std::vector<std::pair<std::string, std::string>> path_params;
    // Typed values that middlewares found for this request (its realm, its session's claims, the
    // administrator) and hand to later middlewares and handlers.
    TypeMap extensions;
    // What the connection established (e.g. the TLS peer certificate); it outlives the request.
    const TypeMap* connection_data = nullptr;

    std::optional<std::string_view> header(std::string_view name) const { return headers.get(name); }
    std::optional<std::string_view> path_param(std::string_view name) const;
};

// In a request's extensions: its failure was logged with its cause where it happened, so the
// application's failure line leaves it out.
struct FailureLogged {};

// Whether `path` is `prefix` or lies below it, on a segment boundary ("/admin-ui" holds
// "/admin-ui/x" but not "/admin-uix").
bool path_is_under(std::string_view path, std::string_view prefix);

}  // namespace sentrel::http

/*
 * Flattens the scopes' routes into one entry per method: a route for GET and POST gives two, in
 * matching order.
 */
#include "http/router.hpp"

namespace sentrel::http {

void Scope::list_routes(std::vector<RouteEntry>& out) const {
    // HEAD is not added for a GET route, though matching accepts it.
    for (const auto& route : routes_)
        for (const auto& method : route.methods) out.push_back(RouteEntry{method, route.pattern, route.name});
}

std::vector<RouteEntry> App::route_table() const {
    std::vector<RouteEntry> table;
    for (const auto& scope : scopes_) scope.list_routes(table);
    return table;
}

}  // namespace sentrel::http

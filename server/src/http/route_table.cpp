#include "http/router.hpp"

namespace sentrel::http {

void Scope::list_routes(std::vector<RouteEntry>& out) const {
    for (const auto& route : routes_) {
        std::string path = prefix_;
        if (route.any_rest) {
            path += "/*";
        } else {
            for (std::size_t i = 0; i < route.segments.size(); ++i) path += (i == 0 ? "" : "/") + route.segments[i];
        }
        for (const auto& method : route.methods) out.push_back(RouteEntry{method, path});
    }
}

std::vector<RouteEntry> App::route_table() const {
    std::vector<RouteEntry> table;
    for (const auto& scope : scopes_) scope.list_routes(table);
    return table;
}

}  // namespace sentrel::http

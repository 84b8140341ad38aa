// Prints the server's route table, one "METHOD PATH" line per method of each route, as
// build_app registers it. The reference's tests compare it with the documented operations.

#include <cstdio>
#include <memory>

#include "server/app.hpp"

int main() {
    sentrel::server::AppShared shared;
    shared.params = std::make_shared<const sentrel::server::parameters::ServerParams>();
    const auto app = sentrel::server::build_app(shared);
    for (const auto& [method, path] : app->route_table()) std::printf("%s %s\n", method.c_str(), path.c_str());
    return 0;
}

// Prints the server's route table as build_app registers it, one "METHOD PATH NAME" line per
// method of each route (NAME left out where the route has none). The reference's tests compare
// it with the documented operations and their ids.

#include <cstdio>

#include "support/unwired_app.hpp"

int main() {
    sentrel::runtime::ProcessPools pools;
    for (const auto& [method, path, name] : sentrel::testing::unwired_app(pools)->route_table()) {
        if (name.empty()) {
            std::printf("%s %s\n", method.c_str(), path.c_str());
        } else {
            std::printf("%s %s %s\n", method.c_str(), path.c_str(), name.c_str());
        }
    }
    return 0;
}

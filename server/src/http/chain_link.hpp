#pragma once
// A middleware of a scope's chain, with the request extensions it reads before handing on and
// those it sets. The route table carries them so that a test finds a chain in which a middleware
// needs a value that nothing before it sets; the request itself never looks at them.

#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "http/handler.hpp"

namespace sentrel::http {

using ExtensionTypes = std::vector<std::type_index>;

template <class... T>
ExtensionTypes extension_types() {
    return {std::type_index(typeid(T))...};
}

struct ChainLink {
    // A middleware that reads no extension before it hands on and sets none that a later one
    // reads (CORS, the rate limit, the metrics); implicit, so that a scope wraps it as it is.
    ChainLink(Middleware middleware) : run(std::move(middleware)) {}
    ChainLink(std::string_view link_name, Middleware middleware, ExtensionTypes needed, ExtensionTypes provided)
        : name(link_name), run(std::move(middleware)), needs(std::move(needed)), provides(std::move(provided)) {}

    std::string_view name;  // empty for a middleware that declares nothing
    Middleware run;
    ExtensionTypes needs;
    ExtensionTypes provides;
};

}  // namespace sentrel::http

/*
 * Looks up path parameters by name, and holds the prefix test that scope matching and the answer
 * policy share.
 */
#include "http/request.hpp"

namespace sentrel::http {

std::optional<std::string_view> Request::path_param(std::string_view name) const {
    for (const auto& [key, value] : path_params)
        if (key == name) return value;
    return std::nullopt;
}

bool path_is_under(std::string_view path, std::string_view prefix) {
    // Equal sizes end the test first, so the index stays inside the path.
    return path.starts_with(prefix) && (path.size() == prefix.size() || path[prefix.size()] == '/');
}

}  // namespace sentrel::http

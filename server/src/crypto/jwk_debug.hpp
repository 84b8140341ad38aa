#pragma once
// The debug form of a JWK element as downloaded, for log lines. Identity providers and key-set
// endpoints are outside parties: the form is bounded in depth and length whatever they send,
// and secret key members never show.

#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace sentrel::crypto {

// Compact JSON with every secret member ("k", "d", "p", ...) masked at any depth, containers
// nested deeper than a few levels shown as "[…]" / "{…}", texts shortened, and the whole
// cut to a few hundred bytes.
std::string jwk_debug_form(const nlohmann::json& element);

// Formats as `jwk_debug_form` only when formatted, so a log line below its level builds nothing.
struct JwkDebugForm {
    const nlohmann::json& element;
};

}  // namespace sentrel::crypto

template <>
struct fmt::formatter<sentrel::crypto::JwkDebugForm> : fmt::formatter<std::string_view> {
    auto format(const sentrel::crypto::JwkDebugForm& shown, fmt::format_context& context) const {
        return fmt::formatter<std::string_view>::format(sentrel::crypto::jwk_debug_form(shown.element), context);
    }
};

#include "middleware/jwt/key_set_reader.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "crypto/jwk_debug.hpp"
#include "vantor_logger/logger.hpp"

namespace sentrel::middleware::jwt {
namespace {

namespace log = vantor_logger;
// The key cache's target: its level directives cover these lines too.
constexpr std::string_view LOG_TARGET = "sentrel::middleware::jwt::jwks";

using sentrel_client::error::AuthError;

// Every failure of the reader counts, a number out of range as much as a syntax error.
std::expected<nlohmann::json, std::string> parse_document(std::string_view body) {
    try {
        return nlohmann::json::parse(body);
    } catch (const nlohmann::json::exception& error) {
        return std::unexpected(std::string(error.what()));
    }
}

// Keeps the key with the key it verifies with, or sets it aside saying why.
CachedKey cached_key(const std::string& realm_id, crypto::Jwk jwk) {
    auto key = crypto::JwkVerificationKey::for_signatures(jwk);
    if (!key) {
        // A key published for encryption is no fault of the key set; any other is worth a look.
        const auto level = jwk.is_for_signatures() ? log::Level::Warn : log::Level::Debug;
        log::log(level, LOG_TARGET, "parse_jwks", {}, "JWKS of realm `{}`: key `{}` is not used: {}", realm_id,
                   jwk.kid().value_or(""), key.error());
    }
    return CachedKey{std::move(jwk), std::move(key)};
}

}  // namespace

std::expected<CachedKeySet, AuthError> read_key_set(const std::string& realm_id, const std::string& url,
                                                    std::string_view body) {
    const auto document = parse_document(body);
    if (!document) {
        return std::unexpected(
            AuthError::JWKS(fmt::format("failed to parse JWKS response from {}: {}", url, document.error())));
    }
    if (!document->is_object() || !document->contains("keys")) {
        return std::unexpected(AuthError::JWKS(fmt::format("JSON key 'keys' not found in JWKS at {}", url)));
    }
    CachedKeySet keys;
    const auto& elements = document->at("keys");
    if (elements.is_array()) {
        for (const auto& element : elements) {
            auto jwk = crypto::Jwk::from_json(element);
            if (jwk) {
                log::trace(LOG_TARGET, "parse_jwks", {}, "Found valid JWK in JWKS at `{}`: {}", url,
                           crypto::JwkDebugForm{jwk->members()});
                keys.push_back(cached_key(realm_id, std::move(*jwk)));
            } else {
                log::trace(LOG_TARGET, "parse_jwks", {}, "Ignoring invalid JWK in JWKS at `{}`: {}: {}", url,
                           jwk.error(), crypto::JwkDebugForm{element});
            }
        }
    }
    if (keys.empty()) return std::unexpected(AuthError::JWKS(fmt::format("No valid JWK found in JWKS at `{}`", url)));
    return keys;
}

}  // namespace sentrel::middleware::jwt

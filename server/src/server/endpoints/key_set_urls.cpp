/*
 * Judges key-set URLs by their text alone, without any lookup. jwks_url_host cuts the URL down to
 * its host, key_set_url_refusal sorts that host into literal address or name and gives the refusal
 * reason, and the two check functions turn a reason into BadRequest. The host is a view into the
 * caller's URL, so that text must outlive it.
 */
#include "server/endpoints/key_set_urls.hpp"

#include <fmt/format.h>

#include "middleware/jwt/http_fetch.hpp"

namespace sentrel::server::endpoints {
namespace {

using sentrel_client::error::AuthError;

constexpr std::string_view https_scheme = "https://";
constexpr std::string_view http_scheme = "http://";

bool starts_with_scheme(std::string_view url, std::string_view scheme) {
    if (url.size() < scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        const char c = url[i];
        // Only A to Z are folded, so the scheme argument must be lower case: 'H' (72) becomes 'h'
        // (104).
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c) != scheme[i]) return false;
    }
    return true;
}

}  // namespace

std::string_view jwks_url_host(std::string_view url) {
    if (starts_with_scheme(url, http_scheme)) url.remove_prefix(http_scheme.size());
    while (starts_with_scheme(url, https_scheme)) url.remove_prefix(https_scheme.size());
    std::string_view authority = url.substr(0, url.find_first_of("/?#"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (authority.starts_with('[')) {
        // "[::1]:443" has its closing bracket at index 4 and yields "::1"; returning here keeps
        // the port cut below away from the address's own colons.
        if (const auto close = authority.find(']'); close != std::string_view::npos) return authority.substr(1, close - 1);
    }
    return authority.substr(0, authority.rfind(':'));
}

std::optional<std::string_view> key_set_url_refusal(std::string_view url, const base::IpNetworks& allowed) {
    const bool plain_http = starts_with_scheme(url, http_scheme);
    const auto address = base::IpAddress::from_url_host(jwks_url_host(url));
    if (!address) {
        // A name: its addresses are judged as the download connects; over http some must be listed.
        if (plain_http && allowed.empty()) return middleware::jwt::plain_http_refusal;
        return std::nullopt;
    }
    return middleware::jwt::key_set_address_refusal(*address, plain_http, allowed);
}

std::expected<void, AuthError> check_jwks_url(std::string_view url, const base::IpNetworks& allowed) {
    // This match is case-sensitive, and once past it plain_http is false in key_set_url_refusal.
    if (!url.starts_with(https_scheme)) return std::unexpected(AuthError::BadRequest("jwks_url must use the https:// scheme"));
    if (key_set_url_refusal(url, allowed)) {
        return std::unexpected(AuthError::BadRequest("jwks_url must not point to a private or loopback IP address"));
    }
    return {};
}

std::expected<void, AuthError> check_key_set_urls(const sentrel_client::models::Realm& realm,
                                                  const base::IpNetworks& allowed) {
    const auto& jwt_params = realm.auth_params.jwt_params;
    if (!jwt_params) return {};
    for (const auto& provider : jwt_params->idp_params) {
        if (const auto refusal = key_set_url_refusal(provider.jwks_uri, allowed)) {
            return std::unexpected(
                AuthError::BadRequest(fmt::format("key-set URL '{}' is not allowed: {}", provider.jwks_uri, *refusal)));
        }
    }
    return {};
}

}  // namespace sentrel::server::endpoints

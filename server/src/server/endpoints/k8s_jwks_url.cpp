#include "server/endpoints/k8s_jwks_url.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include <arpa/inet.h>

namespace sentrel::server::endpoints {
namespace {

using sentrel_client::error::AuthError;

constexpr std::string_view https_scheme = "https://";

struct Ipv4Range {
    std::uint32_t network;
    unsigned prefix_length;
};

constexpr std::uint32_t ipv4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return (std::uint32_t{a} << 24) | (std::uint32_t{b} << 16) | (std::uint32_t{c} << 8) | d;
}

constexpr std::array<Ipv4Range, 6> refused_ipv4{{
    {ipv4(10, 0, 0, 0), 8},
    {ipv4(127, 0, 0, 0), 8},
    {ipv4(172, 16, 0, 0), 12},
    {ipv4(192, 168, 0, 0), 16},
    {ipv4(169, 254, 0, 0), 16},
    {ipv4(0, 0, 0, 0), 32},
}};

bool is_refused_ipv4(std::uint32_t address) {
    return std::ranges::any_of(refused_ipv4, [address](const Ipv4Range& range) {
        const std::uint32_t mask = ~std::uint32_t{0} << (32 - range.prefix_length);
        return (address & mask) == range.network;
    });
}

std::uint32_t ipv4_at(const std::uint8_t* bytes) { return ipv4(bytes[0], bytes[1], bytes[2], bytes[3]); }

bool is_refused_ipv6(const std::array<std::uint8_t, 16>& bytes) {
    const bool first_80_bits_zero = std::all_of(bytes.begin(), bytes.begin() + 10, [](std::uint8_t b) { return b == 0; });
    const bool upper_96_bits_zero = first_80_bits_zero && bytes[10] == 0 && bytes[11] == 0;
    const std::uint32_t low_32_bits = ipv4_at(bytes.data() + 12);
    if (upper_96_bits_zero && low_32_bits <= 1) return true;  // :: and ::1
    if ((bytes[0] & 0xFE) == 0xFC) return true;               // fc00::/7, unique local
    const bool ipv4_mapped = first_80_bits_zero && bytes[10] == 0xFF && bytes[11] == 0xFF;
    return (ipv4_mapped || upper_96_bits_zero) && is_refused_ipv4(low_32_bits);
}

}  // namespace

std::string_view jwks_url_host(std::string_view url) {
    while (url.starts_with(https_scheme)) url.remove_prefix(https_scheme.size());
    std::string_view authority = url.substr(0, url.find_first_of("/?#"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (authority.starts_with('[')) {
        if (const auto close = authority.find(']'); close != std::string_view::npos) return authority.substr(1, close - 1);
    }
    return authority.substr(0, authority.rfind(':'));
}

bool is_refused_literal_address(std::string_view host) {
    const std::string text(host);
    std::array<std::uint8_t, 4> v4{};
    if (::inet_pton(AF_INET, text.c_str(), v4.data()) == 1) return is_refused_ipv4(ipv4_at(v4.data()));
    std::array<std::uint8_t, 16> v6{};
    if (::inet_pton(AF_INET6, text.c_str(), v6.data()) == 1) return is_refused_ipv6(v6);
    return false;
}

std::expected<void, AuthError> check_jwks_url(std::string_view url) {
    if (!url.starts_with(https_scheme)) return std::unexpected(AuthError::BadRequest("jwks_url must use the https:// scheme"));
    if (is_refused_literal_address(jwks_url_host(url))) {
        return std::unexpected(AuthError::BadRequest("jwks_url must not point to a private or loopback IP address"));
    }
    return {};
}

}  // namespace sentrel::server::endpoints

/*
 * Decides from its text alone whether a key set URL may be used. check_jwks_url first demands the
 * https prefix, then jwks_url_host cuts out the host, and is_refused_literal_address decodes it
 * and reads it as IPv6 or IPv4. Both kinds end at one table of refused IPv4 ranges, since IPv6
 * addresses that embed an IPv4 address are judged by it.
 */
#include "server/endpoints/k8s_jwks_url.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include <arpa/inet.h>

#include "base/percent.hpp"

namespace sentrel::server::endpoints {
namespace {

using sentrel_client::error::AuthError;

constexpr std::string_view https_scheme = "https://";

// The network must have no bits set beyond the prefix, or no address would match it. The prefix
// length must be 1 to 32, because shifting a 32-bit value by 32 is undefined.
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

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One dot-separated part in the C notation: "0x" or "0X" hexadecimal, a leading "0" octal,
// else decimal. Nothing when it is no such number or exceeds 32 bits.
std::optional<std::uint64_t> ipv4_part(std::string_view text) {
    // A lone "0" is too short for either prefix and stays decimal zero.
    unsigned base = 10;
    if (text.size() > 1 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    } else if (text.size() > 1 && text[0] == '0') {
        base = 8;
        text.remove_prefix(1);
    }
    // Catches a bare "0x", which has no digits left.
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        const int digit = hex_digit_value(c);
        if (digit < 0 || static_cast<unsigned>(digit) >= base) return std::nullopt;
        value = value * base + static_cast<unsigned>(digit);
        // Checked after each digit, so the 64-bit value cannot overflow however long the text is.
        if (value > 0xFFFFFFFF) return std::nullopt;
    }
    return value;
}

// The address a host text denotes to the downloader, which reads IPv4 hosts the way the C
// library's inet_aton does: one to four parts, each decimal, octal or hexadecimal, the last
// part filling the remaining bytes ("127.1", "0x7f.0.0.1", "2130706433", "127.000.000.001").
// Nothing when the text is a host name.
std::optional<std::uint32_t> downloader_ipv4_address(std::string_view host) {
    std::array<std::uint64_t, 4> parts{};
    std::size_t count = 0;
    for (std::size_t start = 0;;) {
        const std::size_t dot = host.find('.', start);
        const std::string_view text = host.substr(start, dot == std::string_view::npos ? dot : dot - start);
        // Refuses a fifth part, an empty part and a part that does not start with a digit, which
        // is how most host names leave the loop.
        if (count == parts.size() || text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
        const auto part = ipv4_part(text);
        if (!part) return std::nullopt;
        parts[count++] = *part;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    // For "127.1" there are two parts: 127 takes the top 8 bits and the last part may use the
    // other 24, giving 127.0.0.1. A single part may use all 32.
    const unsigned leading_bits = 8 * static_cast<unsigned>(count - 1);
    std::uint64_t address = 0;
    for (std::size_t i = 0; i + 1 < count; ++i) {
        if (parts[i] > 0xFF) return std::nullopt;
        address |= parts[i] << (24 - 8 * i);
    }
    if (parts[count - 1] >= (std::uint64_t{1} << (32 - leading_bits))) return std::nullopt;
    return static_cast<std::uint32_t>(address | parts[count - 1]);
}

}  // namespace

std::string_view jwks_url_host(std::string_view url) {
    while (url.starts_with(https_scheme)) url.remove_prefix(https_scheme.size());
    // The authority is cut off first, so an '@' or ':' in the path or query cannot be mistaken for
    // one that belongs to the host.
    std::string_view authority = url.substr(0, url.find_first_of("/?#"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (authority.starts_with('[')) {
        if (const auto close = authority.find(']'); close != std::string_view::npos) return authority.substr(1, close - 1);
    }
    // Without a colon rfind gives npos, and the whole authority is the host.
    return authority.substr(0, authority.rfind(':'));
}

bool is_refused_literal_address(std::string_view host) {
    // The downloader decodes percent-encoded hosts before it reads them as addresses.
    const std::string decoded = base::percent_decode(host);
    // An IPv4 address or host name has no colon once the port is gone, so a colon selects the IPv6
    // reading.
    if (decoded.find(':') != std::string::npos) {
        // An IPv6 literal; its zone ("%25lo", "%lo") changes the interface, not the address.
        const std::string address = decoded.substr(0, decoded.find('%'));
        std::array<std::uint8_t, 16> v6{};
        return ::inet_pton(AF_INET6, address.c_str(), v6.data()) == 1 && is_refused_ipv6(v6);
    }
    const auto v4 = downloader_ipv4_address(decoded);
    return v4 && is_refused_ipv4(*v4);
}

std::expected<void, AuthError> check_jwks_url(std::string_view url) {
    // The comparison is exact, so a scheme written in capitals is refused too.
    if (!url.starts_with(https_scheme)) return std::unexpected(AuthError::BadRequest("jwks_url must use the https:// scheme"));
    if (is_refused_literal_address(jwks_url_host(url))) {
        return std::unexpected(AuthError::BadRequest("jwks_url must not point to a private or loopback IP address"));
    }
    return {};
}

}  // namespace sentrel::server::endpoints

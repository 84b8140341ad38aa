#include "base/ip_networks.hpp"

#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <string>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "base/percent.hpp"

namespace sentrel::base {
namespace {

using Bytes = std::array<std::uint8_t, 16>;

constexpr std::uint32_t ipv4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return (std::uint32_t{a} << 24) | (std::uint32_t{b} << 16) | (std::uint32_t{c} << 8) | d;
}

Bytes mapped(std::uint32_t address) {
    Bytes bytes{};
    bytes[10] = 0xFF;
    bytes[11] = 0xFF;
    for (int i = 0; i < 4; ++i) bytes[12 + i] = static_cast<std::uint8_t>(address >> (24 - 8 * i));
    return bytes;
}

std::uint32_t low_ipv4(const Bytes& bytes) { return ipv4(bytes[12], bytes[13], bytes[14], bytes[15]); }

bool zero_prefix(const Bytes& bytes, std::size_t count) {
    return std::all_of(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(count),
                       [](std::uint8_t b) { return b == 0; });
}

// An IPv4-compatible address ("::a.b.c.d", but not "::" or "::1") becomes the mapped form.
Bytes canonical(Bytes bytes) {
    if (zero_prefix(bytes, 12) && low_ipv4(bytes) > 1) return mapped(low_ipv4(bytes));
    return bytes;
}

bool is_mapped(const Bytes& bytes) { return zero_prefix(bytes, 10) && bytes[10] == 0xFF && bytes[11] == 0xFF; }

bool same_prefix(const Bytes& a, const Bytes& b, unsigned prefix_length) {
    const unsigned whole = prefix_length / 8;
    if (!std::equal(a.begin(), a.begin() + whole, b.begin())) return false;
    const unsigned rest = prefix_length % 8;
    if (rest == 0) return true;
    const auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
    return (a[whole] & mask) == (b[whole] & mask);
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
    unsigned base = 10;
    if (text.size() > 1 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    } else if (text.size() > 1 && text[0] == '0') {
        base = 8;
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        const int digit = hex_digit_value(c);
        if (digit < 0 || static_cast<unsigned>(digit) >= base) return std::nullopt;
        value = value * base + static_cast<unsigned>(digit);
        if (value > 0xFFFFFFFF) return std::nullopt;
    }
    return value;
}

// One to four parts, each decimal, octal or hexadecimal, the last filling the remaining bytes.
std::optional<std::uint32_t> inet_aton_address(std::string_view host) {
    std::array<std::uint64_t, 4> parts{};
    std::size_t count = 0;
    for (std::size_t start = 0;;) {
        const std::size_t dot = host.find('.', start);
        const std::string_view text = host.substr(start, dot == std::string_view::npos ? dot : dot - start);
        if (count == parts.size() || text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
        const auto part = ipv4_part(text);
        if (!part) return std::nullopt;
        parts[count++] = *part;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    const unsigned leading_bits = 8 * static_cast<unsigned>(count - 1);
    std::uint64_t address = 0;
    for (std::size_t i = 0; i + 1 < count; ++i) {
        if (parts[i] > 0xFF) return std::nullopt;
        address |= parts[i] << (24 - 8 * i);
    }
    if (parts[count - 1] >= (std::uint64_t{1} << (32 - leading_bits))) return std::nullopt;
    return static_cast<std::uint32_t>(address | parts[count - 1]);
}

// The error for a text that names no network: the text, then why, in pieces.
std::unexpected<std::string> not_a_network(std::string_view text, std::initializer_list<std::string_view> why) {
    std::string message = "'";
    message.append(text).append("' is not a network: ");
    for (const std::string_view piece : why) message.append(piece);
    return std::unexpected(std::move(message));
}

}  // namespace

IpAddress::IpAddress(const std::array<std::uint8_t, 16>& bytes) : bytes_(canonical(bytes)) {}

IpAddress IpAddress::from_ipv4(std::uint32_t address) { return IpAddress(mapped(address)); }

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
    // The C functions would stop at a NUL byte and read a shorter text.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    const std::string terminated(text);
    in_addr v4{};
    if (::inet_pton(AF_INET, terminated.c_str(), &v4) == 1) return from_ipv4(ntohl(v4.s_addr));
    Bytes v6{};
    if (::inet_pton(AF_INET6, terminated.c_str(), v6.data()) == 1) return IpAddress(v6);
    return std::nullopt;
}

std::optional<IpAddress> IpAddress::from_url_host(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    const std::string decoded = percent_decode(host);
    if (decoded.find(':') != std::string::npos) {
        // An IPv6 literal; its zone ("%25lo", "%lo") chooses the interface, not the address.
        return parse(std::string_view(decoded).substr(0, decoded.find('%')));
    }
    const auto v4 = inet_aton_address(decoded);
    if (!v4) return std::nullopt;
    return from_ipv4(*v4);
}

std::optional<IpAddress> IpAddress::from_socket_address(const sockaddr* address, std::size_t length) {
    if (address == nullptr) return std::nullopt;
    if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
        return from_ipv4(ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr));
    }
    if (address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
        Bytes bytes{};
        std::copy_n(reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr.s6_addr, bytes.size(), bytes.begin());
        return IpAddress(bytes);
    }
    return std::nullopt;
}

std::optional<std::uint32_t> IpAddress::ipv4() const {
    if (!is_mapped(bytes_)) return std::nullopt;
    return low_ipv4(bytes_);
}

std::string IpAddress::text() const {
    char buffer[INET6_ADDRSTRLEN] = {};
    if (const auto v4 = ipv4()) {
        const in_addr address{htonl(*v4)};
        ::inet_ntop(AF_INET, &address, buffer, sizeof buffer);
    } else {
        ::inet_ntop(AF_INET6, bytes_.data(), buffer, sizeof buffer);
    }
    return buffer;
}

std::string IpAddress::client_text() const {
    if (ipv4()) return text();
    Bytes network = bytes_;
    std::fill(network.begin() + 8, network.end(), std::uint8_t{0});
    char buffer[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, network.data(), buffer, sizeof buffer);
    return std::string(buffer) + "/64";
}

std::string client_of(std::string_view peer) {
    const auto address = IpAddress::parse(peer);
    return address ? address->client_text() : std::string(peer);
}

namespace {

struct NamedNetwork {
    IpNetwork network;
    std::string_view use;
};

IpNetwork network(std::string_view text) { return IpNetwork::parse(text).value(); }

// The networks of the IANA special-purpose registries (IPv4 and IPv6) that are not globally
// reachable, and multicast. The first that holds an address names its use; IPv4 networks hold
// the mapped forms of their addresses.
const std::vector<NamedNetwork>& not_globally_reachable() {
    static const std::vector<NamedNetwork> table = [] {
        const std::pair<std::string_view, std::string_view> entries[] = {
            {"0.0.0.0/32", "unspecified"},   {"0.0.0.0/8", "reserved"},        {"10.0.0.0/8", "private"},
            {"100.64.0.0/10", "shared"},     {"127.0.0.0/8", "loopback"},      {"169.254.0.0/16", "link-local"},
            {"172.16.0.0/12", "private"},    {"192.0.0.0/24", "reserved"},     {"192.0.2.0/24", "reserved"},
            {"192.88.99.0/24", "reserved"},  {"192.168.0.0/16", "private"},    {"198.18.0.0/15", "reserved"},
            {"198.51.100.0/24", "reserved"}, {"203.0.113.0/24", "reserved"},   {"224.0.0.0/4", "multicast"},
            {"240.0.0.0/4", "reserved"},  // with the broadcast address 255.255.255.255
            {"::/128", "unspecified"},       {"::1/128", "loopback"},          {"fc00::/7", "private"},
            {"fe80::/10", "link-local"},     {"fec0::/10", "reserved"},        {"ff00::/8", "multicast"},
            {"2001::/23", "reserved"},       {"2001:db8::/32", "reserved"},    {"3fff::/20", "reserved"},
            {"5f00::/16", "reserved"},       {"64:ff9b:1::/48", "reserved"},
        };
        std::vector<NamedNetwork> named;
        for (const auto& [text, use] : entries) named.push_back({network(text), use});
        return named;
    }();
    return table;
}

// IPv6 unicast addresses outside this block are not assigned for global use.
const IpNetwork& global_unicast() {
    static const IpNetwork block = network("2000::/3");
    return block;
}

// The prefixes whose addresses carry an IPv4 address that a translator or relay reaches,
// beyond the IPv4-mapped and -compatible forms that IpAddress keeps as IPv4 already: SIIT's
// ::ffff:0:0:0/96, NAT64's 64:ff9b::/96 and 6to4's 2002::/16.
struct Embedding {
    IpNetwork prefix;
    std::size_t offset;  // of the IPv4 address's first byte
};

const std::vector<Embedding>& ipv4_embeddings() {
    static const std::vector<Embedding> table{
        {network("::ffff:0:0:0/96"), 12}, {network("64:ff9b::/96"), 12}, {network("2002::/16"), 2}};
    return table;
}

// The address as the network it reaches judges it: an embedded IPv4 address as that address.
IpAddress judged_form(const IpAddress& address) {
    const Bytes& bytes = address.bytes();
    for (const Embedding& embedding : ipv4_embeddings()) {
        if (embedding.prefix.contains(address)) {
            const std::size_t at = embedding.offset;
            return IpAddress::from_ipv4(ipv4(bytes[at], bytes[at + 1], bytes[at + 2], bytes[at + 3]));
        }
    }
    return address;
}

}  // namespace

std::optional<std::string_view> special_use(const IpAddress& address) {
    const IpAddress judged = judged_form(address);
    for (const NamedNetwork& named : not_globally_reachable()) {
        if (named.network.contains(judged)) return named.use;
    }
    if (!judged.ipv4() && !global_unicast().contains(judged)) return "reserved";
    return std::nullopt;
}

std::expected<IpNetwork, std::string> IpNetwork::parse(std::string_view text) {
    const auto slash = text.find('/');
    const std::string_view address_text = text.substr(0, slash);
    const auto address = IpAddress::parse(address_text);
    if (!address) {
        return not_a_network(text, {"'", address_text, "' is no IPv4 or IPv6 address"});
    }
    const bool v4_text = address_text.find(':') == std::string_view::npos;
    const unsigned longest = v4_text ? 32 : 128;
    unsigned length = longest;
    if (slash != std::string_view::npos) {
        const std::string_view length_text = text.substr(slash + 1);
        const auto* end = length_text.data() + length_text.size();
        const auto read = std::from_chars(length_text.data(), end, length);
        if (length_text.empty() || read.ec != std::errc{} || read.ptr != end || length > longest) {
            return not_a_network(text, {"the prefix length must be a number from 0 to ", std::to_string(longest)});
        }
    }
    // An IPv4 network is the mapped network of its addresses in the 128-bit form.
    const unsigned prefix_length = v4_text ? 96 + length : length;
    // Bits past the prefix would make the text claim a network other than the one it names.
    Bytes masked = address->bytes();
    for (unsigned bit = prefix_length; bit < 128; ++bit) masked[bit / 8] &= static_cast<std::uint8_t>(~(0x80 >> (bit % 8)));
    if (masked != address->bytes()) {
        return not_a_network(text, {"it has address bits set past its prefix length"});
    }
    return IpNetwork(*address, prefix_length);
}

bool IpNetwork::contains(const IpAddress& address) const {
    return same_prefix(network_.bytes(), address.bytes(), prefix_length_);
}

std::expected<IpNetworks, std::string> IpNetworks::parse(std::span<const std::string> texts) {
    IpNetworks list;
    for (const std::string& text : texts) {
        auto network = IpNetwork::parse(text);
        if (!network) return std::unexpected(std::move(network.error()));
        list.networks_.push_back(*network);
    }
    return list;
}

bool IpNetworks::contains(const IpAddress& address) const {
    return std::ranges::any_of(networks_, [&](const IpNetwork& network) { return network.contains(address); });
}

}  // namespace sentrel::base

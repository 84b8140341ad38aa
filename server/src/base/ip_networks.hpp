#pragma once
// IP addresses and lists of networks in CIDR notation ("10.0.0.0/8", "::1/128"), for settings
// that name the networks a connection may come from or go to. An IPv4 address is kept as its
// IPv4-mapped IPv6 form, and IPv4-compatible addresses ("::10.0.0.1") as the IPv4 address they
// embed, so one comparison serves every form a peer or a resolver may give.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct sockaddr;

namespace sentrel::base {

class IpAddress {
public:
    // A literal in the standard forms ("192.0.2.1", "2001:db8::1", "::ffff:192.0.2.1"); no zone.
    static std::optional<IpAddress> parse(std::string_view text);
    // A URL's host as a download reads it: percent-encoded text decoded, an IPv6 zone ignored,
    // IPv4 in every form the C library's inet_aton takes ("127.1", "0x7f.0.0.1", "2130706433",
    // "0177.0.0.1"). Nothing for a host name.
    static std::optional<IpAddress> from_url_host(std::string_view host);
    // An AF_INET or AF_INET6 socket address; nothing for other families or a short length.
    static std::optional<IpAddress> from_socket_address(const sockaddr* address, std::size_t length);
    static IpAddress from_ipv4(std::uint32_t address);

    // The IPv4 address it is; nothing for an IPv6 address.
    std::optional<std::uint32_t> ipv4() const;
    const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
    // "192.0.2.1" or "2001:db8::1".
    std::string text() const;
    // The client that per-client bounds count it as: an IPv4 address itself, an IPv6 address its
    // /64 ("2001:db8:1:2::/64"), since one host or subscriber is given a whole /64 and may use
    // any address of it.
    std::string client_text() const;

    friend bool operator==(const IpAddress&, const IpAddress&) = default;

private:
    explicit IpAddress(const std::array<std::uint8_t, 16>& bytes);

    std::array<std::uint8_t, 16> bytes_;
};

// What an address that is not globally reachable is for: "loopback", "private", "link-local",
// "shared" (carrier-grade NAT), "unspecified", "multicast" or "reserved" (documentation,
// benchmarking, protocol assignments, unassigned IPv6 space, ...); nothing for a public address.
// An IPv4 address embedded in a translation or 6to4 address is judged as that IPv4 address.
std::optional<std::string_view> special_use(const IpAddress& address);

// The client text of a peer address (IpAddress::client_text); text that is no address, as it is.
std::string client_of(std::string_view peer);

class IpNetwork {
public:
    // "address/prefix length", or an address alone (the network of that address only). The
    // error names the text and what is wrong with it.
    static std::expected<IpNetwork, std::string> parse(std::string_view text);

    bool contains(const IpAddress& address) const;

private:
    IpNetwork(IpAddress network, unsigned prefix_length) : network_(network), prefix_length_(prefix_length) {}

    IpAddress network_;
    unsigned prefix_length_;  // of the 128-bit form
};

class IpNetworks {
public:
    IpNetworks() = default;
    // Every text must be a network; the error names the first that is not.
    static std::expected<IpNetworks, std::string> parse(std::span<const std::string> texts);

    bool contains(const IpAddress& address) const;
    bool empty() const { return networks_.empty(); }

private:
    std::vector<IpNetwork> networks_;
};

}  // namespace sentrel::base

// Addresses in every form a peer, a resolver or a URL gives them, and the network lists that
// settings name.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <netinet/in.h>

#include "base/ip_networks.hpp"

namespace sentrel::base {
namespace {

// The result is dereferenced unchecked, so `text` must be a valid address.
IpAddress address(const char* text) { return *IpAddress::parse(text); }

TEST(IpNetworks, ContainsEveryFormOfItsAddresses) {
    const std::vector<std::string> texts{"10.0.0.0/8", "::1/128", "2001:db8::/32", "192.0.2.7"};
    const auto list = IpNetworks::parse(texts);
    ASSERT_TRUE(list) << list.error();
    struct Case {
        const char* address;
        bool contained;
    };
    for (const Case& c : {Case{"10.0.0.0", true}, {"10.255.255.255", true}, {"11.0.0.0", false},
                          {"::ffff:10.1.2.3", true}, {"::10.1.2.3", true}, {"::ffff:11.0.0.1", false},
                          {"::1", true}, {"127.0.0.1", false}, {"::", false}, {"2001:db8:ffff::1", true},
                          {"2001:db9::", false}, {"192.0.2.7", true}, {"192.0.2.8", false}}) {
        EXPECT_EQ(list->contains(address(c.address)), c.contained) << c.address;
    }
    // A list without networks contains nothing; matching each address takes an explicit /0.
    EXPECT_FALSE(IpNetworks{}.contains(address("10.0.0.1")));
    const std::vector<std::string> everything{"0.0.0.0/0", "::/0"};
    EXPECT_TRUE(IpNetworks::parse(everything)->contains(address("203.0.113.9")));
}

TEST(IpNetworks, RefusesTextsThatAreNoNetworkNamingThem) {
    const std::string length_error = "' is not a network: the prefix length must be a number from 0 to ";
    const std::string nul_address("10.0.0.0\0", 9);
    struct Case {
        std::string text;
        std::string error;
    };
    const std::vector<Case> cases{
        {"10.0.0.0/33", "'10.0.0.0/33" + length_error + "32"},
        {"::/129", "'::/129" + length_error + "128"},
        {"10.0.0.0/", "'10.0.0.0/" + length_error + "32"},
        {"10.0.0.0/8 ", "'10.0.0.0/8 " + length_error + "32"},
        {"10.0.0.0/+8", "'10.0.0.0/+8" + length_error + "32"},
        {"10.0.0.0/99999999999999999999", "'10.0.0.0/99999999999999999999" + length_error + "32"},
        {"10.0.0.1/8", "'10.0.0.1/8' is not a network: it has address bits set past its prefix length"},
        {"10.0.0/8", "'10.0.0/8' is not a network: '10.0.0' is no IPv4 or IPv6 address"},
        {"localhost/8", "'localhost/8' is not a network: 'localhost' is no IPv4 or IPv6 address"},
        {"fe80::1%eth0/64", "'fe80::1%eth0/64' is not a network: 'fe80::1%eth0' is no IPv4 or IPv6 address"},
        {nul_address + "/8", "'" + nul_address + "/8' is not a network: '" + nul_address + "' is no IPv4 or IPv6 address"},
        {"", "'' is not a network: '' is no IPv4 or IPv6 address"},
    };
    for (const Case& c : cases) {
        // A valid network stands first, so the test also shows that one bad entry fails the whole
        // list and that the error names that entry.
        const std::vector<std::string> texts{"127.0.0.0/8", c.text};
        const auto list = IpNetworks::parse(texts);
        ASSERT_FALSE(list) << c.text;
        EXPECT_EQ(list.error(), c.error);
    }
}

TEST(IpNetworks, UrlHostsAreReadAsTheDownloaderReadsThem) {
    struct Case {
        const char* host;
        std::optional<std::string> address;
    };
    // Escapes are decoded first: %31%32%37 spells 127, and %25lo becomes a zone, which is dropped.
    // The refused ones are 08, as 8 is no octal digit, 4294967296, which is 2^32 and one past the
    // largest address, a host name, and a host with an escaped NUL.
    for (const Case& c : {Case{"127.1", "127.0.0.1"}, {"0x7f.0.0.1", "127.0.0.1"}, {"2130706433", "127.0.0.1"},
                          {"0177.0.0.1", "127.0.0.1"}, {"%31%32%37.0.0.1", "127.0.0.1"}, {"[::1]", "::1"},
                          {"::1%25lo", "::1"}, {"::ffff:169.254.169.254", "169.254.169.254"},
                          {"08.0.0.1", std::nullopt}, {"4294967296", std::nullopt}, {"localhost", std::nullopt},
                          {"%00127.0.0.1", std::nullopt}}) {
        const auto read = IpAddress::from_url_host(c.host);
        EXPECT_EQ(read ? std::optional(read->text()) : std::nullopt, c.address) << c.host;
    }
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_addr.s6_addr[10] = 0xFF;
    v6.sin6_addr.s6_addr[11] = 0xFF;
    v6.sin6_addr.s6_addr[12] = 10;
    const auto mapped = IpAddress::from_socket_address(reinterpret_cast<const sockaddr*>(&v6), sizeof v6);
    ASSERT_TRUE(mapped);
    EXPECT_EQ(mapped->text(), "10.0.0.0");
    // A length one byte short of the structure is refused, although the family and the address are
    // filled in.
    EXPECT_FALSE(IpAddress::from_socket_address(reinterpret_cast<const sockaddr*>(&v6), sizeof v6 - 1));
}

// Every network that is not globally reachable, at its first and last address and just outside.
TEST(IpNetworks, AddressesThatAreNotGloballyReachableAreNamed) {
    struct Case {
        const char* address;
        std::optional<std::string_view> use;
    };
    // Left empty on purpose: no special use means that the address is globally reachable.
    const std::optional<std::string_view> pub;
    const Case cases[] = {
        // 0.0.0.0/32 and the rest of 0/8
        {"0.0.0.0", "unspecified"}, {"0.0.0.1", "reserved"}, {"0.255.255.255", "reserved"}, {"1.0.0.0", pub},
        {"9.255.255.255", pub}, {"10.0.0.0", "private"}, {"10.255.255.255", "private"}, {"11.0.0.0", pub},
        {"100.63.255.255", pub}, {"100.64.0.0", "shared"}, {"100.127.255.255", "shared"}, {"100.128.0.0", pub},
        {"126.255.255.255", pub}, {"127.0.0.0", "loopback"}, {"127.255.255.255", "loopback"}, {"128.0.0.0", pub},
        {"169.253.255.255", pub}, {"169.254.0.0", "link-local"}, {"169.254.255.255", "link-local"},
        {"169.255.0.0", pub},
        {"172.15.255.255", pub}, {"172.16.0.0", "private"}, {"172.31.255.255", "private"}, {"172.32.0.0", pub},
        {"191.255.255.255", pub}, {"192.0.0.0", "reserved"}, {"192.0.0.255", "reserved"}, {"192.0.1.0", pub},
        {"192.0.1.255", pub}, {"192.0.2.0", "reserved"}, {"192.0.2.255", "reserved"}, {"192.0.3.0", pub},
        {"192.88.98.255", pub}, {"192.88.99.0", "reserved"}, {"192.88.99.255", "reserved"}, {"192.88.100.0", pub},
        {"192.167.255.255", pub}, {"192.168.0.0", "private"}, {"192.168.255.255", "private"}, {"192.169.0.0", pub},
        {"198.17.255.255", pub}, {"198.18.0.0", "reserved"}, {"198.19.255.255", "reserved"}, {"198.20.0.0", pub},
        {"198.51.99.255", pub}, {"198.51.100.0", "reserved"}, {"198.51.100.255", "reserved"}, {"198.51.101.0", pub},
        {"203.0.112.255", pub}, {"203.0.113.0", "reserved"}, {"203.0.113.255", "reserved"}, {"203.0.114.0", pub},
        {"223.255.255.255", pub}, {"224.0.0.0", "multicast"}, {"239.255.255.255", "multicast"},
        {"240.0.0.0", "reserved"}, {"255.255.255.255", "reserved"},
        // IPv6: ::/128, ::1/128, then the IPv4-compatible rest of ::/96, judged as IPv4
        {"::", "unspecified"}, {"::1", "loopback"}, {"::2", "reserved"}, {"::10.0.0.1", "private"},
        {"::8.8.8.8", pub},
        // IPv4-mapped ::ffff:0:0/96 and IPv4-translated ::ffff:0:0:0/96
        {"::ffff:127.0.0.2", "loopback"}, {"::ffff:8.8.8.8", pub}, {"::ffff:0:7f00:1", "loopback"},
        {"::ffff:0:808:808", pub}, {"::fffe:ffff:ffff", "reserved"}, {"::1:0:0:0", "reserved"},
        // NAT64 64:ff9b::/96 (judged as IPv4) and the local-use 64:ff9b:1::/48
        {"64:ff9b::7f00:1", "loopback"}, {"64:ff9b::a9fe:a9fe", "link-local"}, {"64:ff9b::808:808", pub},
        {"64:ff9b::1:0:0", "reserved"}, {"64:ff9a:ffff:ffff:ffff:ffff:ffff:ffff", "reserved"},
        {"64:ff9b:1::", "reserved"}, {"64:ff9b:1:ffff:ffff:ffff:ffff:ffff", "reserved"},
        // 6to4 2002::/16, judged as IPv4
        {"2002:7f00:1::", "loopback"}, {"2002:a00:1::", "private"}, {"2002:808:808::", pub},
        {"2002:0:1::", "reserved"},
        // 2000::/3 holds the public space, with exceptions
        {"1fff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "reserved"}, {"2000::", pub},
        {"2000:ffff:ffff:ffff:ffff:ffff:ffff:ffff", pub}, {"2001::", "reserved"},
        {"2001:1ff:ffff:ffff:ffff:ffff:ffff:ffff", "reserved"}, {"2001:200::", pub},
        {"2001:db7:ffff:ffff:ffff:ffff:ffff:ffff", pub}, {"2001:db8::", "reserved"},
        {"2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", "reserved"}, {"2001:db9::", pub}, {"2001:4860::8888", pub},
        {"3ffe:ffff:ffff:ffff:ffff:ffff:ffff:ffff", pub}, {"3fff::", "reserved"},
        {"3fff:fff:ffff:ffff:ffff:ffff:ffff:ffff", "reserved"}, {"3fff:1000::", pub},
        {"3fff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", pub}, {"4000::", "reserved"},
        {"5eff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "reserved"}, {"5f00::", "reserved"},
        {"5f00:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "reserved"}, {"5f01::", "reserved"},
        {"fbff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "reserved"}, {"fc00::", "private"},
        {"fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "private"}, {"fe00::", "reserved"},
        {"fe7f:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "reserved"}, {"fe80::", "link-local"},
        {"febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "link-local"}, {"fec0::", "reserved"},
        {"feff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "reserved"}, {"ff00::", "multicast"},
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "multicast"},
    };
    for (const Case& c : cases) {
        // The comparison covers the empty optional too, so a public address that gets a name fails
        // just like a special one that gets none.
        EXPECT_EQ(special_use(address(c.address)), c.use) << c.address;
    }
}

}  // namespace
}  // namespace sentrel::base

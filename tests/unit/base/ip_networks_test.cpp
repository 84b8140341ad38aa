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
    EXPECT_FALSE(IpAddress::from_socket_address(reinterpret_cast<const sockaddr*>(&v6), sizeof v6 - 1));
}

TEST(IpNetworks, SpecialUseAddressesAreNamed) {
    struct Case {
        const char* address;
        std::optional<std::string_view> use;
    };
    for (const Case& c : {Case{"127.0.0.1", "loopback"}, {"::1", "loopback"}, {"::ffff:127.0.0.2", "loopback"},
                          {"10.1.2.3", "private"}, {"172.31.0.1", "private"}, {"172.32.0.1", std::nullopt},
                          {"192.168.9.9", "private"}, {"fd00::1", "private"}, {"169.254.169.254", "link-local"},
                          {"fe80::1", "link-local"}, {"febf::1", "link-local"}, {"fec0::1", std::nullopt},
                          {"100.64.0.1", "shared"}, {"100.127.255.255", "shared"}, {"100.128.0.0", std::nullopt},
                          {"0.0.0.0", "unspecified"}, {"::", "unspecified"}, {"224.0.0.1", "multicast"},
                          {"239.255.255.255", "multicast"}, {"ff02::1", "multicast"}, {"8.8.8.8", std::nullopt},
                          {"2001:4860::8888", std::nullopt}, {"::10.0.0.1", "private"}}) {
        EXPECT_EQ(special_use(address(c.address)), c.use) << c.address;
    }
}

}  // namespace
}  // namespace sentrel::base

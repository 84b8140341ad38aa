#pragma once
// The allowed networks of tests whose key-set servers listen on loopback addresses.

#include <string>
#include <vector>

#include "base/ip_networks.hpp"

namespace sentrel::testing {

inline base::IpNetworks loopback_networks() {
    return *base::IpNetworks::parse(std::vector<std::string>{"127.0.0.0/8"});
}

}  // namespace sentrel::testing

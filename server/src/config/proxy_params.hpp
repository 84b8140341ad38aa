#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/url/url.hpp>

namespace sentrel::config {

// The proxy of the outbound key-set downloads.
struct ProxyParams {
    boost::urls::url url;
    std::optional<std::string> basic_auth_username;
    std::optional<std::string> basic_auth_password;
    std::optional<std::string> custom_auth_header;
    std::vector<std::string> exclusion_list;
};

}  // namespace sentrel::config

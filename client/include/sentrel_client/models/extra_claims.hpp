#pragma once

#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace sentrel_client::models {

// Claims beyond the system's own, by name; written in the map's order.
using ExtraClaims = std::map<std::string, nlohmann::json>;

}  // namespace sentrel_client::models

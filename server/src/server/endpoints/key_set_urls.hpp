#pragma once
// Where a key set may be downloaded from, judged from the URL's text when a realm or a Kubernetes
// role is written: a literal host address must be public or in key_set_allowed_networks, and
// plain http needs a listed network. Host names are not resolved here: the downloader checks
// every address it connects to.

#include <expected>
#include <optional>
#include <string_view>

#include "base/ip_networks.hpp"
#include "sentrel_client/error/auth_error.hpp"
#include "sentrel_client/models/realm.hpp"

namespace sentrel::server::endpoints {

// The host part as a download would reach it: scheme prefixes, user information, port, path,
// query and fragment removed; an IPv6 literal without its brackets.
std::string_view jwks_url_host(std::string_view url);

// Why downloads from `url` are refused ("loopback", "private", "link-local",
// "shared", "unspecified", "multicast", "plain http outside key_set_allowed_networks"); nothing
// when its text allows them.
std::optional<std::string_view> key_set_url_refusal(std::string_view url, const base::IpNetworks& allowed);

// A Kubernetes role's key-set URL: BadRequest naming the first rule it breaks.
std::expected<void, sentrel_client::error::AuthError> check_jwks_url(std::string_view url,
                                                                     const base::IpNetworks& allowed);

// The key-set URLs of a realm's identity providers: BadRequest "key-set URL '{}' is not
// allowed: {}" for the first refused one.
std::expected<void, sentrel_client::error::AuthError> check_key_set_urls(const sentrel_client::models::Realm& realm,
                                                                         const base::IpNetworks& allowed);

}  // namespace sentrel::server::endpoints

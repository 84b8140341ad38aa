#pragma once
// The client behind a trusted proxy. Each proxy appends to X-Forwarded-For the address it was
// reached from, so only the entries that trusted proxies wrote are believed: everything left of
// the first address that is no trusted proxy's was written by the client, which may forge it.

#include <optional>
#include <string>

#include "base/ip_networks.hpp"
#include "http/headers.hpp"

namespace sentrel::http {

// The client X-Forwarded-For names for a request from a trusted proxy: every field of that name
// joined in order and walked from the right, past the addresses in `trusted_proxies`; the first
// address outside them is the client (the left-most when every entry is a trusted proxy). Nothing
// when the header is missing, or when an entry that is no address comes first: then the
// connection's own address stands. An address is returned in its canonical text.
std::optional<std::string> forwarded_client(const Headers& headers, const base::IpNetworks& trusted_proxies);

// Whether the proxy says its client used https: the right-most X-Forwarded-Proto entry, the
// one the nearest proxy wrote, is "https" in any letter case.
bool forwarded_https(const Headers& headers);

}  // namespace sentrel::http

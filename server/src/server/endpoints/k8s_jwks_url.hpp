#pragma once
// Where a Kubernetes role may have its key set downloaded from: an https URL whose host is no
// private, loopback or unspecified literal address. Only the text is examined; host names are
// never resolved.

#include <expected>
#include <string_view>

#include "sentrel_client/error/auth_error.hpp"

namespace sentrel::server::endpoints {

// The host part as a download would reach it: scheme prefixes, user information, port, path,
// query and fragment removed; an IPv6 literal without its brackets.
std::string_view jwks_url_host(std::string_view url);

// Whether the host denotes a literal IPv4 or IPv6 address, read as the downloader reads it,
// that lies in a refused range: an IPv6 zone is ignored, and IPv4 hosts count in every form
// the downloader connects to (percent-encoded, fewer than four parts, octal, hexadecimal).
// IPv4-mapped and IPv4-compatible IPv6 addresses are judged by the IPv4 address they embed.
bool is_refused_literal_address(std::string_view host);

// BadRequest naming the first rule the URL breaks.
std::expected<void, sentrel_client::error::AuthError> check_jwks_url(std::string_view url);

}  // namespace sentrel::server::endpoints

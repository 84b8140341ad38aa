#pragma once
// Certificate tokens: an ES256 token that binds a client's public key to the identity of its
// session, for services that trust the published certificate key set.

#include <boost/asio/awaitable.hpp>

#include "http/request.hpp"
#include "http/response.hpp"

namespace sentrel::server::endpoints {

// POST /certify: behind the session cookie check. Signs the PEM key of the body together with
// the session's subject, scheme, realm and the chosen extra claims; the lifetime is the realm's
// certificate age as stored now.
boost::asio::awaitable<http::Response> certify(http::Request& request);

}  // namespace sentrel::server::endpoints

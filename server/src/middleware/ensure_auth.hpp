#pragma once
// Closes the login chain: only a request that an authenticator marked as authenticated reaches
// the handler.

#include "http/chain_link.hpp"

namespace sentrel::middleware {

http::ChainLink ensure_auth();

}  // namespace sentrel::middleware

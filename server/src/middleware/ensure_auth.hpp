#pragma once
// Closes the login chain: only a request that an authenticator marked as authenticated reaches
// the handler.

#include "http/handler.hpp"

namespace sentrel::middleware {

http::Middleware ensure_auth();

}  // namespace sentrel::middleware

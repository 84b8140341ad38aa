#pragma once
// Handlers and middlewares are coroutines; a middleware gets the rest of the chain as `next`.

#include <functional>

#include <boost/asio/awaitable.hpp>

#include "http/request.hpp"
#include "http/response.hpp"

namespace sentrel::http {

using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;
// `next` stays valid until the middleware's coroutine ends.
using Middleware = std::function<boost::asio::awaitable<Response>(Request&, const Handler& next)>;

}  // namespace sentrel::http

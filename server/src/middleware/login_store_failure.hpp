#pragma once
// A store that fails during a login or a password change is the server's fault, never the
// caller's: the answer is a 500 that names which store failed and nothing more, since the
// store's own text (its host, port or user) is for the operator, on the ERROR line alone.

#include <cstdint>
#include <string_view>

#include "http/request.hpp"
#include "sentrel_client/error/auth_error.hpp"

namespace sentrel::middleware {

enum class FailedStore : std::uint8_t { credential, session };

// Logs the failure with `cause`, marking the request as logged, and gives the error to answer with.
sentrel_client::error::AuthError login_store_failed(http::Request& request, FailedStore store,
                                                    std::string_view username, std::string_view cause);

}  // namespace sentrel::middleware

#include "server/sentrel.hpp"

#include <fmt/format.h>

#include "vantor_logger/logger.hpp"

namespace sentrel::server {
namespace {

namespace log = vantor_logger;
constexpr std::string_view LOG_TARGET = "sentrel::server::sentrel";

}  // namespace

boost::asio::awaitable<std::expected<void, AuthError>> start_sentrel(std::shared_ptr<const ServerParams> params) {
    log::info(LOG_TARGET, "start_sentrel", {}, "Authentication Server configuration: {}", parameters::debug_form(*params));
    co_return std::unexpected(AuthError::Init("the HTTP server is not assembled yet"));
}

}  // namespace sentrel::server

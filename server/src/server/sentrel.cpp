#include "server/sentrel.hpp"

#include <fmt/format.h>

#include "server/http_server.hpp"
#include "vantor_logger/logger.hpp"

namespace sentrel::server {
namespace {

namespace log = vantor_logger;
constexpr std::string_view LOG_TARGET = "sentrel::server::sentrel";

// The stores, keys and server built from the configuration, in their start-up order.
boost::asio::awaitable<std::expected<HttpServer, AuthError>> prepare_sentrel(std::shared_ptr<const ServerParams> params) {
    const std::string bind_address = fmt::format("{}:{}", params->host_name, params->host_port);
    AppShared shared{.params = std::move(params)};
    co_return start_http_server(std::move(shared), bind_address);
}

}  // namespace

boost::asio::awaitable<std::expected<void, AuthError>> start_sentrel(std::shared_ptr<const ServerParams> params) {
    log::info(LOG_TARGET, "start_sentrel", {}, "Authentication Server configuration: {}", parameters::debug_form(*params));
    auto server = co_await prepare_sentrel(std::move(params));
    if (!server) co_return std::unexpected(std::move(server.error()));
    log::info(LOG_TARGET, "start_sentrel", {}, "Starting the HTTPS Auth auth server...");
    co_return co_await server->wait();
}

}  // namespace sentrel::server

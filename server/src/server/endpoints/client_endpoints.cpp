#include "server/endpoints/client_endpoints.hpp"

#include <string>

#include "sentrel_client/codec/json.hpp"
#include "server/app.hpp"

namespace sentrel::server::endpoints {

struct Version {
    std::string version;
};

}  // namespace sentrel::server::endpoints

template <>
struct sentrel_client::codec::Record<sentrel::server::endpoints::Version> {
    using R = sentrel::server::endpoints::Version;
    static constexpr std::string_view name = "Version";
    static constexpr auto fields = std::tuple{field("version", &R::version)};
};

namespace sentrel::server::endpoints {

using sentrel_client::codec::write_json;

boost::asio::awaitable<http::Response> version_endpoint(http::Request&) {
    co_return http::Response::json(200, write_json(Version{SENTREL_VERSION}));
}

boost::asio::awaitable<http::Response> roles_endpoint(http::Request& request) {
    co_return http::Response::json(200, write_json(server_params(request).roles));
}

}  // namespace sentrel::server::endpoints

#include "server/app.hpp"

#include <cstring>
#include <filesystem>

#include "http/body.hpp"
#include "http/cors.hpp"
#include "http/static_files.hpp"
#include "server/endpoints/client_endpoints.hpp"
#include "vantor_logger/logger.hpp"

namespace sentrel::server {

namespace log = vantor_logger;
namespace fs = std::filesystem;
using http::Request;
using http::Response;

namespace {

// Application assembly belongs to the start-up module and logs under its target.
constexpr std::string_view LOG_TARGET = "sentrel::server::sentrel";

constexpr std::string_view fallback_body = R"({"errors":["route not found or authentication method not supported"]})";

boost::asio::awaitable<Response> unsupported_route(Request& request) {
    log::warn(LOG_TARGET, "unsupported_route", {},
              "sentrel: no route for {} {} (unsupported or misconfigured auth method?)", request.method, request.path);
    co_return Response::json(404, std::string(fallback_body));
}

unsigned status_of_open_error(const std::error_code& error) {
    if (error == std::errc::no_such_file_or_directory) return 404;
    if (error == std::errc::permission_denied) return 403;
    return 500;
}

// Single-page fallback: the index file, opened anew for every request.
http::Handler admin_ui_index_fallback(fs::path index) {
    return [index = std::move(index)](Request&) -> boost::asio::awaitable<Response> {
        auto file = http::file_response(index);
        if (!file) co_return Response::text(status_of_open_error(file.error()), file.error().message());
        co_return std::move(*file);
    };
}

boost::asio::awaitable<Response> admin_ui_root_redirect(Request&) {
    Response response;
    response.status = 302;
    response.headers.set("Location", "/admin-ui");
    co_return response;
}

fs::path resolve_admin_ui_directory(const fs::path& configured) {
    std::error_code error;
    fs::path resolved = fs::canonical(configured, error);
    return error ? configured : resolved;
}

void add_admin_ui(http::App& app, const fs::path& configured) {
    const fs::path directory = resolve_admin_ui_directory(configured);
    log::info(LOG_TARGET, "build_app", {}, "Serving admin UI from: {}", directory.string());
    app.scope("/admin-ui")
        .route_rest({"GET", "HEAD"},
                    http::static_files(directory, "index.html", admin_ui_index_fallback(directory / "index.html")));
    app.scope("").route({"GET"}, "/", admin_ui_root_redirect);
}

}  // namespace

std::shared_ptr<const http::App> build_app(const AppShared& shared) {
    log::trace(LOG_TARGET, "build_app", {}, "Configuring the HTTP server application...");
    const parameters::ServerParams& params = *shared.params;
    auto app = std::make_shared<http::App>();

    app->add_data(shared.params);
    app->add_data(http::RawBodyLimit{});
    app->add_data(http::JsonBodyLimit{});

    const http::CorsPolicy open_cors = http::CorsPolicy::open();

    // Scopes are matched in registration order: "/public", "/.well-known", "/login",
    // "/whoami", "/certify", "/sessions", "/admins/realms", "/realms", "/admins",
    // "/auth/approle/login", "/auth/kubernetes/login", "/auth/approle", "/auth/kubernetes",
    // "/auth/token". Each joins at its place as its handlers land.
    app->scope("/public")
        .wrap(open_cors.middleware())
        .route({"GET"}, "/version", endpoints::version_endpoint)
        .route({"GET"}, "/roles", endpoints::roles_endpoint);

    app->set_fallback(unsupported_route);
    if (params.admin_ui_path) add_admin_ui(*app, *params.admin_ui_path);
    return app;
}

const parameters::ServerParams& server_params(const Request& request) {
    return **request.data<std::shared_ptr<const parameters::ServerParams>>();
}

}  // namespace sentrel::server

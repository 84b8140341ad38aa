#include "server/endpoints/super_admins_endpoints.hpp"

#include <fmt/format.h>

#include "database/database.hpp"
#include "http/json_body.hpp"
#include "server/app.hpp"
#include "server/endpoints/admin_authority.hpp"
#include "server/endpoints/handler_support.hpp"

namespace sentrel::server::endpoints {
namespace {

constexpr std::string_view LOG_TARGET = "sentrel::server::endpoints::super_admins_endpoints";

Answer<http::Response> create(http::Request& request, Realm realm) {
    const auto caller = admin_from_request(request);
    if (!caller) co_return std::unexpected(caller.error());
    if (!caller->is_super_admin()) co_return std::unexpected(AuthError::Forbidden("Only super admins can create realms"));

    log_change(LOG_TARGET, "create_realm",
               fmt::format("create_realm: authenticated admin '{}' is creating realm '{}'", caller->id, realm.id));
    const auto created = from_store(co_await database_of(request).create_realm(realm));
    if (!created) co_return std::unexpected(created.error());
    co_return json_answer(201, realm);
}

Answer<http::Response> read(http::Request& request) {
    const auto caller = admin_from_request(request);
    if (!caller) co_return std::unexpected(caller.error());
    const std::string realm_id = path_text(request, "realm_id");
    if (!caller->can_administer_realm(realm_id)) {
        co_return std::unexpected(AuthError::Forbidden("Admin does not have permission to retrieve this realm"));
    }

    const auto realm = from_store(co_await database_of(request).get_realm(realm_id));
    if (!realm) co_return std::unexpected(realm.error());
    if (!*realm) co_return std::unexpected(AuthError::BadRequest(fmt::format("Realm '{}' not found", realm_id)));
    co_return json_answer(200, **realm);
}

Answer<http::Response> update(http::Request& request, Realm realm) {
    const auto caller = admin_from_request(request);
    if (!caller) co_return std::unexpected(caller.error());
    const std::string realm_id = path_text(request, "realm_id");
    Database& database = database_of(request);
    const auto allowed = co_await require_manage_realm(
        *caller, realm_id, database, fmt::format("Only administrators of realm '{}' can update it", realm_id));
    if (!allowed) co_return std::unexpected(allowed.error());

    realm.id = realm_id;
    log_change(LOG_TARGET, "update_realm", fmt::format("update_realm: '{}' is updating realm '{}'", caller->id, realm_id));
    const auto updated = from_store(co_await database.update_realm(realm));
    if (!updated) co_return std::unexpected(updated.error());
    co_return json_answer(200, realm);
}

Answer<http::Response> remove(http::Request& request) {
    const auto caller = admin_from_request(request);
    if (!caller) co_return std::unexpected(caller.error());
    const std::string realm_id = path_text(request, "realm_id");
    if (!caller->can_administer_realm(realm_id)) {
        co_return std::unexpected(AuthError::Forbidden(
            fmt::format("Only administrators of realm '{}' (or a super admin) can delete it", realm_id)));
    }

    log_change(LOG_TARGET, "delete_realm", fmt::format("delete_realm: '{}' is deleting realm '{}'", caller->id, realm_id));
    const auto deleted = from_store(co_await database_of(request).delete_realm(realm_id));
    if (!deleted) co_return std::unexpected(deleted.error());
    co_return no_content();
}

Answer<http::Response> list(http::Request& request) {
    const auto caller = admin_from_request(request);
    if (!caller) co_return std::unexpected(caller.error());
    auto realms = from_store(co_await database_of(request).list_realms());
    if (!realms) co_return std::unexpected(realms.error());
    if (caller->is_super_admin()) co_return json_answer(200, *realms);
    co_return json_answer(200, filter_administered_realms(*caller, std::move(*realms)));
}

}  // namespace

boost::asio::awaitable<http::Response> create_realm(http::Request& request) {
    auto body = http::read_json_body<Realm>(request);
    if (!body) co_return std::move(body.error());
    co_return co_await respond(create(request, std::move(*body)));
}

boost::asio::awaitable<http::Response> get_realm(http::Request& request) { co_return co_await respond(read(request)); }

boost::asio::awaitable<http::Response> update_realm(http::Request& request) {
    auto body = http::read_json_body<Realm>(request);
    if (!body) co_return std::move(body.error());
    co_return co_await respond(update(request, std::move(*body)));
}

boost::asio::awaitable<http::Response> delete_realm(http::Request& request) {
    co_return co_await respond(remove(request));
}

boost::asio::awaitable<http::Response> list_realms(http::Request& request) { co_return co_await respond(list(request)); }

}  // namespace sentrel::server::endpoints

#include "server/endpoints/admin_endpoints.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "database/database.hpp"
#include "http/json_body.hpp"
#include "server/app.hpp"
#include "server/endpoints/admin_authority.hpp"
#include "server/endpoints/handler_support.hpp"

namespace sentrel::server::endpoints {
namespace {

constexpr std::string_view LOG_TARGET = "sentrel::server::endpoints::admin_endpoints";

std::string admin_not_found(std::string_view admin_id) { return fmt::format("Admin '{}' not found", admin_id); }

std::string access_denied(std::string_view admin_id) {
    return fmt::format("Access denied: admin '{}' does not belong exclusively to your administered realm(s)",
                       admin_id);
}

std::string cannot_modify(std::string_view admin_id) {
    return fmt::format("Cannot modify admin '{}': it belongs to a realm you don't administer", admin_id);
}

// The stored administrator; BadRequest when there is none.
Answer<Admin> stored_admin(Database& database, std::string_view admin_id) {
    auto admin = from_store(co_await database.get_admin(admin_id));
    if (!admin) co_return std::unexpected(admin.error());
    if (!*admin) co_return std::unexpected(AuthError::BadRequest(admin_not_found(admin_id)));
    co_return std::move(**admin);
}

// The password credentials named `username` in the realms the caller manages, judged after the
// administrator is gone. An administrator's `userpass` may name anyone's credentials, so the
// caller's authority bounds what its deletion takes along.
Answer<void> delete_manageable_credentials(const Admin& caller, const std::string& username, Database& database) {
    auto credentials = from_store(co_await database.list_all_userpass());
    if (!credentials) co_return std::unexpected(credentials.error());
    auto admins = from_store(co_await database.list_admins());
    if (!admins) co_return std::unexpected(admins.error());
    const ClaimedRealms claimed = claimed_realms(*admins);
    for (const UserPass& credential : *credentials) {
        if (credential.username != username) continue;
        if (!realm_manageable_given_claims(caller, credential.realm, claimed)) continue;
        const auto deleted = from_store(co_await database.delete_userpass(credential.realm, username));
        if (!deleted) co_return std::unexpected(deleted.error());
    }
    co_return std::expected<void, AuthError>{};
}

Answer<http::Response> list(http::Request& request) {
    const auto caller = admin_from_request(request);
    if (!caller) co_return std::unexpected(caller.error());
    if (!caller->is_super_admin()) co_return std::unexpected(AuthError::Forbidden("Only super admins can list admins"));
    auto admins = from_store(co_await database_of(request).list_admins());
    if (!admins) co_return std::unexpected(admins.error());
    co_return json_answer(200, filter_manageable_admins(*caller, std::move(*admins)));
}

Answer<http::Response> create(http::Request& request, Admin admin) {
    const auto caller = admin_from_request(request);
    if (!caller) co_return std::unexpected(caller.error());
    Database& database = database_of(request);
    const auto allowed = co_await require_manage_admin_realms(
        *caller, admin.realms, database,
        "Realm admins can only create admins that belong exclusively to their administered realms, and super admins "
        "can only do so for realms that have no admin of their own yet");
    if (!allowed) co_return std::unexpected(allowed.error());

    const auto created = from_store(co_await database.create_admin(admin));
    if (!created) co_return std::unexpected(created.error());
    log_change(LOG_TARGET, "create_admin", fmt::format("create_admin: '{}' created admin '{}'", caller->id, admin.id));
    co_return json_answer(201, admin);
}

Answer<http::Response> read(http::Request& request) {
    const auto caller = admin_from_request(request);
    if (!caller) co_return std::unexpected(caller.error());
    const std::string admin_id = path_text(request, "admin_id");
    Database& database = database_of(request);
    const auto admin = co_await stored_admin(database, admin_id);
    if (!admin) co_return std::unexpected(admin.error());
    const auto allowed = co_await require_manage_admin_realms(*caller, admin->realms, database, access_denied(admin_id));
    if (!allowed) co_return std::unexpected(allowed.error());
    co_return json_answer(200, *admin);
}

Answer<http::Response> update(http::Request& request, Admin replacement) {
    const auto caller = admin_from_request(request);
    if (!caller) co_return std::unexpected(caller.error());
    const std::string admin_id = path_text(request, "admin_id");
    Database& database = database_of(request);
    const auto stored = co_await stored_admin(database, admin_id);
    if (!stored) co_return std::unexpected(stored.error());
    const auto may_manage = co_await require_manage_admin_realms(*caller, stored->realms, database, access_denied(admin_id));
    if (!may_manage) co_return std::unexpected(may_manage.error());
    const auto may_assign = co_await require_manage_admin_realms(
        *caller, replacement.realms, database, "Realm admins can only assign admins to realms they administer");
    if (!may_assign) co_return std::unexpected(may_assign.error());

    log_change(LOG_TARGET, "update_admin", fmt::format("update_admin: '{}' is updating admin '{}'", caller->id, admin_id));
    replacement.id = admin_id;
    const auto updated = from_store(co_await database.update_admin(replacement));
    if (!updated) co_return std::unexpected(updated.error());
    co_return json_answer(200, replacement);
}

Answer<http::Response> remove(http::Request& request) {
    const auto caller = admin_from_request(request);
    if (!caller) co_return std::unexpected(caller.error());
    const std::string admin_id = path_text(request, "admin_id");
    Database& database = database_of(request);
    const auto stored = from_store(co_await database.get_admin(admin_id));
    if (!stored) co_return std::unexpected(stored.error());
    if (*stored) {
        const auto allowed =
            co_await require_manage_admin_realms(*caller, (*stored)->realms, database, access_denied(admin_id));
        if (!allowed) co_return std::unexpected(allowed.error());
    } else if (!caller->is_super_admin()) {
        co_return std::unexpected(AuthError::BadRequest(admin_not_found(admin_id)));
    }

    log_change(LOG_TARGET, "delete_admin", fmt::format("delete_admin: '{}' is deleting admin '{}'", caller->id, admin_id));
    const auto deleted = from_store(co_await database.delete_admin(admin_id));
    if (!deleted) co_return std::unexpected(deleted.error());
    if (*stored && (*stored)->userpass) {
        const auto credentials_deleted = co_await delete_manageable_credentials(*caller, *(*stored)->userpass, database);
        if (!credentials_deleted) co_return std::unexpected(credentials_deleted.error());
    }
    co_return no_content();
}

enum class Membership { Add, Remove };

// Adds the realm to the administrator's list, or removes every entry of it; a request that
// changes nothing writes nothing.
Answer<http::Response> change_membership(http::Request& request, Membership change) {
    const auto caller = admin_from_request(request);
    if (!caller) co_return std::unexpected(caller.error());
    const bool adds = change == Membership::Add;
    const std::string admin_id = path_text(request, "admin_id");
    const std::string realm_id = path_text(request, "realm_id");
    Database& database = database_of(request);
    // Built apart: GCC 12 mishandles the temporaries of a conditional inside a co_await.
    std::string refusal = adds ? fmt::format("Only administrators of realm '{}' can add admins to it", realm_id)
                               : fmt::format("Only administrators of realm '{}' can remove admins from it", realm_id);
    const auto manages_realm = co_await require_manage_realm(*caller, realm_id, database, std::move(refusal));
    if (!manages_realm) co_return std::unexpected(manages_realm.error());
    auto admin = co_await stored_admin(database, admin_id);
    if (!admin) co_return std::unexpected(admin.error());
    // An administrator of no realm may be given one by its realm's administrator; any other
    // change of such an administrator is for super administrators.
    if (!adds || !admin->realms.empty()) {
        const auto manages_admin =
            co_await require_manage_admin_realms(*caller, admin->realms, database, cannot_modify(admin_id));
        if (!manages_admin) co_return std::unexpected(manages_admin.error());
    }

    std::string message;
    if (adds) {
        if (std::ranges::find(admin->realms, realm_id) != admin->realms.end()) co_return json_answer(200, *admin);
        admin->realms.push_back(realm_id);
        message = fmt::format("add_admin_to_realm: '{}' added admin '{}' to realm '{}'", caller->id, admin_id, realm_id);
    } else {
        if (std::erase(admin->realms, realm_id) == 0) co_return json_answer(200, *admin);
        message = fmt::format("remove_admin_from_realm: '{}' removed admin '{}' from realm '{}'", caller->id, admin_id,
                              realm_id);
    }
    const auto updated = from_store(co_await database.update_admin(*admin));
    if (!updated) co_return std::unexpected(updated.error());
    log_change(LOG_TARGET, adds ? "add_admin_to_realm" : "remove_admin_from_realm", message);
    co_return json_answer(200, *admin);
}

}  // namespace

boost::asio::awaitable<http::Response> list_admins(http::Request& request) { co_return co_await respond(list(request)); }

boost::asio::awaitable<http::Response> create_admin(http::Request& request) {
    auto body = http::read_json_body<Admin>(request);
    if (!body) co_return std::move(body.error());
    co_return co_await respond(create(request, std::move(*body)));
}

boost::asio::awaitable<http::Response> get_admin(http::Request& request) { co_return co_await respond(read(request)); }

boost::asio::awaitable<http::Response> update_admin(http::Request& request) {
    auto body = http::read_json_body<Admin>(request);
    if (!body) co_return std::move(body.error());
    co_return co_await respond(update(request, std::move(*body)));
}

boost::asio::awaitable<http::Response> delete_admin(http::Request& request) { co_return co_await respond(remove(request)); }

boost::asio::awaitable<http::Response> add_admin_to_realm(http::Request& request) {
    co_return co_await respond(change_membership(request, Membership::Add));
}

boost::asio::awaitable<http::Response> remove_admin_from_realm(http::Request& request) {
    co_return co_await respond(change_membership(request, Membership::Remove));
}

}  // namespace sentrel::server::endpoints

/*
 * Gives role endpoints their super-administrator check, their name listing and two text builders.
 * list_role_names first refuses a repeated list parameter, then list checks the caller and runs
 * the store method it was given, so a kind of role only has to supply its method pointer.
 */
#include "server/endpoints/machine_roles.hpp"

#include <fmt/format.h>

#include "base/percent.hpp"
#include "sentrel_client/dto/app_auth.hpp"
#include "sentrel_client/error/expected_macros.hpp"
#include "server/endpoints/admin_authority.hpp"
#include "http/endpoint.hpp"
#include "vantor_logger/debug_text.hpp"

namespace sentrel::server::endpoints {

std::expected<void, AuthError> require_machine_role_admin(const http::Request& request) {
    // A caller that admin_from_request refuses keeps that error; Forbidden is for administrators
    // who are not super administrators.
    ASSIGN_OR_RETURN(const auto caller, admin_from_request(request));
    if (!caller.is_super_admin()) return std::unexpected(AuthError::Forbidden("Only super admins can manage machine roles"));
    return {};
}

namespace {

std::optional<http::Response> refuse_list_query(const http::Request& request) {
    std::string_view rest = request.query;
    bool seen = false;
    while (!rest.empty()) {
        const std::string_view pair = rest.substr(0, rest.find('&'));
        // The last pair has no '&' after it: "list=1" has 6 characters and pair.size() + 1 is 7,
        // so the minimum keeps remove_prefix within the text.
        rest.remove_prefix(std::min(rest.size(), pair.size() + 1));
        // The name is decoded before the comparison, so "list=1&l%69st=2" counts as a duplicate;
        // other parameters are ignored.
        if (base::percent_decode(pair.substr(0, pair.find('=')), true) != "list") continue;
        if (seen) return http::Response::text(400, "Query deserialize error: duplicate field `list`");
        seen = true;
    }
    return std::nullopt;
}

Answer<http::Response> list(const http::Request& request, database::MachineRoleStore& machine_role_store,
                            RoleNameListing listing) {
    CO_RETURN_IF_ERROR(require_machine_role_admin(request));
    // The parentheses around the member pointer are needed, as a call binds tighter than .* does.
    CO_ASSIGN_OR_RETURN(auto names, from_store(co_await (machine_role_store.*listing)()));
    co_return json_answer(200, sentrel_client::dto::AppRoleListResponse{{std::move(names)}});
}

}  // namespace

boost::asio::awaitable<http::Response> list_role_names(const http::Request& request,
                                                       database::MachineRoleStore& machine_role_store,
                                                       RoleNameListing listing) {
    if (auto refused = refuse_list_query(request)) co_return std::move(*refused);
    co_return http::to_response(co_await list(request, machine_role_store, listing));
}

AuthError role_not_found(std::string_view name) { return AuthError::BadRequest(fmt::format("role '{}' not found", name)); }

// An empty list gives "[]"; the separator is written before each text but the first.
std::string quoted_list(const std::vector<std::string>& texts) {
    std::string out = "[";
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) out += ", ";
        vantor_logger::append_debug_quoted(out, texts[i]);
    }
    out += "]";
    return out;
}

}  // namespace sentrel::server::endpoints

/*
 * Answers which realms an admin may manage: holding the admin realm's id grants every realm,
 * otherwise the realm must be listed.
 */
#include "sentrel_client/models/admin.hpp"

#include <algorithm>

#include "sentrel_client/models/realm.hpp"

namespace sentrel_client::models {

bool Admin::is_super_admin() const { return std::ranges::find(realms, admin_realm_id) != realms.end(); }

bool Admin::can_administer_realm(std::string_view realm_id) const {
    return is_super_admin() || std::ranges::find(realms, realm_id) != realms.end();
}

}  // namespace sentrel_client::models

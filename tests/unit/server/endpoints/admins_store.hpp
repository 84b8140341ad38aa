#pragma once
// A credential store that holds only administrators and credentials, counts its administrator
// listings and can be told to fail them; the authority rules need nothing else.

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "database/admin_identities.hpp"
#include "support/stub_stores.hpp"

namespace sentrel::testing {

// An administrator of `realms`, with the user name and password identity `userpass` when given.
inline sentrel_client::models::Admin admin(std::string id, std::vector<std::string> realms,
                                           std::optional<std::string> userpass = std::nullopt) {
    sentrel_client::models::Admin result;
    result.id = std::move(id);
    result.realms = std::move(realms);
    result.userpass = std::move(userpass);
    return result;
}

class AdminsStore final : public StubDatabase {
public:
    // Returned by every lookup in this order, as a store without ORDER BY may.
    std::vector<sentrel_client::models::Admin> admins;
    std::vector<sentrel_client::models::UserPass> credentials;
    bool fail_listing = false;
    int listings = 0;

    database::DbTask<std::vector<sentrel_client::models::Admin>> list_admins() override {
        ++listings;
        if (fail_listing) co_return std::unexpected(database::AuthDbError::Query("disk I/O error"));
        co_return admins;
    }
    database::DbTask<std::optional<sentrel_client::models::UserPass>> get_userpass(std::string_view realm_id,
                                                                                   std::string_view username) override {
        for (const sentrel_client::models::UserPass& credential : credentials) {
            if (credential.realm == realm_id && credential.username == username) co_return credential;
        }
        co_return std::nullopt;
    }
    database::DbTask<std::vector<sentrel_client::models::UserPass>> list_all_userpass() override {
        if (fail_listing) co_return std::unexpected(database::AuthDbError::Query("disk I/O error"));
        co_return credentials;
    }
    database::DbTask<std::vector<sentrel_client::models::Admin>> find_admins_by_auth_scheme(
        sentrel_client::models::AuthScheme scheme, std::string_view value) override {
        std::vector<sentrel_client::models::Admin> holders;
        for (const sentrel_client::models::Admin& admin : admins) {
            const auto identities = database::admin_identities(admin);
            if (std::ranges::find(identities, std::pair(scheme, std::string(value))) != identities.end()) {
                holders.push_back(admin);
            }
        }
        co_return holders;
    }
};

}  // namespace sentrel::testing

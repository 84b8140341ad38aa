#pragma once
// A credential store that holds only administrators and credentials, counts its administrator
// listings and can be told to fail them; the authority rules need nothing else.

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "database/database.hpp"
#include "database/admin_identities.hpp"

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

class AdminsStore final : public database::Database {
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

    database::DbTask<void> init() override { co_return unused<void>(); }
    database::DbTask<void> ping() override { co_return unused<void>(); }
    database::DbTask<void> create_realm(const sentrel_client::models::Realm&) override { co_return unused<void>(); }
    database::DbTask<std::optional<sentrel_client::models::Realm>> get_realm(std::string_view) override { co_return unused<std::optional<sentrel_client::models::Realm>>(); }
    database::DbTask<void> update_realm(const sentrel_client::models::Realm&) override { co_return unused<void>(); }
    database::DbTask<void> delete_realm(std::string_view) override { co_return unused<void>(); }
    database::DbTask<std::vector<sentrel_client::models::Realm>> list_realms() override { co_return unused<std::vector<sentrel_client::models::Realm>>(); }
    database::DbTask<void> create_userpass(const sentrel_client::models::UserPass&) override { co_return unused<void>(); }
    database::DbTask<std::optional<sentrel_client::models::UserPass>> get_userpass(std::string_view realm_id, std::string_view username) override {
        for (const sentrel_client::models::UserPass& credential : credentials) {
            if (credential.realm == realm_id && credential.username == username) co_return credential;
        }
        co_return std::nullopt;
    }
    database::DbTask<void> update_userpass(const sentrel_client::models::UserPass&) override { co_return unused<void>(); }
    database::DbTask<void> update_userpass_metadata(std::string_view, std::string_view, bool,
                                          const std::vector<std::string>&) override {
        co_return unused<void>();
    }
    database::DbTask<bool> replace_checked_password(std::string_view, std::string_view, std::string_view,
                                                    std::string_view) override {
        co_return unused<bool>();
    }
    database::DbTask<void> delete_userpass(std::string_view, std::string_view) override { co_return unused<void>(); }
    database::DbTask<void> delete_userpass_by_username(std::string_view) override { co_return unused<void>(); }
    database::DbTask<std::vector<sentrel_client::models::UserPass>> list_userpass_by_realm(std::string_view) override {
        co_return unused<std::vector<sentrel_client::models::UserPass>>();
    }
    database::DbTask<std::vector<sentrel_client::models::UserPass>> list_all_userpass() override {
        if (fail_listing) co_return std::unexpected(database::AuthDbError::Query("disk I/O error"));
        co_return credentials;
    }
    database::DbTask<bool> validate_userpass(std::string_view, std::string_view, std::string_view) override {
        co_return unused<bool>();
    }
    database::DbTask<void> create_admin(const sentrel_client::models::Admin&) override { co_return unused<void>(); }
    database::DbTask<std::optional<sentrel_client::models::Admin>> get_admin(std::string_view) override { co_return unused<std::optional<sentrel_client::models::Admin>>(); }
    database::DbTask<void> update_admin(const sentrel_client::models::Admin&) override { co_return unused<void>(); }
    database::DbTask<void> delete_admin(std::string_view) override { co_return unused<void>(); }
    database::DbTask<std::vector<sentrel_client::models::Admin>> find_admins_by_auth_scheme(sentrel_client::models::AuthScheme scheme, std::string_view value) override {
        std::vector<sentrel_client::models::Admin> holders;
        for (const sentrel_client::models::Admin& admin : admins) {
            const auto identities = database::admin_identities(admin);
            if (std::ranges::find(identities, std::pair(scheme, std::string(value))) != identities.end()) {
                holders.push_back(admin);
            }
        }
        co_return holders;
    }
    database::DbTask<std::string> generate_totp_secret(std::string_view, std::string_view) override {
        co_return unused<std::string>();
    }
    database::DbTask<database::TotpEnrolment> enable_totp(std::string_view, std::string_view, std::string_view,
                                                          std::string_view, std::optional<std::int64_t>) override {
        co_return unused<database::TotpEnrolment>();
    }
    database::DbTask<bool> accept_totp_step(std::string_view, std::string_view, std::int64_t) override {
        co_return unused<bool>();
    }
    database::DbTask<void> disable_totp(std::string_view, std::string_view) override { co_return unused<void>(); }
    database::DbTask<std::optional<std::string>> get_totp_secret(std::string_view, std::string_view) override {
        co_return unused<std::optional<std::string>>();
    }
    database::DbTask<std::optional<bool>> is_totp_enabled(std::string_view, std::string_view) override {
        co_return unused<std::optional<bool>>();
    }
    database::DbTask<void> issue_app_token(const database::AppToken&) override { co_return unused<void>(); }
    database::DbTask<std::optional<database::AppToken>> lookup_app_token(database::ByteView) override { co_return unused<std::optional<database::AppToken>>(); }
    database::DbTask<void> renew_app_token(database::ByteView) override { co_return unused<void>(); }
    database::DbTask<void> revoke_app_token(database::ByteView) override { co_return unused<void>(); }
    database::DbTask<void> create_approle(const database::AppRole&) override { co_return unused<void>(); }
    database::DbTask<std::optional<database::AppRole>> get_approle_by_role_id(std::string_view) override {
        co_return unused<std::optional<database::AppRole>>();
    }
    database::DbTask<std::optional<database::AppRole>> get_approle_by_name(std::string_view) override {
        co_return unused<std::optional<database::AppRole>>();
    }
    database::DbTask<void> delete_approle(std::string_view) override { co_return unused<void>(); }
    database::DbTask<std::vector<std::string>> list_approle_names() override { co_return unused<std::vector<std::string>>(); }
    database::DbTask<void> create_secret_id(const database::AppSecretId&) override { co_return unused<void>(); }
    database::DbTask<std::optional<std::string>> consume_secret_id(std::string_view, database::ByteView) override {
        co_return unused<std::optional<std::string>>();
    }
    database::DbTask<void> destroy_secret_id(std::string_view, std::string_view) override { co_return unused<void>(); }
    database::DbTask<void> create_k8s_role(const database::K8sRole&) override { co_return unused<void>(); }
    database::DbTask<std::optional<database::K8sRole>> get_k8s_role(std::string_view) override {
        co_return unused<std::optional<database::K8sRole>>();
    }
    database::DbTask<void> delete_k8s_role(std::string_view) override { co_return unused<void>(); }
    database::DbTask<std::vector<std::string>> list_k8s_role_names() override { co_return unused<std::vector<std::string>>(); }

private:
    template <class T>
    static std::expected<T, database::AuthDbError> unused() {
        return std::unexpected(database::AuthDbError::Unexpected("not kept by this store"));
    }
};

}  // namespace sentrel::testing

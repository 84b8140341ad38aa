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
inline Admin admin(std::string id, std::vector<std::string> realms, std::optional<std::string> userpass = std::nullopt) {
    Admin result;
    result.id = std::move(id);
    result.realms = std::move(realms);
    result.userpass = std::move(userpass);
    return result;
}

class AdminsStore final : public Database {
public:
    // Returned by every lookup in this order, as a store without ORDER BY may.
    std::vector<Admin> admins;
    std::vector<UserPass> credentials;
    bool fail_listing = false;
    int listings = 0;

    DbTask<std::vector<Admin>> list_admins() override {
        ++listings;
        if (fail_listing) co_return std::unexpected(AuthDbError::Query("disk I/O error"));
        co_return admins;
    }

    DbTask<void> init() override { co_return unused<void>(); }
    DbTask<void> ping() override { co_return unused<void>(); }
    DbTask<void> create_realm(const Realm&) override { co_return unused<void>(); }
    DbTask<std::optional<Realm>> get_realm(std::string_view) override { co_return unused<std::optional<Realm>>(); }
    DbTask<void> update_realm(const Realm&) override { co_return unused<void>(); }
    DbTask<void> delete_realm(std::string_view) override { co_return unused<void>(); }
    DbTask<std::vector<Realm>> list_realms() override { co_return unused<std::vector<Realm>>(); }
    DbTask<void> create_userpass(const UserPass&) override { co_return unused<void>(); }
    DbTask<std::optional<UserPass>> get_userpass(std::string_view realm_id, std::string_view username) override {
        for (const UserPass& credential : credentials) {
            if (credential.realm == realm_id && credential.username == username) co_return credential;
        }
        co_return std::nullopt;
    }
    DbTask<void> update_userpass(const UserPass&) override { co_return unused<void>(); }
    DbTask<void> update_userpass_metadata(std::string_view, std::string_view, bool,
                                          const std::vector<std::string>&) override {
        co_return unused<void>();
    }
    DbTask<void> delete_userpass(std::string_view, std::string_view) override { co_return unused<void>(); }
    DbTask<void> delete_userpass_by_username(std::string_view) override { co_return unused<void>(); }
    DbTask<std::vector<UserPass>> list_userpass_by_realm(std::string_view) override {
        co_return unused<std::vector<UserPass>>();
    }
    DbTask<std::vector<UserPass>> list_all_userpass() override {
        if (fail_listing) co_return std::unexpected(AuthDbError::Query("disk I/O error"));
        co_return credentials;
    }
    DbTask<bool> validate_userpass(std::string_view, std::string_view, std::string_view) override {
        co_return unused<bool>();
    }
    DbTask<void> create_admin(const Admin&) override { co_return unused<void>(); }
    DbTask<std::optional<Admin>> get_admin(std::string_view) override { co_return unused<std::optional<Admin>>(); }
    DbTask<void> update_admin(const Admin&) override { co_return unused<void>(); }
    DbTask<void> delete_admin(std::string_view) override { co_return unused<void>(); }
    DbTask<std::vector<Admin>> find_admins_by_auth_scheme(AuthScheme scheme, std::string_view value) override {
        std::vector<Admin> holders;
        for (const Admin& admin : admins) {
            const auto identities = admin_identities(admin);
            if (std::ranges::find(identities, std::pair(scheme, std::string(value))) != identities.end()) {
                holders.push_back(admin);
            }
        }
        co_return holders;
    }
    DbTask<std::string> generate_totp_secret(std::string_view, std::string_view) override {
        co_return unused<std::string>();
    }
    DbTask<bool> enable_totp(std::string_view, std::string_view, std::string_view, std::string_view) override {
        co_return unused<bool>();
    }
    DbTask<void> disable_totp(std::string_view, std::string_view) override { co_return unused<void>(); }
    DbTask<std::optional<std::string>> get_totp_secret(std::string_view, std::string_view) override {
        co_return unused<std::optional<std::string>>();
    }
    DbTask<std::optional<bool>> is_totp_enabled(std::string_view, std::string_view) override {
        co_return unused<std::optional<bool>>();
    }
    DbTask<void> issue_app_token(const AppToken&) override { co_return unused<void>(); }
    DbTask<std::optional<AppToken>> lookup_app_token(ByteView) override { co_return unused<std::optional<AppToken>>(); }
    DbTask<void> renew_app_token(ByteView) override { co_return unused<void>(); }
    DbTask<void> revoke_app_token(ByteView) override { co_return unused<void>(); }
    DbTask<void> create_approle(const AppRole&) override { co_return unused<void>(); }
    DbTask<std::optional<AppRole>> get_approle_by_role_id(std::string_view) override {
        co_return unused<std::optional<AppRole>>();
    }
    DbTask<std::optional<AppRole>> get_approle_by_name(std::string_view) override {
        co_return unused<std::optional<AppRole>>();
    }
    DbTask<void> delete_approle(std::string_view) override { co_return unused<void>(); }
    DbTask<std::vector<std::string>> list_approle_names() override { co_return unused<std::vector<std::string>>(); }
    DbTask<void> create_secret_id(const AppSecretId&) override { co_return unused<void>(); }
    DbTask<std::optional<std::string>> consume_secret_id(std::string_view, ByteView) override {
        co_return unused<std::optional<std::string>>();
    }
    DbTask<void> destroy_secret_id(std::string_view, std::string_view) override { co_return unused<void>(); }
    DbTask<void> create_k8s_role(const K8sRole&) override { co_return unused<void>(); }
    DbTask<std::optional<K8sRole>> get_k8s_role(std::string_view) override {
        co_return unused<std::optional<K8sRole>>();
    }
    DbTask<void> delete_k8s_role(std::string_view) override { co_return unused<void>(); }
    DbTask<std::vector<std::string>> list_k8s_role_names() override { co_return unused<std::vector<std::string>>(); }

private:
    template <class T>
    static std::expected<T, AuthDbError> unused() {
        return std::unexpected(AuthDbError::Unexpected("not kept by this store"));
    }
};

}  // namespace sentrel::testing

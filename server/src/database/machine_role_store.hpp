#pragma once
// The credential store's machine login roles: AppRole roles with their secret ids, and Kubernetes
// roles.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/records.hpp"
#include "database/store_task.hpp"

namespace sentrel::database {

class MachineRoleStore {
public:
    virtual ~MachineRoleStore() = default;

    // AppRole roles and their secret ids. create_approle replaces a role of the same name.
    virtual DbTask<void> create_approle(const AppRole& role) = 0;
    virtual DbTask<std::optional<AppRole>> get_approle_by_role_id(std::string_view role_id) = 0;
    virtual DbTask<std::optional<AppRole>> get_approle_by_name(std::string_view name) = 0;
    // Its secret ids and the app tokens it issued go with it, in one transaction.
    virtual DbTask<void> delete_approle(std::string_view name) = 0;
    virtual DbTask<std::vector<std::string>> list_approle_names() = 0;
    virtual DbTask<void> create_secret_id(const AppSecretId& secret_id) = 0;
    // Spends one use of the role's live secret id with that digest, atomically, and answers its
    // accessor; nothing when none matches.
    virtual DbTask<std::optional<std::string>> consume_secret_id(std::string_view role_name,
                                                                 ByteView secret_id_hash) = 0;
    virtual DbTask<void> destroy_secret_id(std::string_view role_name, std::string_view accessor) = 0;

    // Kubernetes login roles. create_k8s_role replaces a role of the same name.
    virtual DbTask<void> create_k8s_role(const K8sRole& role) = 0;
    virtual DbTask<std::optional<K8sRole>> get_k8s_role(std::string_view name) = 0;
    // The app tokens it issued go with it, in one transaction.
    virtual DbTask<void> delete_k8s_role(std::string_view name) = 0;
    virtual DbTask<std::vector<std::string>> list_k8s_role_names() = 0;
};

}  // namespace sentrel::database

#pragma once
// The credential store's realms.

#include <optional>
#include <string_view>
#include <vector>

#include "database/store_task.hpp"
#include "sentrel_client/models/realm.hpp"

namespace sentrel::database {

using sentrel_client::models::Realm;

class RealmStore {
public:
    virtual ~RealmStore() = default;

    // create_realm reports a taken id as Conflict.
    virtual DbTask<void> create_realm(const Realm& realm) = 0;
    virtual DbTask<std::optional<Realm>> get_realm(std::string_view realm_id) = 0;
    virtual DbTask<void> update_realm(const Realm& realm) = 0;
    // Its credentials and administrator links go with it.
    virtual DbTask<void> delete_realm(std::string_view realm_id) = 0;
    virtual DbTask<std::vector<Realm>> list_realms() = 0;
};

}  // namespace sentrel::database

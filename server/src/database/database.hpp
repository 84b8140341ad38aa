#pragma once
// The credential store: realms, username/password credentials, administrators, TOTP enrolment,
// app tokens, AppRole roles with their secret ids, and Kubernetes login roles, one interface per
// entity (the *_store.hpp beside this file), and what the store does as a whole. A caller that
// needs only some entities takes only their interfaces.
//
// Every operation is pure, so that a new one fails to compile in the forwarding base
// (forwarding_database.hpp) and the tests' stub until each passes it on or refuses it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/stored_rows.hpp"
#include "database/admin_store.hpp"
#include "database/app_token_store.hpp"
#include "database/machine_role_store.hpp"
#include "database/realm_store.hpp"
#include "database/store_task.hpp"
#include "database/totp_store.hpp"
#include "database/userpass_store.hpp"

namespace sentrel::runtime {
class BlockingPool;
}

namespace sentrel::database {

class Database : public RealmStore,
                 public UserPassStore,
                 public AdminStore,
                 public TotpStore,
                 public AppTokenStore,
                 public MachineRoleStore {
public:
    virtual ~Database() = default;

    // Creates the schema, adds missing columns and seeds an empty store (initialize_db, with the
    // default password floor). Runs once, before the store is shared.
    virtual DbTask<void> init() = 0;
    // First-start seeding of realm "_", its credential "admin" and the super administrator
    // "admin", through the entity operations; the same for every backend. The initial password
    // must hold `min_password_length` code points, or nothing is written. Hashes on `hashing`.
    DbTask<void> initialize_db(runtime::BlockingPool& hashing, std::uint32_t min_password_length);
    // One cheap round trip to the store ("SELECT 1"), to tell whether it answers.
    virtual DbTask<void> ping() = 0;

    // The copy between stores (sentrel --copy-stores), while no instance serves: the rows of
    // `table` (one of copied_tables.hpp) as they are stored, in key order, at most `limit` of
    // them after `after` (the `next` of the page before; none for the first page).
    virtual DbTask<base::RowPage> export_rows(const base::StoredTable& table,
                                              const std::optional<base::StoredRow>& after, std::size_t limit) = 0;
    // Writes the rows as they are, in one transaction: all or none; the number written.
    virtual DbTask<std::uint64_t> import_rows(const base::StoredTable& table, std::span<const base::StoredRow> rows) = 0;
};

}  // namespace sentrel::database

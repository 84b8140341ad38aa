#pragma once
// How a store is opened: for serving, or by a maintenance command that must not create one; and
// what opening it may then do with a schema older than this server's.

namespace sentrel::drivers {

enum class StoreAccess {
    // As configured: a missing SQLite file is created where the URL allows, the schema when
    // auto_init_schema asks for it.
    Serve,
    // The store as it is: no file and no schema created.
    Existing,
    // As Existing, and nothing written: SQLite opens its file read-only.
    ReadOnly,
    // As Serve, but an empty credential store stays empty (no first-start records) and a session
    // store gets no collector: the stores that a copy between stores reads and writes.
    Copy,
};

// What start-up does with a schema older than its own.
enum class OlderSchema {
    // Runs the missing steps.
    Upgrade,
    // Refuses to go on: the store is used as it is, and it lacks what this server needs.
    Refuse,
    // Goes on without changing it: the store is only looked at, and serving would upgrade it.
    Accept,
};

// Serving upgrades an older schema when auto_init_schema allows; a maintenance command that
// writes needs it current; a look that writes nothing (--check-config) accepts what serving would
// upgrade.
constexpr OlderSchema older_schema_of(StoreAccess access, bool auto_init_schema) {
    switch (access) {
        case StoreAccess::Serve:
        case StoreAccess::Copy: return auto_init_schema ? OlderSchema::Upgrade : OlderSchema::Refuse;
        case StoreAccess::Existing: return OlderSchema::Refuse;
        case StoreAccess::ReadOnly: return auto_init_schema ? OlderSchema::Accept : OlderSchema::Refuse;
    }
    return OlderSchema::Refuse;
}

}  // namespace sentrel::drivers

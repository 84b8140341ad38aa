#pragma once
// How a store is opened: for serving, or by a maintenance command that must not create one.

namespace sentrel::drivers {

enum class StoreAccess {
    // As configured: a missing SQLite file is created where the URL allows, the schema when
    // auto_init_schema asks for it.
    Serve,
    // The store as it is: no file and no schema created.
    Existing,
    // As Existing, and nothing written: SQLite opens its file read-only.
    ReadOnly,
};

}  // namespace sentrel::drivers

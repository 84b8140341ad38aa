#pragma once
// The test Redis server's databases, each named once here so that no two modules that may run at
// once share one: a module empties or ends sessions in its own database only. The modules under
// the "redis" resource lock (tests/CMakeLists.txt) run one at a time and share database 0.

namespace sentrel::testing::redis_databases {

inline constexpr int serialised = 0;
// Database 7 is the guide test's (tests/e2e/docs/run_guide.py).
inline constexpr int copy_stores = 8;
inline constexpr int upgrades = 9;
inline constexpr int command_line = 10;
inline constexpr int drivers = 11;
inline constexpr int logout = 12;
inline constexpr int instances = 13;
inline constexpr int key_rotation = 14;
inline constexpr int grant_changes = 15;

}  // namespace sentrel::testing::redis_databases

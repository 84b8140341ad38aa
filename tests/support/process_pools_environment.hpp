#pragma once
// The process's shared pools for the whole run of a test program, as main makes them for the
// server's and hands them to what uses them.

#include "runtime/process_pools.hpp"

namespace sentrel::testing {

// The test program's pools, from its first test to its end.
runtime::ProcessPools& pools();

}  // namespace sentrel::testing

#pragma once
// The application that build_app makes of the default configuration with no stores, keys or
// providers behind it: its route table and chains can be read, but no route may run. Its
// endpoint groups are bound to `pools`, which must outlive it.

#include <memory>

#include "http/router.hpp"
#include "runtime/process_pools.hpp"

namespace sentrel::testing {

std::shared_ptr<const http::App> unwired_app(runtime::ProcessPools& pools);

}  // namespace sentrel::testing

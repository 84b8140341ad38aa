// Linked into every test program that links the server.

#include "support/process_pools_environment.hpp"

#include <optional>
#include <stdexcept>

#include <gtest/gtest.h>

namespace sentrel::testing {
namespace {

std::optional<runtime::ProcessPools> environment_pools;

class ProcessPoolsEnvironment : public ::testing::Environment {
public:
    void SetUp() override { environment_pools.emplace(); }
    void TearDown() override { environment_pools.reset(); }
};

// GoogleTest owns and deletes registered environments.
[[maybe_unused]] const ::testing::Environment* const registered =
    ::testing::AddGlobalTestEnvironment(new ProcessPoolsEnvironment);

}  // namespace

runtime::ProcessPools& pools() {
    if (!environment_pools) throw std::logic_error("the test pools are used outside the tests' run");
    return *environment_pools;
}

}  // namespace sentrel::testing

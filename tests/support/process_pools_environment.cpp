// The process's shared pools for the whole run of a test program, as main makes them for the
// server's: linked into every test program that links the server.

#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "runtime/process_pools.hpp"

namespace {

class ProcessPoolsEnvironment : public ::testing::Environment {
public:
    void SetUp() override { pools_.emplace(); }
    void TearDown() override { pools_.reset(); }

private:
    std::optional<sentrel::runtime::ProcessPools> pools_;
};

// GoogleTest owns and deletes registered environments.
[[maybe_unused]] const ::testing::Environment* const registered =
    ::testing::AddGlobalTestEnvironment(new ProcessPoolsEnvironment);

}  // namespace

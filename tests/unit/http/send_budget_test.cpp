#include <gtest/gtest.h>

#include <optional>

#include "http/send_budget.hpp"

namespace sentrel::http {
namespace {

constexpr std::size_t kib = 1024;

TEST(SendBudget, ConnectionsChargeTheProcessForTheirQueues) {
    SendBudget budget(10 * kib);
    SendBudget::Charge small(budget);
    std::optional<SendBudget::Charge> large(budget);
    small.add(3 * kib);
    large->add(9 * kib);
    // A queue of small answers stays out of the process's count.
    EXPECT_FALSE(budget.over());
    small.add(2 * kib);
    EXPECT_TRUE(budget.over());
    EXPECT_FALSE(small.has_room(64 * kib));
    large->remove(5 * kib);
    EXPECT_FALSE(budget.over());
    EXPECT_TRUE(small.has_room(64 * kib));
    EXPECT_FALSE(small.has_room(4 * kib));
    large->add(6 * kib);
    EXPECT_TRUE(budget.over());
    // What a connection had queued goes back when it ends.
    large.reset();
    EXPECT_FALSE(budget.over());
    small.remove(4 * kib);
    small.add(6 * kib);
    EXPECT_FALSE(budget.over());
}

}  // namespace
}  // namespace sentrel::http

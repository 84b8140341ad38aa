#include "drivers/core/kept_statements.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace sentrel {
namespace {

std::vector<int> closed;
void close_handle(int handle) { closed.push_back(handle); }
using Kept = drivers::KeptStatements<int, &close_handle>;

// A text is lent to one user at a time, and when full the least recently lent statement not in
// use makes room; statements in use are never closed.
TEST(KeptStatements, LendsOneAtATimeAndClosesTheLeastRecentlyLentUnused) {
    closed.clear();
    {
        Kept kept(3);
        auto* a = kept.keep("a", 1);
        auto* b = kept.keep("b", 2);
        auto* c = kept.keep("c", 3);
        ASSERT_TRUE(a && b && c);
        EXPECT_EQ(kept.lend("a"), nullptr);  // still in use
        a->in_use = b->in_use = c->in_use = false;

        EXPECT_EQ(kept.lend("a"), a);  // now "b" is the least recently lent
        a->in_use = false;
        ASSERT_NE(kept.keep("d", 4), nullptr);
        EXPECT_EQ(closed, std::vector<int>{2});
        EXPECT_FALSE(kept.holds("b"));
        EXPECT_TRUE(kept.holds("a"));

        // Every kept statement in use: nothing is kept, the caller keeps its handle.
        ASSERT_NE(kept.lend("a"), nullptr);
        ASSERT_NE(kept.lend("c"), nullptr);
        EXPECT_EQ(kept.keep("e", 5), nullptr);
        EXPECT_EQ(closed, std::vector<int>{2});
    }
    EXPECT_EQ(closed.size(), 4u);  // the three left, closed with the keeper
}

}  // namespace
}  // namespace sentrel

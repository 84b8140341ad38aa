/*
 * Exercises a limit on the memory that request bodies hold together. Each body reports its bytes
 * through a `Share` of one `BodyBudget`, and destroying the share gives them back and can wake
 * subscribers. When room runs out, `evict_for` may fail another body through the callback its
 * share was made with. The budget is declared first in each test, so it outlives the shares that
 * use it.
 */
#include "http/body_budget.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace sentrel::http {
namespace {

using namespace std::chrono_literals;

TEST(BodyBudget, RoomFollowsTheMemoryHeld) {
    BodyBudget budget(100);
    int woken = 0;
    const BodyBudget::Subscription subscription(budget, [&] { ++woken; });
    auto first = std::make_unique<BodyBudget::Share>(budget, [] {});
    BodyBudget::Share second(budget, [] {});
    EXPECT_TRUE(first->hold(60));
    // The refused bytes still count: 60 + 60 is over 100, so there is no room until the first
    // share goes and leaves 60.
    EXPECT_FALSE(second.hold(60));
    EXPECT_FALSE(budget.has_room());
    EXPECT_EQ(woken, 0);
    first.reset();
    EXPECT_TRUE(budget.has_room());
    EXPECT_EQ(woken, 1) << "memory given back with room wakes the waiting";
}

TEST(BodyBudget, TheBodyThatHeldTheMostForTheLongestIsFailed) {
    BodyBudget budget(100);
    std::vector<std::string> failed;
    const auto share = [&](std::string name) {
        return std::make_unique<BodyBudget::Share>(budget, [&failed, name] { failed.push_back(name); });
    };
    auto old_small = share("old small");
    auto old_large = share("old large");
    auto done = share("done");
    old_small->hold(10);
    old_large->hold(50);
    done->hold(60);
    done->settle();
    // Gives the earlier bodies about 20 ms of holding that `waiting` lacks.
    std::this_thread::sleep_for(20ms);
    auto waiting = share("waiting");
    waiting->hold(30);

    EXPECT_TRUE(budget.evict_for(*waiting));
    EXPECT_EQ(failed, std::vector<std::string>{"old large"}) << "a complete body is never failed";
    // Until the failed body gives its memory back, another wait fails no other.
    EXPECT_TRUE(budget.evict_for(*waiting));
    EXPECT_EQ(failed.size(), 1u);
    old_large.reset();
    // What remains is 10 + 60 + 30 = 100, so a budget filled exactly to its limit still has room.
    EXPECT_TRUE(budget.has_room());

    // When the waiting body is itself the one that held the most for the longest, it is refused.
    waiting->hold(90);
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(budget.evict_for(*waiting));
    EXPECT_EQ(failed.size(), 1u);
}

TEST(BodyBudget, NoRoomAnswerSaysWhyAndWhenToRetry) {
    const Response answer = no_room_for_body(5s);
    EXPECT_EQ(answer.status, 503u);
    EXPECT_EQ(answer.headers.get("Retry-After"), "5");
    EXPECT_EQ(answer.body, "Service Unavailable: the memory for request bodies is taken by other uploads; retry later");
    // A wait of zero is raised to one second, so the client is not told to retry at once.
    EXPECT_EQ(no_room_for_body(0s).headers.get("Retry-After"), "1");
}

}  // namespace
}  // namespace sentrel::http

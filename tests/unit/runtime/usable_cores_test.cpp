/*
 * Checks that usable_cores() follows the scheduler affinity of the calling thread. A helper thread
 * narrows its own mask to one CPU and counts there; the test thread then compares the count with
 * its own unchanged mask.
 */
#include "runtime/usable_cores.hpp"

#include <sched.h>

#include <thread>

#include <gtest/gtest.h>

namespace sentrel::runtime {
namespace {

// Run on a thread of its own: the affinity set there is that thread's alone.
unsigned usable_cores_when_pinned_to_one() {
    unsigned counted = 0;
    std::thread([&] {
        cpu_set_t mask;
        CPU_ZERO(&mask);
        ASSERT_EQ(sched_getaffinity(0, sizeof mask, &mask), 0);
        // The lowest CPU already allowed is taken, because CPU 0 may lie outside the mask.
        int first = 0;
        while (!CPU_ISSET(first, &mask)) ++first;
        CPU_ZERO(&mask);
        CPU_SET(first, &mask);
        ASSERT_EQ(sched_setaffinity(0, sizeof mask, &mask), 0);
        counted = usable_cores();
    }).join();
    return counted;
}

TEST(UsableCores, CountsTheAffinityMaskNotTheMachine) {
    EXPECT_EQ(usable_cores_when_pinned_to_one(), 1u);
    cpu_set_t mask;
    CPU_ZERO(&mask);
    ASSERT_EQ(sched_getaffinity(0, sizeof mask, &mask), 0);
    EXPECT_EQ(usable_cores(), static_cast<unsigned>(CPU_COUNT(&mask)));
}

}  // namespace
}  // namespace sentrel::runtime

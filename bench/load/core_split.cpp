#include "load/core_split.hpp"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

namespace sentrel::bench {
namespace {

cpu_set_t mask_of(const std::vector<int>& cores) {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    for (const int core : cores) CPU_SET(core, &mask);
    return mask;
}

void set_affinity(const cpu_set_t& mask) {
    if (sched_setaffinity(0, sizeof mask, &mask) != 0) throw std::runtime_error("sched_setaffinity failed");
}

// "0-3,8" for 0, 1, 2, 3, 8.
std::string ranges_of(const std::vector<int>& cores) {
    std::string text;
    for (std::size_t i = 0; i < cores.size();) {
        std::size_t last = i;
        while (last + 1 < cores.size() && cores[last + 1] == cores[last] + 1) ++last;
        if (!text.empty()) text += ',';
        text += last == i ? fmt::format("{}", cores[i]) : fmt::format("{}-{}", cores[i], cores[last]);
        i = last + 1;
    }
    return text;
}

}  // namespace

std::vector<int> bench_cores() {
    static const std::vector<int> cores = [] {
        cpu_set_t mask;
        CPU_ZERO(&mask);
        if (sched_getaffinity(0, sizeof mask, &mask) != 0) throw std::runtime_error("sched_getaffinity failed");
        std::vector<int> all;
        for (int core = 0; core < CPU_SETSIZE; ++core) {
            if (CPU_ISSET(core, &mask)) all.push_back(core);
        }
        return all;
    }();
    return cores;
}

std::string CoreSplit::described() const {
    if (load.empty()) return fmt::format("server and load sharing cores {} ({})", ranges_of(server), server.size());
    return fmt::format("server on cores {} ({}), load on {} ({})", ranges_of(server), server.size(), ranges_of(load),
                       load.size());
}

CoreSplit split_cores(const std::vector<int>& cores, unsigned server_cores) {
    const auto split = cores.begin() + std::min<std::size_t>(server_cores, cores.size());
    return {.server = {cores.begin(), split}, .load = {split, cores.end()}};
}

PinnedTo::PinnedTo(const std::vector<int>& cores) {
    CPU_ZERO(&previous_);
    if (sched_getaffinity(0, sizeof previous_, &previous_) != 0) throw std::runtime_error("sched_getaffinity failed");
    pin_this_thread(cores);
}

PinnedTo::~PinnedTo() { sched_setaffinity(0, sizeof previous_, &previous_); }

void pin_this_thread(const std::vector<int>& cores) {
    if (!cores.empty()) set_affinity(mask_of(cores));
}

}  // namespace sentrel::bench

#pragma once
// The bench's cores, split between the server under load and what loads it, so that a figure
// measures the server and not a load generator that competes with it for the same cores.

#include <sched.h>

#include <string>
#include <vector>

namespace sentrel::bench {

// The cores that this process may run on, in order, as the bench started.
std::vector<int> bench_cores();

struct CoreSplit {
    std::vector<int> server;
    // Empty when the server has every core: the load then runs on the same ones.
    std::vector<int> load;

    // The load's cores, or the server's when it has none of its own.
    const std::vector<int>& load_or_shared() const { return load.empty() ? server : load; }
    // "server on cores 0-7 (8), load on 8-15 (8)".
    std::string described() const;
};

// The first `server_cores` of `cores` for the server (all of them when there are fewer), the
// rest for the load.
CoreSplit split_cores(const std::vector<int>& cores, unsigned server_cores);

// Pins the calling thread to `cores` (none: as it is) while the object lives, and puts its
// previous cores back after. A process that the thread starts meanwhile keeps the pinning.
class PinnedTo {
public:
    explicit PinnedTo(const std::vector<int>& cores);
    ~PinnedTo();
    PinnedTo(const PinnedTo&) = delete;
    PinnedTo& operator=(const PinnedTo&) = delete;

private:
    cpu_set_t previous_;
};

// Pins the calling thread to `cores` for good; an empty list leaves it as it is.
void pin_this_thread(const std::vector<int>& cores);

}  // namespace sentrel::bench

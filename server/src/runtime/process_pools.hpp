#pragma once
// The thread pools that the whole process shares. The program owns them: it makes one
// ProcessPools at start, before anything that posts to the pools, and destroys it after the
// servers and stores that use them have stopped, so no job meets a pool that is gone and no pool
// outlives main. While it exists, process_pools() finds it.

#include "runtime/blocking_pool.hpp"

namespace sentrel::runtime {

class ProcessPools {
public:
    // Threads start with the first job. Throws std::logic_error while another instance exists.
    ProcessPools();
    // Runs the jobs already queued, then joins the threads.
    ~ProcessPools();
    ProcessPools(const ProcessPools&) = delete;
    ProcessPools& operator=(const ProcessPools&) = delete;

    // CPU-heavy work (Argon2), one thread per core: one pool per process holds the memory bound
    // (each hash holds 64 MiB), and its size depends on the machine only.
    BlockingPool cpu;
    // Key-set downloads, a pool for each DownloadQueue (middleware/jwt/http_fetch.hpp).
    BlockingPool identity_provider_downloads;
    BlockingPool kubernetes_downloads;
};

// The pools of the running program. Throws std::logic_error when none exists: a use before
// start-up or after shutdown is a fault of the program, not a load condition.
ProcessPools& process_pools();

}  // namespace sentrel::runtime

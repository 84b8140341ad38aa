#pragma once
// The thread pools that the whole process shares. The program owns them: it makes one
// ProcessPools at start, before anything that posts to the pools, passes it to what uses them,
// and destroys it after the servers and stores that use them have stopped, so no job meets a
// pool that is gone and no pool outlives main.

#include "runtime/blocking_pool.hpp"

namespace sentrel::runtime {

class ProcessPools {
public:
    // Threads start with the first job.
    ProcessPools();
    // Runs the jobs already queued, then joins the threads.
    ~ProcessPools();
    ProcessPools(const ProcessPools&) = delete;
    ProcessPools& operator=(const ProcessPools&) = delete;

    // CPU-heavy work (Argon2), one thread per core: one pool per process holds the memory bound
    // (each hash holds 64 MiB), and its size depends on the machine only.
    BlockingPool cpu;
    // Key-set downloads, a pool for each kind (FetchSettings::pool, middleware/jwt/http_fetch.hpp).
    BlockingPool identity_provider_downloads;
    BlockingPool kubernetes_downloads;
};

}  // namespace sentrel::runtime

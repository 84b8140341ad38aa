#include "runtime/process_pools.hpp"

#include <atomic>
#include <stdexcept>

#include "runtime/usable_cores.hpp"

namespace sentrel::runtime {
namespace {

// Downloads are rare (a realm's first request, key rotations, machine logins) and bounded in
// time, so a few threads per queue suffice.
constexpr std::size_t download_threads = 4;

std::atomic<ProcessPools*> running{nullptr};

}  // namespace

ProcessPools::ProcessPools()
    : cpu("sentrel-cpu", usable_cores()),
      identity_provider_downloads("idp-downloads", download_threads),
      kubernetes_downloads("k8s-downloads", download_threads) {
    ProcessPools* none = nullptr;
    if (!running.compare_exchange_strong(none, this)) {
        throw std::logic_error("the process pools exist already");
    }
}

ProcessPools::~ProcessPools() { running.store(nullptr); }

ProcessPools& process_pools() {
    ProcessPools* pools = running.load();
    if (pools == nullptr) throw std::logic_error("the process pools do not exist (before start-up or after shutdown)");
    return *pools;
}

}  // namespace sentrel::runtime

#include "runtime/process_pools.hpp"

#include "runtime/usable_cores.hpp"

namespace sentrel::runtime {
namespace {

// Downloads are rare (a realm's first request, key rotations, machine logins) and bounded in
// time, so a few threads per queue suffice.
constexpr std::size_t download_threads = 4;

}  // namespace

ProcessPools::ProcessPools()
    : cpu("sentrel-cpu", usable_cores()),
      identity_provider_downloads("idp-downloads", download_threads),
      kubernetes_downloads("k8s-downloads", download_threads) {}

ProcessPools::~ProcessPools() = default;

}  // namespace sentrel::runtime

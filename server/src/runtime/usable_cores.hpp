#pragma once

namespace sentrel::runtime {

// The cores this process may run on: its affinity mask (taskset, cgroup cpusets), not the
// machine's count, so that loops and pools sized from it fill the cores they are given and no
// more. At least 1.
unsigned usable_cores();

}  // namespace sentrel::runtime

#pragma once
// Large blocks of anonymous memory backed by transparent huge pages where the system offers them.
// A computation that touches a large block at random (a password hash, say) otherwise spends
// much of its time on TLB misses and on one page fault per 4 KiB.

#include <cstddef>
#include <cstdint>

namespace sentrel::base {

// `bytes` of zeroed memory, aligned to the huge page size when it holds at least one huge page;
// nullptr when the system has no room for it. Give it back with `unmap_huge_page_memory`.
std::uint8_t* map_huge_page_memory(std::size_t bytes);
void unmap_huge_page_memory(std::uint8_t* memory, std::size_t bytes);

}  // namespace sentrel::base

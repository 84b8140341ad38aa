#include "base/huge_page_memory.hpp"

#include <sys/mman.h>

#include <fstream>

namespace sentrel::base {

namespace {

// The kernel's huge page size; 2 MiB, the x86-64 size, when the kernel does not say.
std::size_t huge_page_size() {
    static const std::size_t size = [] {
        std::size_t read = 0;
        std::ifstream("/sys/kernel/mm/transparent_hugepage/hpage_pmd_size") >> read;
        return read > 0 && (read & (read - 1)) == 0 ? read : std::size_t{2} << 20;
    }();
    return size;
}

}  // namespace

std::uint8_t* map_huge_page_memory(std::size_t bytes) {
    const std::size_t huge = huge_page_size();
    // Room to place the block on a huge page boundary; the unused ends are given back at once.
    const std::size_t slack = bytes >= huge ? huge : 0;
    void* const mapped = ::mmap(nullptr, bytes + slack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return nullptr;
    auto* const start = static_cast<std::uint8_t*>(mapped);
    if (slack == 0) return start;
    const std::size_t lead = (huge - reinterpret_cast<std::uintptr_t>(start) % huge) % huge;
    if (lead > 0) ::munmap(start, lead);
    if (slack - lead > 0) ::munmap(start + lead + bytes, slack - lead);
    // Advice only: where huge pages are off, the block stays in small pages.
    ::madvise(start + lead, bytes, MADV_HUGEPAGE);
    return start + lead;
}

void unmap_huge_page_memory(std::uint8_t* memory, std::size_t bytes) {
    if (memory != nullptr) ::munmap(memory, bytes);
}

}  // namespace sentrel::base

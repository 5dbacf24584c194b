#pragma once
// A hint that a large block of memory be backed by huge pages where the system grants
// them: a page touched for the first time costs tens of microseconds, and one huge page
// stands for 512 small ones, both in those first touches and in the address cache. Only
// where memory lies, never what it holds, so no result can change. Internal to mathmodel.
#include <cstddef>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace tunnel::detail {

inline constexpr std::size_t huge_page_bytes = std::size_t{2} << 20;

// Advises the whole huge pages lying within [memory, memory + bytes); refused is fine.
inline void advise_huge_pages(void* memory, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
    const auto start = reinterpret_cast<std::uintptr_t>(memory);
    const std::uintptr_t first = (start + huge_page_bytes - 1) / huge_page_bytes * huge_page_bytes;
    const std::uintptr_t last = (start + bytes) / huge_page_bytes * huge_page_bytes;
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
    (void)memory;
    (void)bytes;
#endif
}

}  // namespace tunnel::detail

#pragma once
// Memory on huge pages where the system grants them: the hint, and an allocation with it.
//
// The hint is for a block already held; the allocation comes with its deleter.
// A page touched for the first time costs tens of microseconds, and one huge page stands
// for 512 small ones, both in those first touches and in the address cache. Only where
// memory lies, never what it holds, so no result can change.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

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

// Room for `bytes`, aligned for whole vectors, on huge pages where it spans some.
inline void* allocate_on_huge_pages(std::size_t bytes) {
    constexpr std::size_t huge_page = huge_page_bytes, vector_bytes = 128;
    bytes = std::max<std::size_t>(bytes, 1);
    const std::size_t alignment = bytes >= huge_page ? huge_page : vector_bytes;
    const std::size_t rounded = (bytes + alignment - 1) / alignment * alignment;
    void* memory = std::aligned_alloc(alignment, rounded);
    if (memory == nullptr) throw std::bad_alloc();
    if (alignment == huge_page) advise_huge_pages(memory, rounded);
    return memory;
}

// Frees what allocate_on_huge_pages gave, whatever the element type, for a unique_ptr.
struct huge_page_free {
    template <class T>
    void operator()(T* values) const {
        std::free(values);
    }
};

}  // namespace tunnel::detail

// Texts of whole files that may run to hundreds of megabytes, in blocks taken straight from the system.
#pragma once

#include <cstddef>
#include <string>

namespace zelmor {

// Blocks of a megabyte or more come straight from the system and go back to it when released, so
// that a large text leaves no heap behind.
void* allocate_large_block(std::size_t bytes);
void release_large_block(void* block, std::size_t bytes);

template <class T>
struct LargeBlockAllocator {
    using value_type = T;
    LargeBlockAllocator() = default;
    template <class U>
    LargeBlockAllocator(const LargeBlockAllocator<U>&) {}
    T* allocate(std::size_t n) { return static_cast<T*>(allocate_large_block(n * sizeof(T))); }
    void deallocate(T* block, std::size_t n) { release_large_block(block, n * sizeof(T)); }
    template <class U>
    bool operator==(const LargeBlockAllocator<U>&) const { return true; }
};

using LargeText = std::basic_string<char, std::char_traits<char>, LargeBlockAllocator<char>>;

}  // namespace zelmor

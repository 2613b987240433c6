// Large blocks from mmap; small ones from malloc.
#include "common/base/large_text.h"

#include <sys/mman.h>

#include <cstdlib>
#include <new>

namespace zelmor {

namespace {

// Blocks at or above this size (1 << 20 = 1,048,576 bytes) go to mmap, smaller ones to malloc.
constexpr std::size_t kLargeBlock = std::size_t(1) << 20;

}  // namespace

// Release picks its path from the same byte count, so each block must be released with the size it
// was allocated with.
void* allocate_large_block(std::size_t bytes) {
    if (bytes < kLargeBlock) {
        // malloc(0) may return null, so a zero-byte request asks for one byte. A null from malloc
        // is thrown as bad_alloc.
        if (void* block = std::malloc(bytes ? bytes : 1)) return block;
        throw std::bad_alloc();
    }
    void* block = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) throw std::bad_alloc();
    return block;
}

void release_large_block(void* block, std::size_t bytes) {
    if (bytes < kLargeBlock) {
        std::free(block);
    } else {
        ::munmap(block, bytes);
    }
}

}  // namespace zelmor

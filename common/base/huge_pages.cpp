// Huge pages through madvise, the only way a buffer from malloc can ask for them.
#include "common/base/huge_pages.h"

#include <sys/mman.h>

#include <cstdint>

namespace zelmor {

namespace {

// The huge page of x86-64 and of 4 KiB-page arm64.
constexpr std::uintptr_t kHugePage = std::uintptr_t(2) << 20;

}  // namespace

void prefer_huge_pages(void* data, std::size_t size) {
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t begin = (start + kHugePage - 1) & ~(kHugePage - 1);
    const std::uintptr_t end = (start + size) & ~(kHugePage - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace zelmor

// Huge pages through madvise, the only way a buffer from malloc can ask for them.
#include "common/base/huge_pages.h"

#include <sys/mman.h>

namespace zelmor {

AddressRange huge_pages_inside(std::uintptr_t start, std::size_t size) {
    const std::uintptr_t begin = (start + kHugePage - 1) & ~(kHugePage - 1);
    const std::uintptr_t end = (start + size) & ~(kHugePage - 1);
    return end > begin ? AddressRange{begin, end} : AddressRange{};
}

void prefer_huge_pages(void* data, std::size_t size) {
    const AddressRange pages = huge_pages_inside(reinterpret_cast<std::uintptr_t>(data), size);
    if (pages.end > pages.begin) ::madvise(reinterpret_cast<void*>(pages.begin), pages.end - pages.begin, MADV_HUGEPAGE);
}

}  // namespace zelmor

// Large buffers written once from start to end, such as a command's answer of megabytes: the
// system is asked to back them with huge pages.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zelmor {

// The huge page of x86-64 and of 4 KiB-page arm64.
inline constexpr std::uintptr_t kHugePage = std::uintptr_t(2) << 20;

// Addresses [begin, end); empty when end is not above begin.
struct AddressRange {
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;

    bool operator==(const AddressRange&) const = default;
};

// The whole huge pages inside [start, start + size): what the hint concerns, so that it never
// reaches memory beside the buffer.
AddressRange huge_pages_inside(std::uintptr_t start, std::size_t size);

// Fresh memory costs a page fault for every 4 KiB page first written; a huge page takes one for
// 2 MiB. Only the whole huge pages inside [data, data + size) are concerned. A hint: where the
// system has no huge pages for it, nothing changes, and the memory reads and writes as before.
void prefer_huge_pages(void* data, std::size_t size);

}  // namespace zelmor

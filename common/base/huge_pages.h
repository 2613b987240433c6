// Large buffers written once from start to end, such as a command's answer of megabytes: the
// system is asked to back them with huge pages.
#pragma once

#include <cstddef>

namespace zelmor {

// Fresh memory costs a page fault for every 4 KiB page first written; a huge page takes one for
// 2 MiB. Only the whole huge pages inside [data, data + size) are concerned. A hint: where the
// system has no huge pages for it, nothing changes, and the memory reads and writes as before.
void prefer_huge_pages(void* data, std::size_t size);

}  // namespace zelmor

// Buffers that file bytes are read into.
#pragma once

#include <cstddef>
#include <memory>
#include <new>

namespace zelmor {

// Reads from the page cache copy several times slower when the buffer lies a few bytes past the
// file offset modulo a page (the loads wait on the stores before them), which is where malloc puts a
// large block for a read at a page boundary. A buffer on a page boundary copies at full speed.
inline constexpr std::size_t kReadBufferAlignment = 4096;

struct ReadBufferDelete {
    void operator()(char* bytes) const { ::operator delete[](bytes, std::align_val_t{kReadBufferAlignment}); }
};

using ReadBuffer = std::unique_ptr<char[], ReadBufferDelete>;

// `bytes` bytes, not initialised, starting on a page boundary.
inline ReadBuffer make_read_buffer(std::size_t bytes) {
    return ReadBuffer(static_cast<char*>(::operator new[](bytes, std::align_val_t{kReadBufferAlignment})));
}

}  // namespace zelmor

// Buffers that file bytes are read into.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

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

// A read buffer on a page boundary that grows as it is asked to, keeping what it holds.
class ReadArea {
public:
    char* data() { return bytes_.get(); }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    // At least `bytes` long afterwards, its first `keep` bytes as they were.
    void grow(std::size_t bytes, std::size_t keep) {
        if (bytes <= size_) return;
        ReadBuffer larger = make_read_buffer(bytes);
        if (keep > 0) std::memcpy(larger.get(), bytes_.get(), std::min(keep, size_));
        bytes_ = std::move(larger);
        size_ = bytes;
    }

private:
    ReadBuffer bytes_;
    std::size_t size_ = 0;
};

}  // namespace zelmor

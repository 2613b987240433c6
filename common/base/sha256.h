// SHA-256 digests, raw or written as 64 lowercase hexadecimal digits, of one buffer or of a stream.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>

namespace zelmor {

using Sha256Digest = std::array<unsigned char, 32>;

// Throws std::runtime_error when the digest library cannot be loaded (the job's failure answer
// names the library and why).
Sha256Digest sha256(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);

// The 64 lowercase hexadecimal digits of a digest, high nibble first.
std::string hex_text(const Sha256Digest& digest);

// A digest taken piece by piece, for bytes that are never held whole. Creating one throws like
// sha256() when the library cannot be loaded; finish() throws when the library fails.
class Sha256Stream {
public:
    Sha256Stream();
    ~Sha256Stream();
    Sha256Stream(Sha256Stream&&) noexcept;
    Sha256Stream& operator=(Sha256Stream&&) noexcept;

    void update(std::string_view bytes);
    // The digest of everything given so far; the stream is spent afterwards.
    Sha256Digest finish();

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

}  // namespace zelmor

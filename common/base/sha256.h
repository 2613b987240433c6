// SHA-256 digests, raw or written as 64 lowercase hexadecimal digits.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace zelmor {

using Sha256Digest = std::array<unsigned char, 32>;

// Throws std::runtime_error when the digest library cannot be loaded (the job's failure answer
// names the library and why).
Sha256Digest sha256(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);

}  // namespace zelmor

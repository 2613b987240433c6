// SHA-256 digests written as 64 lowercase hexadecimal digits.
#pragma once

#include <string>
#include <string_view>

namespace zelmor {

std::string sha256_hex(std::string_view bytes);

}  // namespace zelmor

// Random bytes straight from the kernel.
#pragma once

#include <span>

namespace zelmor {

// Fills `bytes` from the kernel's generator; throws std::runtime_error when it gives none.
void fill_random(std::span<unsigned char> bytes);

}  // namespace zelmor

// The path of the running program, from the kernel's own record of it.
#pragma once

#include <filesystem>

#include "common/base/result.h"

namespace zelmor {

// The running executable's absolute path; the error is the system's description (os_error_text).
Result<std::filesystem::path> running_program_path();

}  // namespace zelmor

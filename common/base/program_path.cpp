// The running program's path through /proc/self/exe.
#include "common/base/program_path.h"

#include <system_error>

#include "common/base/os_error.h"

namespace zelmor {

Result<std::filesystem::path> running_program_path() {
    std::error_code error;
    std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return fail(os_error_text(error));
    return program;
}

}  // namespace zelmor

// The system's description of an error number, worded as the agent's own tools word it.
#pragma once

#include <string>
#include <system_error>

namespace zelmor {

// "No such file or directory (os error 2)"
std::string os_error_text(int errnum);
std::string os_error_text(const std::error_code& error);

}  // namespace zelmor

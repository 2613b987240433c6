// The system's description of an error number followed by its number.
#include "common/base/os_error.h"

#include <cstring>
#include <string>

namespace zelmor {

std::string os_error_text(int errnum) {
    char buffer[256];
    // The GNU strerror_r returns either the buffer or a static text.
    const char* text = strerror_r(errnum, buffer, sizeof buffer);
    return std::string(text) + " (os error " + std::to_string(errnum) + ")";
}

std::string os_error_text(const std::error_code& error) {
    if (error.category() == std::system_category() || error.category() == std::generic_category())
        return os_error_text(error.value());
    return error.message();
}

}  // namespace zelmor

// The value-or-error-text type used from the stores up to the dispatcher.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace zelmor {

template <class T>
using Result = std::expected<T, std::string>;

// Success or an error text.
using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string message) {
    return std::unexpected<std::string>(std::move(message));
}

}  // namespace zelmor

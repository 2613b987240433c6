// The platform word of this build.
#pragma once

#include <string_view>

namespace zelmor::ui {

// The page shows its DLL-hijack view only for "windows".
constexpr std::string_view get_host_platform() { return "macos"; }

}  // namespace zelmor::ui

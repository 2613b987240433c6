// The runner on a machine of its own: /tmp and /etc/zelmor, which an installation writes under fixed
// names, are folders of the test, bound in a private mount namespace (root only).
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace zelmor::test {

// The words that start a program on such a machine (Invoker::wrap), or nothing without root.
inline std::vector<std::string> private_machine(const std::filesystem::path& tmp, const std::filesystem::path& etc) {
    if (::geteuid() != 0) return {};
    // The same script sets up the end-to-end tests' console on such a machine.
    return {"/usr/bin/unshare", "--mount", "--propagation", "private", "--", "/bin/sh",
            ZELMOR_SOURCE_DIR "/tests/support/private_machine.sh", tmp.string(), etc.string()};
}

}  // namespace zelmor::test

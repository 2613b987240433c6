// A private temporary folder for tests, removed with everything in it.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace zelmor::test {

// A private temporary folder removed with everything in it.
class TempDir {
public:
    // In `base`, or else in TMPDIR or /tmp.
    explicit TempDir(const std::filesystem::path& base = {}) {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = (base.empty() ? std::string(tmp && *tmp ? tmp : "/tmp") : base.string()) + "/zelmor-test-XXXXXX";
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
             it != std::filesystem::recursive_directory_iterator(); it.increment(ignored))
            if (it->is_directory(ignored) && !it->is_symlink(ignored))
                std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                             std::filesystem::perm_options::add, ignored);
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& relative) const { return path_ / relative; }

private:
    std::filesystem::path path_;
};

// The console's own folder in a temporary folder, as a console of `uid` makes it.
inline std::filesystem::path console_tmp(const std::filesystem::path& tmp, uid_t uid = ::geteuid()) {
    return tmp / ("zelmor-" + std::to_string(uid));
}

// True when a temporary folder that consoles used holds nothing of theirs any more: at most the
// console's own per-user folder ("zelmor-UID"), empty.
inline bool nothing_left_in(const std::filesystem::path& tmp) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(tmp, error)) {
        const std::string name = entry.path().filename().string();
        const bool own_folder = name.starts_with("zelmor-") && name.size() > 7 &&
                                name.find_first_not_of("0123456789", 7) == std::string::npos &&
                                !entry.is_symlink(error) && entry.is_directory(error);
        if (!own_folder || !std::filesystem::is_empty(entry.path(), error)) return false;
    }
    return !error;
}

}  // namespace zelmor::test

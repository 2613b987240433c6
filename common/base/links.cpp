// Links at the end of a path followed one by one, each under the protected-symlinks rule.
#include "common/base/links.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <string>
#include <utility>

#include "common/base/os_error.h"
#include "common/base/text.h"

namespace zelmor {

namespace {

namespace fs = std::filesystem;

// As many links as the kernel follows in one path walk.
constexpr int kMaxLinks = 40;

LinkError system_error(int errnum) { return {errnum, os_error_text(errnum)}; }

LinkError refused(const fs::path& link, const struct stat& info) {
    return {EACCES, "symbolic link " + path_text(link) + " not followed: its owner (uid " +
                        std::to_string(info.st_uid) + ") is neither this user nor the owner of its folder"};
}

// The text of the link `fd` (an O_PATH descriptor of the link itself).
std::expected<std::string, int> link_text(int fd, const struct stat& info) {
    std::string text(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 0) + 1, '\0');
    for (;;) {
        const ssize_t n = ::readlinkat(fd, "", text.data(), text.size());
        if (n < 0) return std::unexpected(errno);
        if (static_cast<std::size_t>(n) < text.size()) {
            text.resize(static_cast<std::size_t>(n));
            return text;
        }
        // The link was longer than its size said (some file systems report 0).
        if (text.size() > PATH_MAX) return std::unexpected(ENAMETOOLONG);
        text.resize(text.size() * 2);
    }
}

bool names_folder_itself(const fs::path& name) { return name.empty() || name == "." || name == ".."; }

}  // namespace

bool may_follow_link(const struct stat& link, const struct stat& folder) {
    return link.st_uid == ::geteuid() || link.st_uid == folder.st_uid;
}

std::expected<LinkEnd, LinkError> open_link_end(const fs::path& path) {
    LinkEnd end;
    if (names_folder_itself(path.filename())) {
        // "/", "dir/" or "..": a folder, reached with no link of its own at the end.
        end.fd.reset(::open(path.c_str(), O_PATH | O_CLOEXEC));
        if (!end.fd.valid() || ::fstat(end.fd.get(), &end.info) != 0) return std::unexpected(system_error(errno));
        end.path = path;
        return end;
    }
    fs::path folder = path.parent_path();
    fs::path name = path.filename();
    Fd dir(::open(folder.empty() ? "." : folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return std::unexpected(system_error(errno));
    for (;;) {
        Fd at(::openat(dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat info {};
        if (!at.valid() || ::fstat(at.get(), &info) != 0) return std::unexpected(system_error(errno));
        const fs::path here = folder.empty() ? name : folder / name;
        if (!S_ISLNK(info.st_mode)) {
            end.fd = std::move(at);
            end.folder = std::move(dir);
            end.info = info;
            end.path = here;
            return end;
        }
        if (end.links == kMaxLinks) return std::unexpected(system_error(ELOOP));
        struct stat holder {};
        if (::fstat(dir.get(), &holder) != 0) return std::unexpected(system_error(errno));
        if (!may_follow_link(info, holder)) return std::unexpected(refused(here, info));
        auto text = link_text(at.get(), info);
        if (!text) return std::unexpected(system_error(text.error()));
        ++end.links;

        const fs::path target(std::move(*text));
        const fs::path target_folder = target.parent_path();
        if (names_folder_itself(target.filename())) {
            // A link to "dir/" or "..": a folder, never a file to read or write.
            end.fd.reset(::openat(dir.get(), target.c_str(), O_PATH | O_CLOEXEC));
            if (!end.fd.valid() || ::fstat(end.fd.get(), &end.info) != 0) return std::unexpected(system_error(errno));
            end.path = target.is_absolute() || folder.empty() ? target : folder / target;
            return end;
        }
        if (!target_folder.empty()) {
            // Relative to the link's own folder, as the kernel reads it; an absolute one ignores `dir`.
            Fd next(::openat(dir.get(), target_folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
            if (!next.valid()) return std::unexpected(system_error(errno));
            dir = std::move(next);
            folder = target.is_absolute() || folder.empty() ? target_folder : folder / target_folder;
        }
        name = target.filename();
    }
}

namespace {

// A folder a walk may pass through a link to: one of root's, or of the walker's own user.
bool trusted_link(const struct stat& link) { return link.st_uid == 0 || link.st_uid == ::geteuid(); }

// The names of `path` in order (an absolute one starts with "/"); empty names and "." are left out.
void push_front_names(std::deque<std::string>& pending, const fs::path& path) {
    std::deque<std::string> names;
    for (const fs::path& part : path) {
        const std::string& name = part.native();
        if (name.empty() || name == ".") continue;
        names.push_back(name);
    }
    pending.insert(pending.begin(), names.begin(), names.end());
}

}  // namespace

Result<Fd> open_folder_walked(const fs::path& folder, bool create) {
    std::deque<std::string> pending;
    push_front_names(pending, folder);
    Fd at(::open(folder.is_absolute() ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!at.valid()) return fail(path_text(folder) + ": " + os_error_text(errno));
    fs::path walked = folder.is_absolute() ? fs::path("/") : fs::path();
    // Links followed, and folders made: a path that keeps changing under the walk ends it.
    int turns = 0;
    while (!pending.empty()) {
        const std::string name = std::move(pending.front());
        pending.pop_front();
        if (name == "/") {
            at.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
            if (!at.valid()) return fail("/: " + os_error_text(errno));
            walked = "/";
            continue;
        }
        const fs::path here = walked / name;
        Fd next(::openat(at.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!next.valid()) {
            const int err = errno;
            if (err != ENOENT || !create) return fail(path_text(here) + ": " + os_error_text(err));
            if (++turns > kMaxLinks) return fail(path_text(here) + ": " + os_error_text(ELOOP));
            if (::mkdirat(at.get(), name.c_str(), 0777) != 0 && errno != EEXIST)
                return fail(path_text(here) + ": " + os_error_text(errno));
            pending.push_front(name);
            continue;
        }
        struct stat info {};
        if (::fstat(next.get(), &info) != 0) return fail(path_text(here) + ": " + os_error_text(errno));
        if (S_ISLNK(info.st_mode)) {
            if (++turns > kMaxLinks) return fail(path_text(here) + ": " + os_error_text(ELOOP));
            if (!trusted_link(info))
                return fail("symbolic link " + path_text(here) + " not followed: its owner (uid " +
                            std::to_string(info.st_uid) + ") is neither root nor this user");
            auto text = link_text(next.get(), info);
            if (!text) return fail(path_text(here) + ": " + os_error_text(text.error()));
            // Relative to the link's own folder, as the kernel reads it.
            push_front_names(pending, fs::path(*text));
            continue;
        }
        if (!S_ISDIR(info.st_mode)) return fail(path_text(here) + ": " + os_error_text(ENOTDIR));
        at = std::move(next);
        walked = name == ".." ? walked.parent_path() : here;
    }
    return at;
}

std::string descriptor_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

Fd reopen_for_reading(int fd) {
    struct stat before {}, now {};
    if (::fstat(fd, &before) != 0) return Fd();
    Fd readable(::open(descriptor_path(fd).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!readable.valid()) return readable;
    if (::fstat(readable.get(), &now) != 0 || !S_ISREG(now.st_mode) || now.st_dev != before.st_dev ||
        now.st_ino != before.st_ino) {
        errno = ESTALE;
        return Fd();
    }
    return readable;
}

Result<WriteTarget> resolve_write_target(const fs::path& path) {
    auto end = open_link_end(path);
    if (!end) {
        if (end.error().errnum != ENOENT) return fail(std::move(end.error().text));
        // Nothing there: a new file. A link to nothing is refused rather than creating its target.
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            return fail("symbolic link to no regular file: " + path.string());
        return WriteTarget{path, std::nullopt};
    }
    if (S_ISREG(end->info.st_mode)) return WriteTarget{std::move(end->path), end->info};
    if (end->links > 0) return fail("symbolic link to no regular file: " + path.string());
    if (S_ISDIR(end->info.st_mode)) return fail(os_error_text(EISDIR));
    return fail("not a regular file: " + path.string());
}

}  // namespace zelmor

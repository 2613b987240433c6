// Temporary files and folders under one naming rule and their locks; the owner-kept policy; leftovers removed.
#include "common/base/temp_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <utility>

#include "common/base/folder_lock.h"
#include "common/base/links.h"
#include "common/base/os_error.h"
#include "common/base/random.h"
#include "common/base/write_ops.h"

namespace zelmor {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSuffix = ".zelmor-tmp";
constexpr std::size_t kRandomLength = 6;
constexpr std::string_view kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// Names already taken, or a cleaner racing us, make us draw again; this many draws make an error.
constexpr int kDraws = 100;
// Our own folders hold a level or two; anything deeper is left where it is.
constexpr int kMaxDepth = 16;
constexpr std::size_t kNameMax = 255;

bool is_letter(char c) { return kLetters.find(c) != std::string_view::npos; }

// The process's file mode creation mask, read without changing it where /proc tells it.
mode_t current_umask() {
    if (std::FILE* status = std::fopen("/proc/self/status", "re")) {
        char line[256];
        unsigned mask = 0;
        bool found = false;
        while (!found && std::fgets(line, sizeof line, status)) found = std::sscanf(line, "Umask: %o", &mask) == 1;
        std::fclose(status);
        if (found) return static_cast<mode_t>(mask);
    }
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    const mode_t mask = ::umask(077);
    ::umask(mask);
    return mask;
}

// The hint as a name carries it: cut so that the whole name fits a folder entry.
std::string_view hint_in_name(std::string_view hint) {
    return hint.substr(0, kNameMax - 2 - kRandomLength - kSuffix.size());
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// True when `name` in `folder` still stands for the file open as `fd`.
bool still_named(int folder, const std::string& name, int fd) {
    struct stat named {}, held {};
    return ::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &held) == 0 &&
           same_file(named, held);
}

// Takes the entry's lock without waiting. A file system without flock cannot lock for anybody, so
// a maker goes on unlocked there (and no cleaner can take such an entry either).
enum class Locking { taken, busy, unsupported };
Locking lock_now(int fd) {
    const int refused = try_exclusive_lock(fd);
    if (refused == 0) return Locking::taken;
    return refused == EWOULDBLOCK ? Locking::busy : Locking::unsupported;
}

std::atomic<bool> first_ran{false};
std::mutex first_mutex;
std::function<void()>& first_hook() {
    static auto* hook = new std::function<void()>();
    return *hook;
}

// The hook of before_first_temp_file, once; a temporary file it makes itself finds it run.
void run_first_hook() {
    if (first_ran.load(std::memory_order_acquire)) return;
    std::lock_guard lock(first_mutex);
    if (first_ran.exchange(true)) return;
    if (first_hook()) first_hook()();
}

// Makes a new entry under the rule with `make` (which answers the entry's descriptor or -1) and
// locks it; a cleaner that took the entry first (its lock, or the name gone) makes us draw again.
template <class Make>
std::expected<std::pair<Fd, std::string>, int> make_locked(int folder, std::string_view hint, Make make) {
    run_first_hook();
    for (int draw = 0; draw < kDraws; ++draw) {
        auto name = draw_temp_name(hint);
        if (!name) return std::unexpected(name.error());
        Fd fd(make(folder, *name));
        if (!fd.valid()) {
            if (errno == EEXIST) continue;
            return std::unexpected(errno);
        }
        if (lock_now(fd.get()) == Locking::busy || !still_named(folder, *name, fd.get())) continue;
        return std::pair{std::move(fd), std::move(*name)};
    }
    return std::unexpected(EEXIST);
}

void remove_tree_at(int folder, int depth);

// Removes one entry of `folder`, a folder with what it holds; links are removed, never followed.
void remove_entry_at(int folder, const char* name, int depth) {
    struct stat st {};
    if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (!S_ISDIR(st.st_mode)) {
        ::unlinkat(folder, name, 0);
        return;
    }
    if (depth >= kMaxDepth) return;
    Fd inner(::openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!inner.valid()) return;
    remove_tree_at(inner.get(), depth + 1);
    ::unlinkat(folder, name, AT_REMOVEDIR);
}

// Removes everything in the folder open as `folder`, the folder itself staying.
void remove_tree_at(int folder, int depth) {
    const int listing = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (listing < 0) return;
    DIR* dir = ::fdopendir(listing);
    if (dir == nullptr) {
        ::close(listing);
        return;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(dir);
    for (const std::string& name : names) remove_entry_at(folder, name.c_str(), depth);
}

// The locks of the folders made by create_temp_folder, by path, until they are removed.
std::mutex folders_mutex;
std::map<std::string, Fd>& held_folders() {
    static auto* folders = new std::map<std::string, Fd>();
    return *folders;
}

// Removes a dead maker's entry `name` of `folder`, once its lock is ours.
void remove_if_dead(int folder, const std::string& name, bool sticky) {
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return;
    if (sticky && st.st_uid != ::geteuid()) return;
    const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (S_ISDIR(st.st_mode) ? O_DIRECTORY : 0);
    Fd fd(::openat(folder, name.c_str(), flags));
    struct stat held {};
    if (!fd.valid() || ::fstat(fd.get(), &held) != 0 || !same_file(st, held)) return;
    if (lock_now(fd.get()) != Locking::taken || !still_named(folder, name, fd.get())) return;
    if (S_ISDIR(st.st_mode)) {
        remove_tree_at(fd.get(), 1);
        ::unlinkat(folder, name.c_str(), AT_REMOVEDIR);
    } else {
        ::unlinkat(folder, name.c_str(), 0);
    }
}

// At most this many entries of a folder are looked at in one clean-up, so that the names other
// users put in a shared folder cannot make every start slower; where there are more, a random
// choice of them, so that every leftover is met within a few starts.
constexpr std::size_t kLookedAtPerFolder = 256;

// A uniform choice of at most kLookedAtPerFolder of the names offered (reservoir sampling).
class Sample {
public:
    void offer(std::string_view name) {
        ++offered_;
        if (names_.size() < kLookedAtPerFolder) {
            names_.emplace_back(name);
            return;
        }
        if (!draws_) {
            std::array<unsigned char, sizeof(std::uint32_t)> seed{};
            try {
                fill_random(seed);
            } catch (const std::runtime_error&) {
            }
            std::uint32_t value = 0;
            std::memcpy(&value, seed.data(), sizeof value);
            draws_.emplace(value);
        }
        const std::uint64_t slot = std::uniform_int_distribution<std::uint64_t>(0, offered_ - 1)(*draws_);
        if (slot < kLookedAtPerFolder) names_[slot] = std::string(name);
    }
    const std::vector<std::string>& taken() const { return names_; }

private:
    std::vector<std::string> names_;
    std::uint64_t offered_ = 0;
    std::optional<std::mt19937> draws_;
};

}  // namespace

bool is_temp_name(std::string_view name) {
    if (!name.starts_with('.') || !name.ends_with(kSuffix)) return false;
    name.remove_suffix(kSuffix.size());
    if (name.size() < 2 + kRandomLength) return false;
    const std::string_view random = name.substr(name.size() - kRandomLength);
    for (char c : random)
        if (!is_letter(c)) return false;
    return name[name.size() - kRandomLength - 1] == '.';
}

std::expected<std::string, int> draw_temp_name(std::string_view hint) {
    std::array<unsigned char, kRandomLength> bytes{};
    try {
        fill_random(bytes);
    } catch (const std::runtime_error&) {
        return std::unexpected(EIO);
    }
    std::string name = ".";
    name += hint_in_name(hint);
    name += '.';
    for (unsigned char byte : bytes) name += kLetters[byte % kLetters.size()];
    name += kSuffix;
    return name;
}

bool is_temp_name_for(std::string_view name, std::string_view hint) {
    const std::string_view cut = hint_in_name(hint);
    return is_temp_name(name) && name.size() == 1 + cut.size() + 1 + kRandomLength + kSuffix.size() &&
           name.substr(1, cut.size()) == cut;
}

std::expected<TempFile, int> TempFile::create_at(int folder, std::string_view hint) {
    TempFile file;
    file.folder_.reset(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
    if (!file.folder_.valid()) return std::unexpected(errno);
    auto made = make_locked(file.folder_.get(), hint, [](int at, const std::string& name) {
        return ::openat(at, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    });
    if (!made) return std::unexpected(made.error());
    file.fd_ = std::move(made->first);
    file.name_ = std::move(made->second);
    return file;
}

std::expected<TempFile, int> TempFile::create(const fs::path& dir, std::string_view hint) {
    Fd folder(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) return std::unexpected(errno);
    auto file = create_at(folder.get(), hint);
    if (file) file->dir_ = dir;
    return file;
}

TempFile::TempFile(TempFile&& other) noexcept
    : folder_(std::move(other.folder_)), fd_(std::move(other.fd_)), name_(std::exchange(other.name_, std::string())),
      dir_(std::move(other.dir_)) {}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
    std::swap(folder_, other.folder_);
    std::swap(fd_, other.fd_);
    std::swap(name_, other.name_);
    std::swap(dir_, other.dir_);
    return *this;
}

TempFile::~TempFile() {
    // Unnamed before it is unlocked, so no cleaner ever sees it unlocked under its name.
    if (!name_.empty()) ::unlinkat(folder_.get(), name_.c_str(), 0);
}

fs::path TempFile::path() const {
    if (name_.empty()) return {};
    return (dir_.empty() ? fs::path(descriptor_path(folder_.get())) : dir_) / name_;
}

int TempFile::take_access_of(const struct stat* old) {
    if (!old) return ::fchmod(fd_.get(), 0666 & ~current_umask()) == 0 ? 0 : errno;
    struct stat made {};
    if (::fstat(fd_.get(), &made) != 0) return errno;
    // A folder with setgid gives the new file its own group: only what differs is changed.
    const uid_t uid = made.st_uid != old->st_uid ? old->st_uid : static_cast<uid_t>(-1);
    const gid_t gid = made.st_gid != old->st_gid ? old->st_gid : static_cast<gid_t>(-1);
    if ((uid != static_cast<uid_t>(-1) || gid != static_cast<gid_t>(-1)) && ::fchown(fd_.get(), uid, gid) != 0)
        return EPERM;
    if (::fchmod(fd_.get(), old->st_mode & 07777) != 0) return EPERM;
    // The system may drop setgid silently for a group that is not ours.
    if (::fstat(fd_.get(), &made) != 0) return errno;
    if (made.st_uid != old->st_uid || made.st_gid != old->st_gid || (made.st_mode & 07777) != (old->st_mode & 07777))
        return EPERM;
    return 0;
}

int TempFile::move_onto(const WriteOps& ops, int to_folder, const char* to, unsigned flags) {
    if (ops.rename(folder_.get(), name_.c_str(), to_folder, to, flags) != 0) return errno;
    name_.clear();
    while (::flock(fd_.get(), LOCK_UN) != 0 && errno == EINTR) {
    }
    return 0;
}

int TempFile::move_onto_free(const WriteOps& ops, int to_folder, const char* to) {
    const int error = move_onto(ops, to_folder, to, RENAME_NOREPLACE);
    if (error != EINVAL) return error;
    struct stat st {};
    if (::fstatat(to_folder, to, &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
    return move_onto(ops, to_folder, to, 0);
}

Result<fs::path> create_temp_folder(const fs::path& parent, std::string_view hint) {
    Fd folder(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) return fail(os_error_text(errno));
    auto made = make_locked(folder.get(), hint, [](int at, const std::string& name) {
        if (::mkdirat(at, name.c_str(), 0700) != 0) return -1;
        const int fd = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // A umask such as 077 keeps 0700; a stricter one would take the owner's own rights away.
        if (fd >= 0 && ::fchmod(fd, 0700) != 0) {
            const int err = errno;
            ::close(fd);
            ::unlinkat(at, name.c_str(), AT_REMOVEDIR);
            errno = err;
            return -1;
        }
        return fd;
    });
    if (!made) return fail(os_error_text(made.error()));
    fs::path path = parent / made->second;
    std::lock_guard lock(folders_mutex);
    held_folders()[path.string()] = std::move(made->first);
    return path;
}

void remove_temp_folder(const fs::path& folder) {
    Fd held;
    {
        std::lock_guard lock(folders_mutex);
        auto found = held_folders().find(folder.string());
        if (found != held_folders().end()) {
            held = std::move(found->second);
            held_folders().erase(found);
        }
    }
    Fd parent(::open(folder.parent_path().empty() ? "." : folder.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!parent.valid()) return;
    // Emptied through our own descriptor; a folder put in its place meanwhile is not ours to remove.
    if (!held.valid()) return remove_entry_at(parent.get(), folder.filename().c_str(), 0);
    if (!still_named(parent.get(), folder.filename().string(), held.get())) return;
    remove_tree_at(held.get(), 1);
    ::unlinkat(parent.get(), folder.filename().c_str(), AT_REMOVEDIR);
}

void before_first_temp_file(std::function<void()> first) {
    std::lock_guard lock(first_mutex);
    first_hook() = std::move(first);
}

int held_temp_folder(const fs::path& folder) {
    std::lock_guard lock(folders_mutex);
    auto found = held_folders().find(folder.string());
    return found == held_folders().end() ? -1 : found->second.get();
}

void remove_dead_temp_files(const std::vector<fs::path>& folders) {
    for (const fs::path& path : folders) {
        Fd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat st {};
        if (!folder.valid() || ::fstat(folder.get(), &st) != 0) continue;
        const bool sticky = (st.st_mode & S_ISVTX) != 0;
        const int listing = ::fcntl(folder.get(), F_DUPFD_CLOEXEC, 0);
        DIR* dir = listing < 0 ? nullptr : ::fdopendir(listing);
        if (dir == nullptr) {
            if (listing >= 0) ::close(listing);
            continue;
        }
        Sample names;
        while (const dirent* entry = ::readdir(dir)) {
            // Links, pipes and devices are never ours: passed over without a look at them.
            const bool may_be_ours = entry->d_type == DT_REG || entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN;
            if (may_be_ours && is_temp_name(entry->d_name)) names.offer(entry->d_name);
        }
        ::closedir(dir);
        for (const std::string& name : names.taken()) remove_if_dead(folder.get(), name, sticky);
    }
}

}  // namespace zelmor

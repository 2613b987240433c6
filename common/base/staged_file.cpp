// The staged file and its text: a unique name in the pinned folder, and the text written behind.
#include "common/base/staged_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/base/links.h"
#include "common/base/os_error.h"

namespace zelmor {

namespace {

// The disk is set to work on the new file each time this much more of it is written, so that the
// flush before the rename waits for its last part only.
constexpr std::size_t kWriteBehind = std::size_t(8) << 20;

}  // namespace

Result<StagedFile> StagedFile::create(const PinnedFile& target) {
    if (!target.has_folder()) return fail(os_error_text(target.folder_error()));
    auto opened = open_unique_at(descriptor_path(target.folder()), target.name() + ".tmp");
    if (!opened) return fail(os_error_text(opened.error()));
    StagedFile staged;
    staged.folder_ = target.folder();
    staged.name_ = opened->second.filename();
    staged.fd_ = std::move(opened->first);
    return staged;
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : folder_(other.folder_), name_(std::exchange(other.name_, std::string())), fd_(std::move(other.fd_)) {}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
    std::swap(folder_, other.folder_);
    std::swap(name_, other.name_);
    std::swap(fd_, other.fd_);
    return *this;
}

StagedFile::~StagedFile() {
    if (!name_.empty()) ::unlinkat(folder_, name_.c_str(), 0);
}

Status StagedFile::take_access_of(const struct stat* old) {
    const mode_t mode = old ? (old->st_mode & 07777) : 0644;
    if (::fchmod(fd_.get(), mode) != 0) return fail(os_error_text(errno));
    if (old) {
        struct stat st {};
        if (::fstat(fd_.get(), &st) == 0 && (st.st_uid != old->st_uid || st.st_gid != old->st_gid))
            static_cast<void>(::fchown(fd_.get(), old->st_uid, old->st_gid));
    }
    return {};
}

int StagedFile::move_onto(const WriteOps& ops, const PinnedFile& target, bool replacing) {
    const int folder = target.folder();
    if (!replacing && ops.rename(folder, name_.c_str(), folder, target.name().c_str(), RENAME_NOREPLACE) == 0) {
        name_.clear();
        return 0;
    }
    if (!replacing && errno != EINVAL) return errno;
    const int result = ops.rename(folder, name_.c_str(), folder, target.name().c_str(), 0) == 0 ? 0 : errno;
    if (result == 0) name_.clear();
    return result;
}

void StagedText::write(std::string_view bytes) {
    if (!ok()) return;
    if (const int error = write_all_at(ops_, fd_, bytes, static_cast<off_t>(in_file_)); error != 0) {
        error_ = os_error_text(error);
        return;
    }
    in_file_ += bytes.size();
    if (in_file_ - written_behind_ >= kWriteBehind) {
        // Only a start: the flush before the rename still waits for every byte and reports.
        ::sync_file_range(fd_, static_cast<off_t>(written_behind_), static_cast<off_t>(in_file_ - written_behind_),
                          SYNC_FILE_RANGE_WRITE);
        written_behind_ = in_file_;
    }
}

}  // namespace zelmor

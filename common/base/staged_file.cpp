// The staged file and its text: a unique name in the pinned folder, and the text written behind.
#include "common/base/staged_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/base/os_error.h"

namespace zelmor {

namespace {

// The disk is set to work on the new file each time this much more of it is written, so that the
// flush before the rename waits for its last part only.
constexpr std::size_t kWriteBehind = std::size_t(8) << 20;

}  // namespace

Result<StagedFile> StagedFile::create(const PinnedFile& target) {
    if (!target.has_folder()) return fail(os_error_text(target.folder_error()));
    auto made = TempFile::create_at(target.folder(), target.name());
    if (!made) return fail(os_error_text(made.error()));
    StagedFile staged;
    staged.file_ = std::move(*made);
    return staged;
}

Status StagedFile::take_access_of(const struct stat* old) {
    if (const int err = file_.take_access_of(old); err != 0) {
        if (err == EPERM) return fail("the new file cannot keep the owner, group and mode of the old one");
        return fail(os_error_text(err));
    }
    return {};
}

int StagedFile::move_onto(const WriteOps& ops, const PinnedFile& target, bool replacing) {
    const int folder = target.folder();
    if (!replacing) return file_.move_onto_free(ops, folder, target.name().c_str());
    return file_.move_onto(ops, folder, target.name().c_str(), 0);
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

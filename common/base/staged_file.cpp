// The staged file and its text: a unique name in the pinned folder, write-behind, and the
// fallback to memory.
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
    if (!replacing) {
        const int error = file_.move_onto(ops, folder, target.name().c_str(), RENAME_NOREPLACE);
        if (error != EINVAL) return error;
    }
    return file_.move_onto(ops, folder, target.name().c_str(), 0);
}

StagedText::StagedText(const WriteOps& ops, Result<StagedFile> staged, bool keeps_text) : ops_(ops), keeps_text_(keeps_text) {
    if (staged) staged_ = std::move(*staged);
    else error_ = staged.error();
}

void StagedText::write(std::string_view bytes) {
    if (to_file()) {
        if (const int error = write_all_at(ops_, staged_.fd(), bytes, static_cast<off_t>(in_file_)); error != 0) {
            to_memory(os_error_text(error));
        } else {
            in_file_ += bytes.size();
            if (in_file_ - written_behind_ >= kWriteBehind) {
                // Only a start: the flush before the rename still waits for every byte and reports.
                ::sync_file_range(staged_.fd(), static_cast<off_t>(written_behind_),
                                  static_cast<off_t>(in_file_ - written_behind_), SYNC_FILE_RANGE_WRITE);
                written_behind_ = in_file_;
            }
            return;
        }
    }
    if (keeps_text_) memory_.append(bytes);
}

void StagedText::to_memory(std::string error) {
    if (!to_file()) return;
    error_ = std::move(error);
    if (!keeps_text_) return;
    std::string text(in_file_, '\0');
    // A short read back of what the staged file took leaves the text incomplete.
    if (!read_exact_at(staged_.fd(), text.data(), in_file_, 0)) {
        lost_ = true;
        return;
    }
    text.append(memory_);
    memory_ = std::move(text);
}

std::optional<std::string> StagedText::take_text() {
    to_memory("not replaced");
    if (lost_) return std::nullopt;
    return std::move(memory_);
}

}  // namespace zelmor

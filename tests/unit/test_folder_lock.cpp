// The folder lock: taken without waiting, none while another holder has it, unheld with the reason
// when the folder cannot be locked.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "common/base/folder_lock.h"
#include "support/foreign_lock.h"
#include "support/temp_dir.h"

namespace zelmor {
namespace {

TEST(FolderLock, TakenWithoutWaitingAndNoneWhileHeldElsewhere) {
    test::TempDir dir;
    {
        test::ForeignLock other(dir.path());
        ASSERT_TRUE(other.held()) << other.error();
        EXPECT_FALSE(FolderLock::try_take(dir.path())) << "held by another process";
    }
    auto lock = FolderLock::try_take(dir.path());
    ASSERT_TRUE(lock);
    EXPECT_TRUE(lock->held());
    EXPECT_EQ(lock->error(), "");
    // Another take opens the folder anew, so it is another holder even in this process.
    EXPECT_FALSE(FolderLock::try_take(dir.path()));
    const int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0);
    lock.reset();
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << "let go with its holder";
    ::close(fd);
}

TEST(FolderLock, AFolderThatCannotBeOpenedGivesAnUnheldLockAndWhy) {
    test::TempDir dir;
    struct Row {
        const char* label;
        std::filesystem::path folder;
        const char* error;
    };
    const std::vector<Row> rows = {
        {"missing", dir / "missing", "No such file or directory (os error 2)"},
        {"a file", dir / "file", "Not a directory (os error 20)"},
    };
    ::close(::open((dir / "file").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    for (const auto& row : rows) {
        auto lock = FolderLock::try_take(row.folder);
        ASSERT_TRUE(lock) << row.label;
        EXPECT_FALSE(lock->held()) << row.label;
        EXPECT_EQ(lock->error(), row.error) << row.label;
    }
}

}  // namespace
}  // namespace zelmor

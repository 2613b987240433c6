// File helpers: whole-file reads and writes, atomic replacement, exclusive files, private folders.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/base/files.h"
#include "support/disk_faults.h"
#include "support/temp_dir.h"

namespace zelmor {
namespace {

namespace fs = std::filesystem;

class Files : public ::testing::Test {
protected:
    static mode_t mode_of(const fs::path& path) {
        struct stat st {};
        EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    }
    static std::size_t entries(const fs::path& dir) {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
    }

    static void write_or_die(const fs::path& path, std::string_view text, mode_t mode) {
        fs::create_directories(path.parent_path());
        std::error_code ignored;
        fs::permissions(path, fs::perms::owner_all, ignored);
        fs::remove(path, ignored);
        ASSERT_TRUE(write_file(path, text));
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    }

    test::TempDir temp_;
    const fs::path& dir_ = temp_.path();
};

TEST_F(Files, ReadAndWriteWholeFiles) {
    const fs::path path = dir_ / "a.txt";
    EXPECT_EQ(read_file(path).error(), "No such file or directory (os error 2)");
    ASSERT_TRUE(write_file(path, std::string("one\0two", 7)));
    EXPECT_EQ(*read_file(path), std::string("one\0two", 7));
    ASSERT_TRUE(write_file(path, "x"));  // truncates
    EXPECT_EQ(*read_file(path), "x");
    EXPECT_EQ(write_file(dir_ / "missing" / "b", "x").error(), "No such file or directory (os error 2)");
}

TEST_F(Files, ReplacementKeepsModeAndOwnerAndLeavesNoTemporaryFile) {
    const fs::path path = dir_ / "store.json";
    const mode_t mask = ::umask(022);
    ASSERT_TRUE(write_file(path, "new"));
    ::umask(mask);
    EXPECT_EQ(*read_file(path), "new");
    EXPECT_EQ(mode_of(path), 0644u);  // a new file: the usual mode less the umask

    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    }
    ASSERT_TRUE(write_file(path, "second"));
    EXPECT_EQ(*read_file(path), "second");
    EXPECT_EQ(mode_of(path), 0640u);  // the target's mode survives
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    if (root) {
        EXPECT_EQ(st.st_uid, 65534u);  // and so does its owner
    }
    EXPECT_EQ(entries(dir_), 1u);

    EXPECT_EQ(write_file(dir_ / "missing" / "x.json", "x").error(), "No such file or directory (os error 2)");
}

// What a row of the disk and folder tables reports from the process that wrote: the error text
// (empty on success) and then the file's bytes.
std::string outcome(const Status& written, const fs::path& path) {
    auto text = read_file(path);
    return (written ? std::string() : written.error()) + "|" + (text ? *text : "unreadable: " + text.error());
}

TEST_F(Files, FullDiskLeavesTheOldFileByteForByte) {
    using Call = test::ScopedWriteFault::Call;
    struct Row {
        const char* label;
        Call call;
        bool closed_folder;  // the folder refuses new files: the file is rewritten in place
    };
    const std::vector<Row> rows = {
        {"temporary file: write fails half-way", Call::pwrite, false},
        {"temporary file: flush fails", Call::fsync, false},
        {"in place: no room to reserve", Call::reserve, true},
        {"in place: write fails half-way", Call::pwrite, true},
        {"in place: flush fails", Call::fsync, true},
    };
    const std::string old_text(10000, 'o');
    const std::string new_text(30000, 'n');
    for (const auto& row : rows) {
        const fs::path folder = dir_ / "rows" / row.label;
        fs::create_directories(folder);
        const fs::path path = folder / "config.toml";
        ASSERT_TRUE(write_file(path, old_text));
        if (row.closed_folder) fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
        auto seen = test::bound_by_permissions([&] {
            test::ScopedWriteFault full(row.call);
            return outcome(write_file(path, new_text), path);
        });
        EXPECT_EQ(seen, "No space left on device (os error 28)|" + old_text) << row.label;
        fs::permissions(folder, fs::perms::owner_all);
        EXPECT_EQ(entries(folder), 1u) << row.label;  // no temporary file left
    }
}

TEST_F(Files, LinksAndClosedFolders) {
    struct Row {
        const char* label;
        std::function<fs::path()> make;  // builds the case, answers the path written to
        std::string expected;            // outcome() of the write
        std::function<void()> check;     // what else must hold afterwards
    };
    const fs::path real = dir_ / "real.json";
    const std::vector<Row> rows = {
        {"link to a regular file keeps the link",
         [&] {
             fs::create_symlink(real, dir_ / "link.json");
             return dir_ / "link.json";
         },
         "|new",
         [&] {
             EXPECT_TRUE(fs::is_symlink(dir_ / "link.json"));
             EXPECT_EQ(*read_file(real), "new");
         }},
        {"chain of links ends at the file",
         [&] {
             fs::create_symlink(real, dir_ / "first.json");
             fs::create_symlink("first.json", dir_ / "second.json");
             return dir_ / "second.json";
         },
         "|new", [&] { EXPECT_TRUE(fs::is_symlink(dir_ / "second.json") && fs::is_symlink(dir_ / "first.json")); }},
        {"link to a folder is refused",
         [&] {
             fs::create_directories(dir_ / "folder");
             fs::create_symlink(dir_ / "folder", dir_ / "to_folder.json");
             return dir_ / "to_folder.json";
         },
         "symbolic link to no regular file: " + (dir_ / "to_folder.json").string() + "|unreadable: Is a directory (os error 21)",
         [&] { EXPECT_TRUE(fs::is_empty(dir_ / "folder")); }},
        {"dangling link is refused",
         [&] {
             fs::create_symlink(dir_ / "nowhere.json", dir_ / "dangling.json");
             return dir_ / "dangling.json";
         },
         "symbolic link to no regular file: " + (dir_ / "dangling.json").string() +
             "|unreadable: No such file or directory (os error 2)",
         [&] { EXPECT_FALSE(fs::exists(dir_ / "nowhere.json")); }},
        {"folder in the way",
         [&] {
             fs::create_directories(dir_ / "as_folder.json");
             return dir_ / "as_folder.json";
         },
         "Is a directory (os error 21)|unreadable: Is a directory (os error 21)", [] {}},
        {"named pipe is refused without blocking",
         [&] {
             EXPECT_EQ(::mkfifo((dir_ / "pipe.json").c_str(), 0600), 0);
             return dir_ / "pipe.json";
         },
         "not a regular file: " + (dir_ / "pipe.json").string() + "|", [] {}},
        {"read-only file in an open folder",
         [&] {
             write_or_die(dir_ / "ro.json", "old", 0444);
             return dir_ / "ro.json";
         },
         "Permission denied (os error 13)|old", [] {}},
        {"closed folder, writable file: rewritten in place",
         [&] {
             write_or_die(dir_ / "closed/store.json", "old text that is longer", 0644);
             fs::permissions(dir_ / "closed", fs::perms::owner_read | fs::perms::owner_exec);
             return dir_ / "closed/store.json";
         },
         "|new", [] {}},
        {"closed folder, read-only file",
         [&] {
             write_or_die(dir_ / "shut/store.json", "old", 0444);
             fs::permissions(dir_ / "shut", fs::perms::owner_read | fs::perms::owner_exec);
             return dir_ / "shut/store.json";
         },
         "Permission denied (os error 13)|old", [] {}},
        {"closed folder, no file yet",
         [&] {
             fs::create_directories(dir_ / "none");
             fs::permissions(dir_ / "none", fs::perms::owner_read | fs::perms::owner_exec);
             return dir_ / "none/store.json";
         },
         "Permission denied (os error 13)|unreadable: No such file or directory (os error 2)", [] {}},
    };
    for (const auto& row : rows) {
        write_or_die(real, "old", 0644);
        const fs::path path = row.make();
        struct stat before {};
        const bool existed = ::stat(path.c_str(), &before) == 0;
        // The pipe is read through its name only when nothing writes it, so its row reads nothing.
        auto seen = test::bound_by_permissions([&] {
            auto written = write_file(path, "new");
            if (fs::is_fifo(path)) return (written ? std::string() : written.error()) + "|";
            return outcome(written, path);
        });
        EXPECT_EQ(seen, row.expected) << row.label;
        row.check();
        struct stat after {};
        if (existed && seen == "|new" && std::string_view(row.label).starts_with("closed folder")) {
            ASSERT_EQ(::stat(path.c_str(), &after), 0);
            EXPECT_EQ(after.st_ino, before.st_ino) << row.label;  // the same file, written in place
        }
    }
}

TEST_F(Files, AReaderRacingTheWriterSeesOldOrNewNeverAPart) {
    const fs::path path = dir_ / "config.toml";
    const std::string first(20000, 'a');
    const std::string second(7000, 'b');
    ASSERT_TRUE(write_file(path, first));
    std::atomic<bool> done{false};
    std::size_t reads = 0, partial = 0;
    std::thread reader([&] {
        while (!done) {
            auto text = read_file(path);
            ++reads;
            if (!text || (*text != first && *text != second)) ++partial;
        }
    });
    for (int round = 0; round < 300; ++round) ASSERT_TRUE(write_file(path, round % 2 ? first : second));
    done = true;
    reader.join();
    EXPECT_GT(reads, 0u);
    EXPECT_EQ(partial, 0u) << "of " << reads << " reads";
}

TEST_F(Files, RemovedOnExitRemovesTheFolderWhenAnExceptionLeaves) {
    const fs::path folder = dir_ / "staging";
    try {
        const RemovedOnExit removal(folder);
        write_or_die(folder / "sigma/rule.yml", "x", 0644);
        throw std::runtime_error("sync failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(fs::exists(folder));
}

TEST_F(Files, ExclusiveFilesGetUniquePrivateNames) {
    std::set<fs::path> names;
    for (int i = 0; i < 20; ++i) {
        auto path = create_exclusive_file(dir_, "zelmor_config_temp.toml", "body");
        ASSERT_TRUE(path) << path.error();
        const std::string name = path->filename().string();
        EXPECT_EQ(name.rfind("zelmor_config_temp.", 0), 0u) << name;
        EXPECT_EQ(path->extension(), ".toml");
        EXPECT_EQ(name.size(), std::string("zelmor_config_temp.XXXXXX.toml").size()) << name;
        EXPECT_EQ(mode_of(*path), 0600u);
        EXPECT_EQ(*read_file(*path), "body");
        names.insert(*path);
    }
    EXPECT_EQ(names.size(), 20u);
    EXPECT_FALSE(create_exclusive_file(dir_ / "missing", "x.toml", ""));
}

TEST_F(Files, NewFilesAreWrittenPieceByPieceAndGoWhenNotKept) {
    const fs::path kept = dir_ / "update.run";
    {
        auto file = NewFile::create(kept);
        ASSERT_TRUE(file) << file.error();
        for (std::string_view piece : {"#!/bin/sh\n", "", "exit 0\n"}) ASSERT_TRUE(file->append(piece));
        EXPECT_EQ(file->size(), 17u);
        ASSERT_TRUE(file->keep());
    }
    EXPECT_EQ(*read_file(kept), "#!/bin/sh\nexit 0\n");
    EXPECT_EQ(mode_of(kept), 0600u);

    // Only a new entry is made: neither a file nor a link already there is opened.
    fs::create_symlink(dir_ / "elsewhere", dir_ / "link");
    for (const fs::path& taken : {kept, dir_ / "link"})
        EXPECT_EQ(NewFile::create(taken).error(), "File exists (os error 17)") << taken;
    EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));

    const fs::path dropped = dir_ / "partial.run";
    {
        auto file = NewFile::create(dropped);
        ASSERT_TRUE(file && file->append("half"));
        auto moved = std::move(*file);  // the moved-from one removes nothing
        EXPECT_TRUE(fs::exists(dropped));
    }
    EXPECT_FALSE(fs::exists(dropped));
}

TEST_F(Files, NewFilesFailWhenTheDiskIsFull) {
    const fs::path path = dir_ / "update.run";
    {
        auto file = NewFile::create(path);
        ASSERT_TRUE(file);
        ASSERT_TRUE(file->append("first"));
        test::ScopedWriteFault full(test::ScopedWriteFault::Call::pwrite);
        // The calls are taken when the file is made, so this one writes on.
        EXPECT_TRUE(file->append("second"));
    }
    test::ScopedWriteFault full(test::ScopedWriteFault::Call::pwrite);
    {
        auto file = NewFile::create(path);
        ASSERT_TRUE(file);
        EXPECT_EQ(file->append("more bytes").error(), "No space left on device (os error 28)");
    }
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(Files, PrivateFoldersAreOwnerOnly) {
    const mode_t old_mask = ::umask(0);  // even a permissive umask gives 0700
    auto first = create_private_dir(dir_, "zelmor_update");
    auto second = create_private_dir(dir_, "zelmor_update");
    ::umask(old_mask);
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    EXPECT_EQ(first->filename().string().rfind("zelmor_update", 0), 0u);
    EXPECT_EQ(mode_of(*first), 0700u);
    EXPECT_TRUE(fs::is_directory(*second));
}

TEST(TempDir, FollowsTmpdir) {
    const char* saved = std::getenv("TMPDIR");
    const std::string old = saved ? saved : "";
    ::setenv("TMPDIR", "/some/where", 1);
    EXPECT_EQ(temp_dir(), fs::path("/some/where"));
    ::unsetenv("TMPDIR");
    EXPECT_EQ(temp_dir(), fs::path("/tmp"));
    if (saved) ::setenv("TMPDIR", old.c_str(), 1);
}

}  // namespace
}  // namespace zelmor

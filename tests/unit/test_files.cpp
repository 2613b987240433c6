// File helpers: whole-file reads and writes, atomic replacement, temporary files and folders, private folders.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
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
#include <utility>
#include <vector>

#include "common/base/files.h"
#include "common/base/temp_files.h"
#include "support/disk_faults.h"
#include "support/temp_dir.h"

namespace zelmor {
namespace {

namespace fs = std::filesystem;

// Fixture for the file-helper tests. Each test gets its own folder from test::TempDir. dir_ is a
// reference into temp_, so it is only valid because temp_ is declared, and so built, before it.
class Files : public ::testing::Test {
protected:
    // Uses lstat, so for a symbolic link it reports the link's own mode, not its target's. The
    // 07777 mask keeps the permission, setuid, setgid and sticky bits and drops the file-type
    // bits. If lstat fails, the failure is recorded and the zeroed stat gives 0.
    static mode_t mode_of(const fs::path& path) {
        struct stat st {};
        EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    }
    // Counts only the direct children of dir, not their contents. This is how the tests show that
    // no temporary sibling was left behind.
    static std::size_t entries(const fs::path& dir) {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
    }

    // Gives any earlier file at path owner rights and removes it first, so a read-only leftover
    // cannot make write_file fail. The mode is set by chmod afterwards, so it does not depend on
    // the umask. Because these are ASSERTs inside a void helper, a failure returns only from this
    // helper, not from the calling test.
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

// A whole-file write may hold NUL bytes: the 7-byte string survives the round trip because it is
// built with an explicit length. Errors read as the system message followed by "(os error N)".
TEST_F(Files, ReadAndWriteWholeFiles) {
    const fs::path path = dir_ / "a.txt";
    EXPECT_EQ(read_file(path).error(), "No such file or directory (os error 2)");
    ASSERT_TRUE(write_file(path, std::string("one\0two", 7)));
    EXPECT_EQ(*read_file(path), std::string("one\0two", 7));
    ASSERT_TRUE(write_file(path, "x"));  // truncates
    EXPECT_EQ(*read_file(path), "x");
    // write_file does not create missing parent folders.
    EXPECT_EQ(write_file(dir_ / "missing" / "b", "x").error(), "No such file or directory (os error 2)");
}

TEST_F(Files, ReplacementKeepsModeAndOwnerAndLeavesNoTemporaryFile) {
    const fs::path path = dir_ / "store.json";
    // With umask 022, a new file is expected at 0644. The old mask is restored at once so later
    // tests keep theirs.
    const mode_t mask = ::umask(022);
    ASSERT_TRUE(write_file(path, "new"));
    ::umask(mask);
    EXPECT_EQ(*read_file(path), "new");
    EXPECT_EQ(mode_of(path), 0644u);  // a new file: the usual mode less the umask

    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    // Only root can give the file to uid 65534, so the owner part of the check runs only as root.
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
    // A single entry shows the replacement left no staged file beside the target.
    EXPECT_EQ(entries(dir_), 1u);

    EXPECT_EQ(write_file(dir_ / "missing" / "x.json", "x").error(), "No such file or directory (os error 2)");
}

// What a row of the disk and folder tables reports from the process that wrote: the error text
// (empty on success) and then the file's bytes.
std::string outcome(const Status& written, const fs::path& path) {
    // Joins the error text and the file's bytes with '|'. A successful write of "new" gives
    // "|new". A failed write over "old" that keeps the file gives "<error>|old". A file that
    // cannot be read gives "<error>|unreadable: <read error>".
    auto text = read_file(path);
    return (written ? std::string() : written.error()) + "|" + (text ? *text : "unreadable: " + text.error());
}

// Each row injects ENOSPC at one system call through test::ScopedWriteFault, either on the
// staged-file path or, with the folder closed, on the in-place path. Every row must report the
// error and leave the old bytes untouched.
TEST_F(Files, FullDiskLeavesTheOldFileByteForByte) {
    using Call = test::ScopedWriteFault::Call;
    struct Row {
        const char* label;
        Call call;
        // closed_folder leaves the folder read and execute only. Its files can still be opened and
        // written, but no entry can be made or renamed in it.
        bool closed_folder;  // the folder refuses new files: the file is rewritten in place
    };
    const std::vector<Row> rows = {
        {"temporary file: write fails half-way", Call::pwrite, false},
        {"temporary file: flush fails", Call::fsync, false},
        {"in place: no room to reserve", Call::reserve, true},
        {"in place: write fails half-way", Call::pwrite, true},
        {"in place: flush fails", Call::fsync, true},
    };
    // The new text is three times the size of the old one. A half-done write would therefore show
    // up both as wrong bytes and as a wrong length, and a rewrite in place must grow the file.
    const std::string old_text(10000, 'o');
    const std::string new_text(30000, 'n');
    for (const auto& row : rows) {
        // Each row gets its own folder, named by its label, so a folder closed in one row does not
        // affect the next.
        const fs::path folder = dir_ / "rows" / row.label;
        fs::create_directories(folder);
        const fs::path path = folder / "config.toml";
        ASSERT_TRUE(write_file(path, old_text));
        if (row.closed_folder) fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
        auto seen = test::bound_by_permissions([&] {
            test::ScopedWriteFault full(row.call);
            return outcome(write_file(path, new_text), path);
        });
        // The expected result is the ENOSPC text, then every one of the 10000 'o' bytes.
        EXPECT_EQ(seen, "No space left on device (os error 28)|" + old_text) << row.label;
        // Rights are given back before counting entries and before TempDir removes the tree.
        fs::permissions(folder, fs::perms::owner_all);
        EXPECT_EQ(entries(folder), 1u) << row.label;  // no temporary file left
    }
}

// Each row builds an entry at the written path, states the expected outcome() of writing "new"
// there, and adds its own check. Links to regular files are written through and stay links.
// Anything that is not a regular file is refused, and closed folders are written in place or
// refused.
TEST_F(Files, LinksAndClosedFolders) {
    struct Row {
        const char* label;
        std::function<fs::path()> make;  // builds the case, answers the path written to
        std::string expected;            // outcome() of the write
        std::function<void()> check;     // what else must hold afterwards
    };
    // real is rewritten to "old", mode 0644, before every row. Rows that never touch it still find
    // it there.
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
             // A relative link target resolves against the link's own folder. So second.json leads
             // to first.json in dir_, which leads to real.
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
             // Writing through a dangling link must not create its target. The check below proves
             // nowhere.json still does not exist.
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
             // A writer that opened a FIFO normally would wait for a reader, so this row also
             // shows write_file returns instead of hanging.
             EXPECT_EQ(::mkfifo((dir_ / "pipe.json").c_str(), 0600), 0);
             return dir_ / "pipe.json";
         },
         "not a regular file: " + (dir_ / "pipe.json").string() + "|", [] {}},
        {"read-only file in an open folder",
         [&] {
             // The open folder would allow a new file to be renamed over this one. The expected
             // EACCES with "old" kept shows that an unwritable target is not replaced that way.
             write_or_die(dir_ / "ro.json", "old", 0444);
             return dir_ / "ro.json";
         },
         "Permission denied (os error 13)|old", [] {}},
        {"closed folder, writable file: rewritten in place",
         [&] {
             // The old text is longer than "new". The expected "|new" therefore shows the tail was
             // cut off, not left after the new bytes.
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
             // With no file to open and no right to create one, the write fails with EACCES and
             // nothing appears.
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
        // The inode is recorded before the write so the closed-folder rows can later show that the
        // same file was written over.
        const bool existed = ::stat(path.c_str(), &before) == 0;
        // The pipe is read through its name only when nothing writes it, so its row reads nothing.
        auto seen = test::bound_by_permissions([&] {
            auto written = write_file(path, "new");
            // The FIFO row returns only the error and '|', which is why its expected text ends at
            // the separator.
            if (fs::is_fifo(path)) return (written ? std::string() : written.error()) + "|";
            return outcome(written, path);
        });
        EXPECT_EQ(seen, row.expected) << row.label;
        row.check();
        struct stat after {};
        // Only "closed folder, writable file" passes all three tests. An unchanged inode there
        // proves the bytes went into the existing file and that no new file took its name.
        if (existed && seen == "|new" && std::string_view(row.label).starts_with("closed folder")) {
            ASSERT_EQ(::stat(path.c_str(), &after), 0);
            EXPECT_EQ(after.st_ino, before.st_ino) << row.label;  // the same file, written in place
        }
    }
}

// A reader thread reads in a loop while 300 whole-file writes alternate between a 20000-byte and a
// 7000-byte text. A failed read, or any bytes other than one whole text, counts as partial.
TEST_F(Files, AReaderRacingTheWriterSeesOldOrNewNeverAPart) {
    const fs::path path = dir_ / "config.toml";
    const std::string first(20000, 'a');
    const std::string second(7000, 'b');
    ASSERT_TRUE(write_file(path, first));
    // done is atomic so the reader sees the stop. reads and partial are touched only by the reader
    // until join() and are read only after it.
    std::atomic<bool> done{false};
    std::size_t reads = 0, partial = 0;
    std::thread reader([&] {
        while (!done) {
            auto text = read_file(path);
            ++reads;
            if (!text || (*text != first && *text != second)) ++partial;
        }
    });
    // round % 2 picks first on odd rounds, so round 0 writes second and round 299 leaves first on
    // disk.
    for (int round = 0; round < 300; ++round) ASSERT_TRUE(write_file(path, round % 2 ? first : second));
    done = true;
    reader.join();
    // This check makes sure the reader ran at least once; otherwise a zero partial count would
    // prove nothing.
    EXPECT_GT(reads, 0u);
    EXPECT_EQ(partial, 0u) << "of " << reads << " reads";
}

// The folder is made after the guard, with a nested file. Leaving the try by the exception must
// remove the whole tree, not just an empty folder.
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

// Twenty files share one hint. Each must get a distinct name of the form "." + hint + "." + six
// characters + ".zelmor-tmp", mode 0600 and the given body. Destroying the vector must remove
// every one of them.
TEST_F(Files, ExclusiveFilesGetUniquePrivateNames) {
    std::set<fs::path> names;
    {
        std::vector<TempFile> files;
        for (int i = 0; i < 20; ++i) {
            auto file = create_exclusive_file(dir_, "zelmor_config_temp.toml", "body");
            ASSERT_TRUE(file) << file.error();
            const std::string name = file->path().filename().string();
            EXPECT_TRUE(name.starts_with(".zelmor_config_temp.toml.")) << name;
            EXPECT_TRUE(is_temp_name(name)) << name;
            // The XXXXXX in the template only fixes the length: six random characters take its
            // place.
            EXPECT_EQ(name.size(), std::string(".zelmor_config_temp.toml.XXXXXX.zelmor-tmp").size()) << name;
            EXPECT_EQ(mode_of(file->path()), 0600u);
            EXPECT_EQ(*read_file(file->path()), "body");
            names.insert(file->path());
            files.push_back(std::move(*file));
        }
    }
    EXPECT_EQ(names.size(), 20u);
    EXPECT_EQ(entries(dir_), 0u);  // each goes with its owner
    // No folder is created on the way, so a missing folder fails.
    EXPECT_FALSE(create_exclusive_file(dir_ / "missing", "x.toml", ""));
}

// NewFile builds a file under a name it does not yet hold. keep() gives it that name, and without
// keep() the bytes are dropped.
TEST_F(Files, NewFilesAreWrittenPieceByPieceAndGoWhenNotKept) {
    const fs::path kept = dir_ / "update.run";
    {
        auto file = NewFile::create(kept);
        ASSERT_TRUE(file) << file.error();
        for (std::string_view piece : {"#!/bin/sh\n", "", "exit 0\n"}) ASSERT_TRUE(file->append(piece));
        // The size is 10 + 0 + 7 = 17. The empty piece is accepted and adds nothing.
        EXPECT_EQ(file->size(), 17u);
        ASSERT_TRUE(file->keep());
    }
    EXPECT_EQ(*read_file(kept), "#!/bin/sh\nexit 0\n");
    EXPECT_EQ(mode_of(kept), 0600u);

    // Only a new entry is made: neither a file nor a link already there is opened.
    fs::create_symlink(dir_ / "elsewhere", dir_ / "link");
    // Both an existing file and a dangling link count as taken, and each gets EEXIST.
    for (const fs::path& taken : {kept, dir_ / "link"})
        EXPECT_EQ(NewFile::create(taken).error(), "File exists (os error 17)") << taken;
    // The link was not followed, so its target was never created.
    EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));

    const fs::path dropped = dir_ / "partial.run";
    {
        auto file = NewFile::create(dropped);
        ASSERT_TRUE(file && file->append("half"));
        // The move takes ownership of the unkept bytes. Leaving scope removes them once, through
        // the moved-to object.
        auto moved = std::move(*file);  // the moved-from one removes nothing
        EXPECT_FALSE(fs::exists(dropped));  // a partial file never has the name
        // There are three entries: the kept update.run, the link, and the entry under another name
        // that holds "half".
        EXPECT_EQ(entries(dir_), 3u);
    }
    EXPECT_FALSE(fs::exists(dropped));
    // Once the unkept file is destroyed, only update.run and the link remain.
    EXPECT_EQ(entries(dir_), 2u);
}

// A fault installed after create() does not reach that file's appends. A fault installed before
// create() makes an append fail, and the unkept file then leaves nothing behind.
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
    // This fault lasts for the rest of the test, so it covers the second create() and its append.
    test::ScopedWriteFault full(test::ScopedWriteFault::Call::pwrite);
    {
        auto file = NewFile::create(path);
        ASSERT_TRUE(file);
        EXPECT_EQ(file->append("more bytes").error(), "No space left on device (os error 28)");
    }
    // Nothing was kept, so neither the name nor any staged entry is left, not even from the first
    // block.
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(entries(dir_), 0u);
}

TEST_F(Files, PrivateFoldersAreOwnerOnly) {
    // With umask 0, a mode taken from a plain mkdir of 0777 would leave the folder open. 0700
    // shows the mode is set on purpose.
    const mode_t old_mask = ::umask(0);  // even a permissive umask gives 0700
    auto first = create_private_dir(dir_, "zelmor_update");
    auto second = create_private_dir(dir_, "zelmor_update");
    ::umask(old_mask);
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    // rfind(prefix, 0) == 0 is a starts-with test on the folder's name.
    EXPECT_EQ(first->filename().string().rfind("zelmor_update", 0), 0u);
    EXPECT_EQ(mode_of(*first), 0700u);
    EXPECT_TRUE(fs::is_directory(*second));
}

// Whether another open file description could take the lock of `path` now.
bool lock_free(const fs::path& path) {
    // flock locks belong to open file descriptions. This fresh open therefore conflicts with a
    // lock held elsewhere, even in this same process. O_NOFOLLOW makes a link count as not free,
    // O_NONBLOCK keeps a FIFO from blocking, and closing the descriptor releases any lock taken
    // here.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

// The rule is a leading dot, a hint (which may be empty), a dot, exactly six letters or digits,
// and ".zelmor-tmp" at the very end. ".Ab12Cd.zelmor-tmp" fails because an empty hint still needs
// its own dot, giving "..".
TEST(TempNames, OneRuleForEveryTemporaryFileAndFolder) {
    const std::vector<std::pair<std::string, bool>> rows = {
        {".config.toml.Ab12Cd.zelmor-tmp", true},
        {".zelmor_rules_sync.000000.zelmor-tmp", true},
        {"..abcdef.zelmor-tmp", true},                 // an empty hint
        {"config.toml.Ab12Cd.zelmor-tmp", false},      // no leading dot
        {".config.toml.Ab12C.zelmor-tmp", false},      // five random letters
        {".config.toml.Ab-2Cd.zelmor-tmp", false},     // not a letter or digit
        {".config.tomlxAb12Cd.zelmor-tmp", false},     // no dot before them
        {".config.toml.Ab12Cd.zelmor-tmp~", false},
        {".dlp_events.jsonl.Ab12Cd.tmp", false},       // the old staged name: not ours to judge
        {".Ab12Cd.zelmor-tmp", false},
    };
    for (const auto& [name, expected] : rows) EXPECT_EQ(is_temp_name(name), expected) << name;
}

TEST_F(Files, TemporaryFilesAndFoldersAreLockedWhileTheirMakerLives) {
    // TempFile::create names its file by the temp rule and holds that file's lock for as long as
    // the object lives.
    auto made = TempFile::create(dir_, "store.json");
    ASSERT_TRUE(made);
    TempFile file = std::move(*made);
    EXPECT_TRUE(is_temp_name(file.path().filename().string())) << file.path();
    EXPECT_FALSE(lock_free(file.path()));
    // Once renamed it is no longer temporary: its new name's writers get the lock at once.
    ASSERT_EQ(file.move_onto(system_write_ops(), file.folder(), "store.json", 0), 0);
    EXPECT_TRUE(lock_free(dir_ / "store.json"));
    EXPECT_EQ(entries(dir_), 1u);

    // A temporary folder is made 0700 and locked like a file. remove_temp_folder then removes it
    // together with the files made inside it.
    auto folder = create_temp_folder(dir_, "zelmor_rules_sync");
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_TRUE(is_temp_name(folder->filename().string())) << *folder;
    EXPECT_EQ(mode_of(*folder), 0700u);
    EXPECT_FALSE(lock_free(*folder));
    write_or_die(*folder / "sigma/rule.yml", "x", 0644);
    remove_temp_folder(*folder);
    EXPECT_FALSE(fs::exists(*folder));
}

// remove_dead_temp_files removes only temp-named entries that no live maker holds, in each listed
// folder. A missing folder in the list is passed over. Links inside a dead folder are removed
// without touching what they point at.
TEST_F(Files, DeadMakersLeftoversGoAndNothingElse) {
    const fs::path outside = dir_ / "outside";
    write_or_die(outside / "kept.txt", "kept", 0644);
    const fs::path here = dir_ / "here";
    fs::create_directories(here);
    // What killed makers left: a file and a folder with files, links and folders in it.
    const std::vector<std::string> dead = {".config.toml.Ab12Cd.zelmor-tmp", ".zelmor_rules_sync.Qw34Er.zelmor-tmp"};
    // Files made by write_or_die hold no lock, just like what a killed maker leaves.
    write_or_die(here / dead[0], "half a config", 0600);
    write_or_die(here / dead[1] / "sigma/rule.yml", "x", 0644);
    fs::create_symlink(outside, here / dead[1] / "sigma/link");
    fs::create_symlink(outside / "kept.txt", here / dead[1] / "file_link");
    // What must stay: a live maker's file and folder, a link and other names.
    auto live_file = create_exclusive_file(here, "dlp_events.jsonl", "being written");
    ASSERT_TRUE(live_file);
    auto live_folder = create_temp_folder(here, "zelmor-tray");
    ASSERT_TRUE(live_folder);
    // None of these names matches the rule: wrong suffix, no leading dot, only five random
    // characters, or the ".tmp" staged name.
    const std::vector<std::string> others = {"config.toml", ".config.toml.tmp", "x.zelmor-tmp",
                                             ".a.ABCDE.zelmor-tmp", ".dlp_events.jsonl.Ab12Cd.tmp"};
    for (const std::string& name : others) write_or_die(here / name, "agent's", 0644);
    // A link that carries a temp name is still kept.
    fs::create_symlink(outside, here / ".link.Zx98Cv.zelmor-tmp");

    remove_dead_temp_files({here, dir_ / "missing"});

    // symlink_status is used so that a leftover link, even a dangling one, would still count as
    // existing.
    for (const std::string& name : dead) EXPECT_FALSE(fs::exists(fs::symlink_status(here / name))) << name;
    EXPECT_EQ(*read_file(live_file->path()), "being written");
    EXPECT_TRUE(fs::is_directory(*live_folder));
    for (const std::string& name : others) EXPECT_EQ(*read_file(here / name), "agent's") << name;
    EXPECT_TRUE(fs::is_symlink(here / ".link.Zx98Cv.zelmor-tmp"));
    EXPECT_EQ(*read_file(outside / "kept.txt"), "kept");
    // outside still holds only kept.txt, so nothing was removed or added through the links.
    EXPECT_EQ(entries(outside), 1u);

    // Once their makers are gone, so are they.
    const fs::path live_path = live_file->path();
    *live_file = TempFile();
    EXPECT_FALSE(fs::exists(live_path));
    remove_temp_folder(*live_folder);
    EXPECT_FALSE(fs::exists(*live_folder));
}

// In a world-writable sticky folder, even root's clean-up removes only the leftovers owned by its
// own effective user. Another user's file with a matching name stays.
TEST_F(Files, InSharedStickyFoldersOnlyTheUsersOwnLeftoversGo) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to leave another user's file";
    const fs::path shared = dir_ / "shared";
    fs::create_directories(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    write_or_die(shared / ".mine.Ab12Cd.zelmor-tmp", "mine", 0600);
    write_or_die(shared / ".theirs.Ab12Cd.zelmor-tmp", "theirs", 0600);
    ASSERT_EQ(::chown((shared / ".theirs.Ab12Cd.zelmor-tmp").c_str(), 65534, 65534), 0);
    remove_dead_temp_files({shared});
    EXPECT_FALSE(fs::exists(shared / ".mine.Ab12Cd.zelmor-tmp"));
    EXPECT_TRUE(fs::exists(shared / ".theirs.Ab12Cd.zelmor-tmp"));
}

// However many leftovers a folder holds, one clean-up looks at a bounded number of them; the next
// ones take the rest.
TEST_F(Files, OneCleanUpLooksAtABoundedNumberOfEntries) {
    // One pass removes 256 of the 600 leftovers and leaves 344. The second pass leaves 88, and the
    // third leaves none.
    const fs::path here = dir_ / "many";
    fs::create_directories(here);
    constexpr int kLeftovers = 600;
    for (int i = 0; i < kLeftovers; ++i) {
        const fs::path name = here / ("." + std::to_string(i) + ".Ab12Cd.zelmor-tmp");
        // If open fails, close(-1) returns -1, so the assertion also covers the file's creation.
        ASSERT_EQ(::close(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)), 0);
    }
    remove_dead_temp_files({here});
    EXPECT_EQ(entries(here), static_cast<std::size_t>(kLeftovers - 256));
    remove_dead_temp_files({here});
    remove_dead_temp_files({here});
    EXPECT_EQ(entries(here), 0u);
}

// The console's own folder in the temporary folder: made private when missing, and refused when
// anything else holds its name, as another user may make it first.
TEST_F(Files, TheConsolesTemporaryFolderIsOnlyEverAPrivateFolderOfItsUser) {
    // TMPDIR is pointed into dir_ and restored at the end. The expected folder is "zelmor-"
    // followed by the effective uid.
    const char* saved = std::getenv("TMPDIR");
    const std::string old = saved ? saved : "";
    const fs::path tmp = dir_ / "tmp";
    fs::create_directories(tmp);
    ::setenv("TMPDIR", tmp.c_str(), 1);
    const fs::path own = tmp / ("zelmor-" + std::to_string(::geteuid()));
    struct Row {
        const char* label;
        std::function<void()> plant;  // none: nothing there yet
        bool refused;
    };
    const std::vector<Row> rows = {
        {"nothing there yet", [] {}, false},
        {"made by an earlier console", [&] { ASSERT_EQ(::mkdir(own.c_str(), 0700), 0); }, false},
        {"a link to a private folder", [&] {
             fs::create_directories(dir_ / "elsewhere");
             fs::permissions(dir_ / "elsewhere", fs::perms::owner_all);
             fs::create_symlink(dir_ / "elsewhere", own);
         }, true},
        {"a file", [&] { write_or_die(own, "", 0600); }, true},
        {"a folder others may enter", [&] { ASSERT_EQ(::mkdir(own.c_str(), 0755), 0); ::chmod(own.c_str(), 0755); }, true},
        {"another user's folder", [&] {
             ASSERT_EQ(::mkdir(own.c_str(), 0700), 0);
             ASSERT_EQ(::chown(own.c_str(), 65534, 65534), 0);
         }, true},
    };
    for (const Row& row : rows) {
        // Giving the folder to another user needs root, so this row is skipped otherwise.
        if (std::string_view(row.label) == "another user's folder" && ::geteuid() != 0) continue;  // needs chown
        std::error_code ignored;
        // remove_all removes a link itself, not what it points at, so each row starts from an
        // empty name.
        fs::remove_all(own, ignored);
        row.plant();
        auto folder = console_temp_dir();
        if (row.refused) {
            ASSERT_FALSE(folder) << row.label;
            EXPECT_EQ(folder.error(),
                      "the console's temporary folder " + own.string() + " is not a private folder of this user: refused")
                << row.label;
        } else {
            ASSERT_TRUE(folder) << row.label << ": " << folder.error();
            EXPECT_EQ(*folder, own) << row.label;
            EXPECT_EQ(mode_of(own), 0700u) << row.label;
        }
    }
    // Even though the linked folder was private, nothing was created through the link.
    EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
    if (saved) {
        ::setenv("TMPDIR", old.c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
}

// One owner-kept policy for every new file that replaces another: the whole-file write and the
// staged file of a rewrite alike, in a plain folder and in one whose setgid hands out its group.
TEST_F(Files, ReplacementsKeepOwnerGroupAndModeWhateverTheFolderHandsOut) {
    // Both replacement paths, write_file and a TempFile staged with take_access_of, must leave the
    // target with its old uid, gid and mode. This must hold even where a setgid folder would give
    // new files the group 65533.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to other users";
    struct Row {
        const char* label;
        uid_t uid;
        gid_t gid;
        mode_t mode;
        bool setgid_folder;  // the folder's group (65533) goes to new files
    };
    const std::vector<Row> rows = {
        {"another user and group", 65534, 65534, 0640, false},
        {"group shared, group-writable", 65534, 65533, 0664, false},
        {"setgid folder, the file in the folder's group", 65534, 65533, 0664, true},
        {"setgid folder, the file in another group", 65534, 65534, 0660, true},
        {"setuid and setgid bits, which a change of owner clears", 65534, 65534, 06755, false},
        {"setgid bit in a setgid folder", 0, 65534, 02775, true},
    };
    for (const Row& row : rows) {
        const fs::path folder = dir_ / "folder";
        fs::remove_all(folder);
        fs::create_directories(folder);
        ASSERT_EQ(::chown(folder.c_str(), 0, 65533), 0);
        // 02775 sets the folder's setgid bit, so files made in it start in group 65533 whatever
        // the writer's own group.
        ASSERT_EQ(::chmod(folder.c_str(), row.setgid_folder ? 02775 : 0775), 0);
        const fs::path path = folder / "dlp_events.jsonl";
        write_or_die(path, "old\n", 0600);
        ASSERT_EQ(::chown(path.c_str(), row.uid, row.gid), 0);
        // chmod comes after chown here so the setuid and setgid bits survive this setup. The
        // expected 06755 means they must also be present after the writer gives its new file the
        // owner.
        ASSERT_EQ(::chmod(path.c_str(), row.mode), 0);
        struct stat old {};
        ASSERT_EQ(::stat(path.c_str(), &old), 0);

        const auto check = [&](const char* writer) {
            struct stat now {};
            ASSERT_EQ(::stat(path.c_str(), &now), 0);
            EXPECT_EQ(now.st_uid, row.uid) << row.label << ", " << writer;
            EXPECT_EQ(now.st_gid, row.gid) << row.label << ", " << writer;
            EXPECT_EQ(now.st_mode & 07777, row.mode) << row.label << ", " << writer;
        };
        ASSERT_TRUE(write_file(path, "new\n")) << row.label;
        check("write_file");
        auto staged = TempFile::create(folder, "dlp_events.jsonl");
        ASSERT_TRUE(staged);
        // take_access_of copies the owner, group and mode from the old stat onto the staged file.
        // A return of 0 means it succeeded.
        EXPECT_EQ(staged->take_access_of(&old), 0) << row.label;
        ASSERT_EQ(staged->move_onto(system_write_ops(), staged->folder(), "dlp_events.jsonl", 0), 0);
        check("staged file");
        // One entry shows the staged file was renamed onto the target and none was left behind.
        EXPECT_EQ(entries(folder), 1u) << row.label;
    }
}

// Where no new file may be made beside it, the file is written over; a text shorter than the old
// one is padded with line feeds that are on disk before the cut.
TEST_F(Files, InPlaceWritesPadAShorterTextBeforeTheCut) {
    // at_cut is static because the truncate hooks must be capture-less lambdas to convert to int
    // (*)(int, off_t).
    static std::string at_cut;
    at_cut.clear();
    const std::string old_text = "# a long comment line that the new text does not reach\n[agent]\nx = 1\n";
    const std::string new_text = "[agent]\nx = 2";
    write_or_die(dir_ / "closed/config.toml", old_text, 0644);
    fs::permissions(dir_ / "closed", fs::perms::owner_read | fs::perms::owner_exec);
    const fs::path path = dir_ / "closed/config.toml";
    // Swaps only the truncate call in the process-wide write ops. set_write_ops returns the
    // previous ops, which are put back afterwards.
    const auto written_with = [&](int (*truncate)(int, off_t)) {
        WriteOps ops = system_write_ops();
        ops.truncate = truncate;
        const WriteOps saved = set_write_ops(ops);
        std::string seen = test::bound_by_permissions([&] {
            Status done = write_file(path, new_text);
            return at_cut + "|" + (done ? std::string("ok") : done.error());
        });
        set_write_ops(saved);
        return seen;
    };
    // A cut that fails: the file is read at that moment, and the old text comes back.
    const std::string failed = written_with([](int fd, off_t) {
        // Reads through the descriptor being truncated, so it captures the bytes on disk at the
        // moment of the cut.
        at_cut = *read_file("/proc/self/fd/" + std::to_string(fd));
        errno = EIO;
        return -1;
    });
    // new_text is 13 bytes. The expected text is those 13 bytes padded with line feeds to the old
    // length, then the EIO message. The file is never shorter than the old text before its tail is
    // cut.
    EXPECT_EQ(failed, new_text + std::string(old_text.size() - new_text.size(), '\n') + "|Input/output error (os error 5)");
    EXPECT_EQ(*read_file(path), old_text);
    // The real ftruncate records nothing, and the expected empty prefix shows that at_cut as set
    // in the first call is not seen here.
    EXPECT_EQ(written_with(::ftruncate), "|ok");
    EXPECT_EQ(*read_file(path), new_text);
}

// temp_dir returns TMPDIR when it is set and "/tmp" when it is not. The saved value is put back
// only if there was one.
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

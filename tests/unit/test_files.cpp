// File helpers: whole-file reads and writes, atomic replacement, exclusive files, private folders.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "common/files.h"

namespace zelmor {
namespace {

namespace fs = std::filesystem;

class Files : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "zelmor_files_XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    static mode_t mode_of(const fs::path& path) {
        struct stat st {};
        EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    }
    static std::size_t entries(const fs::path& dir) {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
    }

    fs::path dir_;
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

TEST_F(Files, AtomicReplaceKeepsTheModeAndLeavesNoTemporaryFile) {
    const fs::path path = dir_ / "store.json";
    ASSERT_TRUE(write_file_atomic(path, "new"));
    EXPECT_EQ(*read_file(path), "new");
    EXPECT_EQ(mode_of(path), 0644u);  // a new file

    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    ASSERT_TRUE(write_file_atomic(path, "second"));
    EXPECT_EQ(*read_file(path), "second");
    EXPECT_EQ(mode_of(path), 0640u);  // the target's mode survives
    EXPECT_EQ(entries(dir_), 1u);

    EXPECT_FALSE(write_file_atomic(dir_ / "missing" / "x.json", "x"));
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

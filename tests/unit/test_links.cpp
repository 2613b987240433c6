// Symbolic links are followed, for reading and for writing, only when they belong to this user or
// to the owner of their folder, and only to regular files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/base/agent_file.h"
#include "common/base/files.h"
#include "common/base/links.h"
#include "support/agent_folder.h"

namespace zelmor {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kMe = 0;  // the tests run as root, so this user is root
constexpr uid_t kOther = 1234;
constexpr uid_t kStranger = 4321;

struct stat owned(uid_t uid) {
    struct stat st {};
    st.st_uid = uid;
    return st;
}

TEST(Links, TheRule) {
    // The rows count on this user being root, so that kMe is both the running user and root.
    if (::geteuid() != kMe) GTEST_SKIP() << "the rows take this user to be root";
    struct Row {
        const char* name;
        uid_t link, folder;
        bool followed;
    };
    // Each row checks only the two owners: a link is followed when its owner is this user or the
    // owner of its folder. The last two rows show that a foreign owner is not let through in this
    // user's folder, nor in a folder that belongs to somebody else.
    const std::vector<Row> rows = {
        {"this user's link in this user's folder", kMe, kMe, true},
        {"this user's link in another's folder", kMe, kOther, true},
        {"the folder owner's link", kOther, kOther, true},
        {"another's link in this user's folder", kOther, kMe, false},
        {"a stranger's link in another's folder", kStranger, kOther, false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(may_follow_link(owned(row.link), owned(row.folder)), row.followed) << row.name;
}

// A folder of `owner` with `mode` (a sticky shared one, say) holding a link of `link_owner`.
fs::path make_link(const test::AgentFolder& agent, const std::string& name, uid_t folder_owner, mode_t mode,
                   uid_t link_owner, const fs::path& target) {
    // lchown sets the owner of the link itself. A chown of the link path would follow it and
    // change the target instead.
    const fs::path folder = agent.make_dir(name);
    const fs::path link = folder / "link";
    fs::create_symlink(target, link);
    if (::lchown(link.c_str(), link_owner, link_owner) != 0 ||
        ::chown(folder.c_str(), folder_owner, folder_owner) != 0 || ::chmod(folder.c_str(), mode) != 0)
        throw std::runtime_error("cannot give the link its owners");
    return link;
}

TEST(Links, ReadsAndWritesFollowOnlyTrustedLinks) {
    if (::geteuid() != kMe) GTEST_SKIP() << "needs root to give links other owners";
    struct Row {
        const char* name;
        uid_t folder_owner;
        mode_t folder_mode;
        uid_t link_owner;
        bool chained;  // the link leads to a trusted link of this user, which leads to the file
        bool followed;
    };
    // Each row gets a fresh agent folder whose private target holds "old\n", and then both reads
    // and writes through the link. A followed link must read "old\n" and replace it with "new\n".
    // A refused link must leave the target unchanged.
    const std::vector<Row> rows = {
        {"this user's link", kMe, 0755, kMe, false, true},
        {"the folder owner's link", kOther, 0755, kOther, false, true},
        {"this user's link in another's folder", kOther, 0755, kMe, false, true},
        {"another's link in this user's folder", kMe, 0777, kOther, false, false},
        {"a stranger's link in a shared sticky folder", kMe, 01777, kStranger, false, false},
        {"a stranger's link in another's folder", kOther, 0755, kStranger, false, false},
        {"a trusted link leading to an untrusted one", kMe, 0777, kOther, true, false},
    };
    for (const auto& row : rows) {
        test::AgentFolder agent;
        const fs::path target = agent.write("private/target", "old\n");
        fs::path link = make_link(agent, "links", row.folder_owner, row.folder_mode, row.link_owner, target);
        // A chained row puts the other user's link, which sits in a 0777 folder of this user,
        // behind a trusted link of this user. The refusal of that inner link must still refuse the
        // whole path.
        if (row.chained) link = make_link(agent, "front", kMe, 0755, kMe, link);

        auto read = read_agent_file(link);
        auto written = write_file(link, "new\n");
        EXPECT_TRUE(fs::is_symlink(link)) << row.name << ": a link stays a link";
        if (row.followed) {
            EXPECT_EQ(read.value_or(read.error()), "old\n") << row.name;
            ASSERT_TRUE(written) << row.name << ": " << written.error();
            EXPECT_EQ(agent.read("private/target"), "new\n") << row.name;
        } else {
            EXPECT_FALSE(read) << row.name << ": read through the link";
            EXPECT_FALSE(written) << row.name << ": written through the link";
            EXPECT_EQ(agent.read("private/target"), "old\n") << row.name << ": the target is left as it was";
            // error() is only read when both the read and the write failed, so any row that
            // wrongly succeeded stops here after its failures are recorded.
            if (read || written) continue;
            // For the "another's link" row this expects "(uid 1234)". The write must report
            // exactly the same text as the read.
            const std::string refusal = " not followed: its owner (uid " + std::to_string(row.link_owner) +
                                        ") is neither this user nor the owner of its folder";
            EXPECT_NE(read.error().find(refusal), std::string::npos) << row.name << ": " << read.error();
            EXPECT_EQ(written.error(), read.error()) << row.name;
        }
    }
}

// No owners change in this test, so it runs without root. Each target is something a write must
// never touch: a device, a folder, a path that does not exist, and a link that points at itself.
TEST(Links, WritesRefuseLinksToAnythingButARegularFile) {
    struct Row {
        const char* name;
        fs::path target;
        const char* error;
    };
    test::AgentFolder agent;
    const std::vector<Row> rows = {
        {"a device", "/dev/null", "symbolic link to no regular file: "},
        {"a folder", agent.make_dir("folder"), "symbolic link to no regular file: "},
        {"nothing", agent / "nothing", "symbolic link to no regular file: "},
        {"a link loop", agent / "loop", "Too many levels of symbolic links (os error 40)"},
    };
    // The loop link points at itself and is made once, before the rows. Its row then adds a second
    // link, "to a link loop", that leads into it.
    fs::create_symlink(agent / "loop", agent / "loop");
    for (const auto& row : rows) {
        const fs::path link = agent / (std::string("to ") + row.name);
        fs::create_symlink(row.target, link);
        auto written = write_file(link, "new\n");
        ASSERT_FALSE(written) << row.name;
        EXPECT_TRUE(written.error().starts_with(row.error)) << row.name << ": " << written.error();
    }
    // The refused writes made nothing: the folder is still empty and the missing target was not
    // created.
    EXPECT_TRUE(fs::is_empty(agent / "folder"));
    EXPECT_FALSE(fs::exists(agent / "nothing"));
}

// Relative targets are read from the link's own folder, through further links and "..".
TEST(Links, RelativeTargetsAndChains) {
    test::AgentFolder agent;
    agent.write("a/b/file", "text");
    fs::create_symlink("b/file", agent / "a/first");
    fs::create_symlink("../a/first", agent.make_dir("c") / "second");
    // The chain is c/second -> ../a/first -> b/file. Each target is read from the folder of the
    // link that holds it, so two links are counted.
    auto end = open_link_end(agent / "c/second");
    ASSERT_TRUE(end) << end.error().text;
    EXPECT_EQ(end->links, 2);
    EXPECT_TRUE(S_ISREG(end->info.st_mode));
    EXPECT_EQ(fs::canonical(end->path), fs::canonical(agent / "a/b/file"));
    EXPECT_EQ(read_agent_file(agent / "c/second").value_or("?"), "text");

    // The write goes through both links into a/b/file, and the intermediate link stays a link
    // rather than being replaced.
    ASSERT_TRUE(write_file(agent / "c/second", "new"));
    EXPECT_EQ(agent.read("a/b/file"), "new");
    EXPECT_TRUE(fs::is_symlink(agent / "a/first"));
}

// A folder walked to for a write that another user may have prepared: their links on the way are
// refused (even in their own folder), root's and this user's are followed as the kernel follows them.
TEST(Links, FolderWalkFollowsOnlyRootsAndThisUsersLinks) {
    if (::geteuid() != kMe) GTEST_SKIP() << "needs root to give links other owners";
    test::AgentFolder agent;
    agent.make_dir("real/deep");
    agent.write("real/file", "");
    const fs::path users = agent.make_dir("users");
    ::chown(users.c_str(), kOther, kOther);
    const auto link = [&](const fs::path& target, const fs::path& at, uid_t owner) {
        fs::create_symlink(target, agent / at);
        ::lchown((agent / at).c_str(), owner, owner);
    };
    link("real", "mine", kMe);
    link("mine/deep", "chained", kMe);
    link(agent / "real", "users/theirs", kOther);
    link(agent / "real", "users/rootmade", kMe);
    link("loop", "loop", kMe);
    struct Row {
        const char* name;
        fs::path walked;  // below the agent folder
        bool create;
        const char* opens;  // below the agent folder; nullptr when refused
        std::string error;  // the start of the error when refused
    };
    // Errors carry full paths, so the expected texts start with the agent folder's path followed
    // by a slash.
    const std::string base = agent.path().string() + "/";
    const std::vector<Row> rows = {
        {"a plain folder", "real/deep", false, "real/deep", ""},
        {"this user's link with a relative target", "mine/deep", false, "real/deep", ""},
        {"a chain of this user's links", "chained", false, "real/deep", ""},
        {"\"..\" after a link goes up from where it led", "mine/deep/..", false, "real", ""},
        {"root's link in another user's folder", "users/rootmade/deep", false, "real/deep", ""},
        {"the folder owner's own link", "users/theirs/deep", false, nullptr,
         "symbolic link " + base + "users/theirs not followed: its owner (uid 1234) is neither root nor this user"},
        {"a missing folder, not made", "real/new", false, nullptr, base + "real/new: No such file or directory"},
        {"missing folders, made", "mine/new/newer", true, "real/new/newer", ""},
        {"nothing made beyond a refused link", "users/theirs/made", true, nullptr, "symbolic link "},
        {"a file on the way", "real/file/x", true, nullptr, base + "real/file: Not a directory"},
        {"a loop of links", "loop", false, nullptr, base + "loop: Too many levels of symbolic links"},
    };
    for (const auto& row : rows) {
        // create is true only for rows that expect missing folders to be made. A walk that is
        // refused or fails must make none of them.
        auto folder = open_folder_walked(agent / row.walked, row.create);
        if (!row.opens) {
            ASSERT_FALSE(folder) << row.name;
            EXPECT_TRUE(folder.error().starts_with(row.error)) << row.name << ": " << folder.error();
            continue;
        }
        ASSERT_TRUE(folder) << row.name << ": " << folder.error();
        // The walk returns a folder descriptor rather than a path, so it is compared by device and
        // inode with a stat of the folder it should have opened.
        struct stat got {}, want {};
        ASSERT_EQ(::fstat(folder->get(), &got), 0);
        ASSERT_EQ(::stat((agent / row.opens).c_str(), &want), 0) << row.name;
        EXPECT_TRUE(got.st_dev == want.st_dev && got.st_ino == want.st_ino) << row.name;
    }
    // users/theirs leads to real, so a folder made past the refused link would show up as
    // real/made.
    EXPECT_FALSE(fs::exists(agent / "real/made"));
}

}  // namespace
}  // namespace zelmor

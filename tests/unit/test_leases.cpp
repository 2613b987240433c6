// What a moment's read lease tells about a file's writers, and that a writer opening the file
// meanwhile only waits for its release and sends no signal that could end the process.
#include "common/base/leases.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/disk_faults.h"
#include "support/temp_dir.h"

namespace zelmor {
namespace {

namespace fs = std::filesystem;

TEST(ReadLease, TellsWhetherAnybodyHasTheFileOpenForWriting) {
    struct Row {
        const char* name;
        int other_open;  // another descriptor of the file, opened so; -1 for none
        OpenWriters expected;
    };
    const std::vector<Row> rows = {
        {"nobody else has it open", -1, OpenWriters::none},
        {"a reader has it open", O_RDONLY, OpenWriters::none},
        {"a writer has it open", O_WRONLY | O_APPEND, OpenWriters::some},
        {"a reader and writer has it open", O_RDWR, OpenWriters::some},
    };
    for (const auto& row : rows) {
        test::TempDir dir;
        const fs::path file = dir / "events.jsonl";
        std::ofstream(file) << "a\n";
        const int other = row.other_open < 0 ? -1 : ::open(file.c_str(), row.other_open | O_CLOEXEC);
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        {
            const ReadLease lease(fd);
            EXPECT_EQ(lease.writers(), row.expected) << row.name;
        }
        EXPECT_EQ(::fcntl(fd, F_GETLEASE), F_UNLCK) << row.name << ": the lease was kept";
        ::close(fd);
        if (other >= 0) ::close(other);
    }
}

// Another user's file, without CAP_LEASE: the kernel grants no lease, so it tells nothing.
TEST(ReadLease, WithoutTheRightToALeaseItTellsNothing) {
    test::TempDir dir;
    const fs::path file = dir / "events.jsonl";
    std::ofstream(file) << "a\n";
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    const std::string seen = test::in_child_without({CAP_LEASE}, [&] {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        const ReadLease lease(fd);
        return std::string(lease.writers() == OpenWriters::unknown ? "unknown" : "told");
    });
    EXPECT_EQ(seen, "unknown");
}

// A process opens the file for writing while the lease is held: its open waits, the lease tells
// of a writer from then on, this process receives no signal that ends it (SIGIO would), and the
// open completes once the lease goes.
TEST(ReadLease, AWriterOpeningMeanwhileWaitsOnlyForTheRelease) {
    test::TempDir dir;
    const fs::path file = dir / "events.jsonl";
    std::ofstream(file) << "a\n";
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    pid_t writer = -1;
    {
        const ReadLease lease(fd);
        ASSERT_EQ(lease.writers(), OpenWriters::none);
        writer = ::fork();
        ASSERT_GE(writer, 0);
        if (writer == 0) {
            const int opened = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            ::_exit(opened >= 0 && ::write(opened, "b\n", 2) == 2 ? 0 : 1);
        }
        // The lease is being broken once the writer waits in open().
        while (::fcntl(fd, F_GETLEASE) != F_UNLCK) std::this_thread::yield();
        // The writer writes as soon as the lease goes: the file is no longer as its writers leave it.
        EXPECT_EQ(lease.writers(), OpenWriters::some);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ::close(fd);
    std::ifstream in(file);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "a\nb\n");
}

// A write lease is granted only while no other descriptor of the file is open, and says when a
// process waits to open the file; that process's open completes once the lease goes.
TEST(WriteLease, IsHadAloneAndLetGoWhenSomebodyWaits) {
    test::TempDir dir;
    const fs::path file = dir / "events.jsonl";
    std::ofstream(file) << "a\n";
    const int fd = ::open(file.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    {
        const int reader = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        const WriteLease lease(fd);
        EXPECT_FALSE(lease.held()) << "granted while a reader had the file open";
        ::close(reader);
    }
    pid_t opener = -1;
    {
        const WriteLease lease(fd);
        ASSERT_TRUE(lease.held());
        EXPECT_FALSE(lease.wanted());
        opener = ::fork();
        ASSERT_GE(opener, 0);
        if (opener == 0) ::_exit(::open(file.c_str(), O_RDONLY | O_CLOEXEC) >= 0 ? 0 : 1);
        while (!lease.wanted()) std::this_thread::yield();
    }
    int status = 0;
    ASSERT_EQ(::waitpid(opener, &status, 0), opener);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ::close(fd);
}

}  // namespace
}  // namespace zelmor

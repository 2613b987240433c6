// Agent files: regular files (and links to them) are read, anything else is refused without
// waiting, and whole-file reads stop at their bound.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/base/agent_file.h"
#include "common/status.h"
#include "common/zero_trust.h"
#include "support/temp_dir.h"
#include "ui/commands/config_files.h"
#include "ui/commands/dashboard.h"
#include "ui/commands/tail.h"

namespace zelmor {
namespace {

namespace fs = std::filesystem;

void write_text(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// A Unix socket's file at `path`.
void make_socket(const fs::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("socket");
    ::close(fd);
}

// The error text, or "" on success.
template <class T>
std::string error_of(const Result<T>& result) {
    return result ? std::string() : result.error();
}

struct Kind {
    const char* name;
    std::function<void(const fs::path&)> make;
    bool readable;
    int errnum;  // expected when refused
    const char* text;
};

std::vector<Kind> kinds(const fs::path& folder) {
    return {
        {"regular file", [](const fs::path& p) { write_text(p, "{\"a\":1}\n"); }, true, 0, ""},
        {"link to a regular file",
         [folder](const fs::path& p) {
             write_text(folder / "target", "{\"a\":1}\n");
             fs::create_symlink(folder / "target", p);
         },
         true, 0, ""},
        {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, false, 0, "not a regular file"},
        {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, false, 0,
         "not a regular file"},
        {"folder", [](const fs::path& p) { fs::create_directory(p); }, false, EISDIR, "Is a directory (os error 21)"},
        {"socket", [](const fs::path& p) { make_socket(p); }, false, 0, "not a regular file"},
        {"missing", [](const fs::path&) {}, false, ENOENT, "No such file or directory (os error 2)"},
    };
}

TEST(AgentFile, OnlyRegularFilesOpen) {
    test::TempDir folder;
    int index = 0;
    for (const auto& kind : kinds(folder.path())) {
        const fs::path path = folder / ("file" + std::to_string(index++));
        kind.make(path);
        auto opened = open_agent_file(path);
        auto whole = read_agent_file(path);
        if (kind.readable) {
            ASSERT_TRUE(opened) << kind.name << ": " << opened.error().text;
            EXPECT_TRUE(S_ISREG(opened->info().st_mode)) << kind.name;
            EXPECT_EQ(::fcntl(opened->fd(), F_GETFL) & O_NONBLOCK, 0) << kind.name << ": reads block as usual";
            EXPECT_EQ(whole.value_or("?"), "{\"a\":1}\n") << kind.name;
        } else {
            ASSERT_FALSE(opened) << kind.name;
            EXPECT_EQ(opened.error().errnum, kind.errnum) << kind.name;
            EXPECT_EQ(opened.error().text, kind.text) << kind.name;
            EXPECT_EQ(error_of(whole), kind.text) << kind.name;
        }
    }
}

TEST(AgentFile, WholeReadsStopAtTheirBound) {
    test::TempDir folder;
    struct Row {
        const char* name;
        std::size_t size;
        std::size_t limit;
        bool read;
    };
    const std::vector<Row> rows = {
        {"exactly the bound", 100'000, 100'000, true},
        {"one byte over the bound", 100'001, 100'000, false},
        {"empty file", 0, 10, true},
    };
    for (const auto& row : rows) {
        const fs::path path = folder / "f";
        write_text(path, std::string(row.size, 'x'));
        auto text = read_agent_file(path, row.limit);
        if (row.read) {
            EXPECT_EQ(text.value_or("?").size(), row.size) << row.name;
        } else {
            EXPECT_EQ(error_of(text), "file larger than 100000 bytes") << row.name;
        }
    }
    // Files whose size says 0 (as in /proc) are read to their end, still within the bound.
    auto status = read_agent_file("/proc/self/status");
    ASSERT_TRUE(status) << status.error();
    EXPECT_NE(status->find("Name:"), std::string::npos);
    EXPECT_EQ(error_of(read_agent_file("/proc/self/status", 16)), "file larger than 16 bytes");
}

// Every reader of agent files answers as for an unreadable file, at once, for what is no regular file.
TEST(AgentFile, EveryReaderTreatsSpecialFilesAsUnreadable) {
    test::TempDir folder;
    int index = 0;
    for (const auto& kind : kinds(folder.path())) {
        if (kind.readable) continue;
        const fs::path path = folder / ("special" + std::to_string(index++));
        kind.make(path);
        EXPECT_TRUE(ui::read_last_lines(path, 10).empty()) << kind.name;
        EXPECT_EQ(ui::count_lines(path), 0u) << kind.name;
        EXPECT_TRUE(read_tail_lines(path).empty()) << kind.name;
        EXPECT_EQ(error_of(ui::read_text_file(path)), kind.text) << kind.name;
        EXPECT_EQ(SenderStatus::load(path), SenderStatus{}) << kind.name;
    }
}

// A file swapped for a device while it is being opened: the device is never opened (opening one
// can have effects of its own), whatever the timing; the regular file is read as usual.
TEST(AgentFile, SwapsWithADeviceNeverOpenTheDevice) {
    test::TempDir folder;
    const fs::path path = folder / "events.jsonl";
    const fs::path device = folder / "device";
    write_text(path, "{\"a\":1}\n");
    // A device node of our own (the null device's numbers), so that no other program's opens count.
    if (::mknod(device.c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0) GTEST_SKIP() << "cannot make a device node here";
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, device.c_str(), IN_OPEN), 0);

    std::atomic<bool> done = false;
    std::thread swapper([&] {
        while (!done) ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, device.c_str(), RENAME_EXCHANGE);
    });
    // Until both have been seen at the path, and for long enough to hit the window many times.
    int regular = 0, refused = 0;
    for (int attempt = 0; attempt < 20'000 || regular == 0 || refused == 0; ++attempt) {
        auto opened = open_agent_file(path);
        if (opened) {
            ++regular;
        } else if (opened.error().text == "not a regular file") {
            ++refused;
        } else {
            ADD_FAILURE() << opened.error().text;
            break;
        }
    }
    done = true;
    swapper.join();

    char events[4096];
    const ssize_t got = ::read(watch, events, sizeof events);
    ::close(watch);
    EXPECT_LT(got, 0) << "the device was opened (" << regular << " regular files read, " << refused
                      << " devices refused)";
}

}  // namespace
}  // namespace zelmor

// The shared tail rules on any window: the lines taken backwards, and read again forwards from
// their places, are those of the forward reading of the window.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "common/base/tail_lines.h"
#include "support/agent_folder.h"
#include "support/tail_reference.h"

namespace zelmor {
namespace {

using Lines = std::vector<std::string>;

class OpenFile {
public:
    explicit OpenFile(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~OpenFile() { ::close(fd_); }
    int fd() const { return fd_; }

private:
    int fd_;
};

struct Taken {
    bool read = false;
    Lines lines;  // file order
    std::vector<LineSpan> spans;
};

Taken take(int fd, std::uint64_t length, std::uint64_t window, std::uint64_t count,
           std::size_t buffer_bytes = kTailBufferBytes) {
    Taken taken;
    taken.read = take_last_lines(
        fd, length, window, count,
        [&](std::string_view line, LineSpan span) {
            taken.lines.emplace_back(line);
            taken.spans.push_back(span);
        },
        [&] {
            taken.lines.pop_back();
            taken.spans.pop_back();
        },
        buffer_bytes);
    std::reverse(taken.lines.begin(), taken.lines.end());
    std::reverse(taken.spans.begin(), taken.spans.end());
    return taken;
}

// Windows cut inside lines and at their ends, smaller and larger than a read, and the whole file;
// reads of the usual size and of less than a kilobyte.
TEST(TailLines, AnyWindowAnswersAsTheForwardReadingAndTheSpansReadBack) {
    std::mt19937 random(2026);
    test::AgentFolder folder;
    for (int file = 0; file < 80; ++file) {
        const std::string contents = test::random_tail_file(random, file);
        const auto path = folder.write("file.jsonl", contents);
        const OpenFile open(path);
        const std::size_t buffer = file % 2 ? kTailBufferBytes : 997;
        for (std::uint64_t window : {std::uint64_t(1), std::uint64_t(100), std::uint64_t(5000), std::uint64_t(65536),
                                     std::uint64_t(65537), std::uint64_t(200'000), std::uint64_t(contents.size())}) {
            for (std::uint64_t count : {1, 3, 40, 5000}) {
                const std::string name = "file " + std::to_string(file) + " of " + std::to_string(contents.size()) +
                                         " bytes, window " + std::to_string(window) + ", count " +
                                         std::to_string(count) + ", reads of " + std::to_string(buffer);
                const Taken taken = take(open.fd(), contents.size(), window, count, buffer);
                ASSERT_TRUE(taken.read) << name;
                ASSERT_EQ(taken.lines, test::reference_tail_lines(contents, window, count)) << name;
                Lines again;
                ASSERT_TRUE(take_spans(
                    open.fd(), taken.spans, [&](std::string_view line) { again.emplace_back(line); }, buffer))
                    << name;
                ASSERT_EQ(again, taken.lines) << name;
            }
        }
    }
}

TEST(TailLines, AFailingReadIsTold) {
    test::AgentFolder folder;
    const OpenFile directory(folder.make_dir("dir.jsonl"));
    // A directory opens but every read fails.
    EXPECT_FALSE(take(directory.fd(), 100, 100, 5).read);
    EXPECT_FALSE(take_spans(directory.fd(), std::vector<LineSpan>{{0, 10}}, [](std::string_view) {}));
    // Nothing to read is no failure.
    EXPECT_TRUE(take(directory.fd(), 0, 100, 5).read);
    EXPECT_TRUE(take(directory.fd(), 100, 100, 0).read);
}

}  // namespace
}  // namespace zelmor

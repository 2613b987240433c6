// The rewrite of a JSON Lines file beside its writers: what the transform sees and what the file
// holds afterwards, failures that change nothing, the file's lock, and lines that reach the
// replaced file after the rename.
#include "common/base/jsonl_rewrite.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/base/os_error.h"
#include "support/disk_faults.h"
#include "support/temp_dir.h"

namespace zelmor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr JsonlRewriteTimings kFast{.quiet = 50ms, .carry_limit = 2000ms, .line_wait = 20ms};

void write_file(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Upper-cases what it is given and remembers it.
struct Upper {
    std::string seen;
    JsonlTransform transform() {
        return [this](std::string_view text, bool first, LargeText& out) -> Status {
            if (first) seen.clear();
            seen += text;
            for (char c : text) out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            return {};
        };
    }
};

void set_mtime(const fs::path& path, time_t when) {
    const timespec times[2] = {{0, UTIME_OMIT}, {when, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}
void age(const fs::path& path) { set_mtime(path, ::time(nullptr) - 60); }
// Stamped ahead, so the file still reads as just written however late the test gets to it.
void freshen(const fs::path& path) { set_mtime(path, ::time(nullptr) + 3600); }

TEST(JsonlRewrite, TheTransformSeesWholeLinesAndTheFileGetsItsText) {
    struct Row {
        const char* name;
        std::optional<std::string> before;  // nullopt: no file
        bool old = false;                   // last written a minute ago
        std::string seen;
        std::string after;
    };
    const std::vector<Row> rows = {
        {"whole lines", "a\nb\n", false, "a\nb\n", "A\nB\n"},
        {"blank and odd lines are the transform's", "a\n\n\r\n b\x01\n", false, "a\n\n\r\n b\x01\n", "A\n\n\r\n B\x01\n"},
        {"no file gives an empty one", std::nullopt, false, "", ""},
        {"an empty file", "", false, "", ""},
        {"a last line nothing writes to any more goes to the transform", "a\nb", true, "a\nb", "A\nB"},
        {"a last line just written waits for its end, then is kept as written", "a\nb", false, "a\n", "A\nb"},
    };
    for (const auto& row : rows) {
        test::TempDir dir;
        const fs::path file = dir / "events.jsonl";
        if (row.before) {
            write_file(file, *row.before);
            ::chmod(file.c_str(), 0640);
            if (row.old) age(file);
            else freshen(file);
        }
        Upper upper;
        JsonlRewriteOutcome outcome = rewrite_jsonl_file(file, upper.transform(), kFast);
        EXPECT_EQ(outcome.failure, JsonlRewriteFailure::none) << row.name << ": " << outcome.error;
        EXPECT_EQ(upper.seen, row.seen) << row.name;
        EXPECT_EQ(read_file(file), row.after) << row.name;
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"events.jsonl"}) << row.name;
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0) << row.name;
        EXPECT_EQ(st.st_mode & 0777, row.before ? 0640u : 0644u) << row.name;
    }
}

TEST(JsonlRewrite, ALinkStaysALinkAndItsFileGetsTheText) {
    test::TempDir dir;
    const fs::path real = dir / "real.jsonl";
    const fs::path link = dir / "events.jsonl";
    write_file(real, "a\nb\n");
    fs::create_symlink("real.jsonl", link);
    Upper upper;
    JsonlRewriteOutcome outcome = rewrite_jsonl_file(link, upper.transform(), kFast);
    EXPECT_EQ(outcome.failure, JsonlRewriteFailure::none) << outcome.error;
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(read_file(real), "A\nB\n");
}

TEST(JsonlRewrite, FailuresLeaveEverythingAsItWas) {
    test::TempDir dir;
    const fs::path file = dir / "events.jsonl";
    write_file(file, "a\nb\n");
    const JsonlTransform refuse = [](std::string_view, bool, LargeText&) -> Status { return fail("not text"); };
    JsonlRewriteOutcome refused = rewrite_jsonl_file(file, refuse, kFast);
    EXPECT_EQ(refused.failure, JsonlRewriteFailure::read);
    EXPECT_EQ(refused.error, "not text");
    EXPECT_EQ(read_file(file), "a\nb\n");

    fs::create_directory(dir / "folder.jsonl");
    Upper upper;
    JsonlRewriteOutcome folder = rewrite_jsonl_file(dir / "folder.jsonl", upper.transform(), kFast);
    EXPECT_EQ(folder.failure, JsonlRewriteFailure::read);
    EXPECT_EQ(folder.error, "Is a directory (os error 21)");
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"events.jsonl", "folder.jsonl"}));
    EXPECT_TRUE(fs::is_empty(dir / "folder.jsonl"));

    ASSERT_EQ(::mkfifo((dir / "pipe.jsonl").c_str(), 0600), 0);
    JsonlRewriteOutcome pipe = rewrite_jsonl_file(dir / "pipe.jsonl", upper.transform(), kFast);
    EXPECT_EQ(pipe.failure, JsonlRewriteFailure::read);
    EXPECT_EQ(pipe.error, "not a regular file");
    EXPECT_EQ(fs::status(dir / "pipe.jsonl").type(), fs::file_type::fifo);
    fs::remove(dir / "pipe.jsonl");

    JsonlRewriteOutcome nowhere = rewrite_jsonl_file(dir / "missing/events.jsonl", upper.transform(), kFast);
    EXPECT_EQ(nowhere.failure, JsonlRewriteFailure::replace);
    EXPECT_EQ(nowhere.error, "No such file or directory (os error 2)");
    EXPECT_EQ(nowhere.unreplaced, "");
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

std::string upper_of(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// Lines of every length, one longer than the read buffer, and a settled last line without its
// line feed: several megabytes go through the transform in order and whole.
std::string many_pieces_text() {
    std::string text;
    for (int i = 0; text.size() < (5u << 20); ++i) {
        text += "line " + std::to_string(i) + std::string(static_cast<std::size_t>(i * 7919 % 3001), 'a' + i % 26) + "\n";
        if (i == 100) text += std::string(3u << 20, 'q') + "\n";
    }
    return text + "last";
}

TEST(JsonlRewrite, AFileOfManyPiecesIsTransformedWholeAndInOrder) {
    test::TempDir dir;
    const fs::path file = dir / "events.jsonl";
    const std::string text = many_pieces_text();
    write_file(file, text);
    age(file);
    Upper upper;
    std::size_t calls = 0;
    const JsonlTransform counted = [&, inner = upper.transform()](std::string_view lines, bool first, LargeText& out) {
        ++calls;
        return inner(lines, first, out);
    };
    JsonlRewriteOutcome outcome = rewrite_jsonl_file(file, counted, kFast);
    EXPECT_EQ(outcome.failure, JsonlRewriteFailure::none) << outcome.error;
    EXPECT_GT(calls, 2u);
    EXPECT_TRUE(upper.seen == text);
    EXPECT_TRUE(read_file(file) == upper_of(text));
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"events.jsonl"});
}

// Where the new file cannot be written, flushed or moved into place, the old one stays byte for
// byte, nothing is left beside it, and the caller gets the whole new text.
TEST(JsonlRewrite, AFailedReplacementChangesNothing) {
    using Call = test::ScopedWriteFault::Call;
    struct Row {
        const char* name;
        Call call;
        int errnum;
        std::size_t room = 0;             // bytes a filling disk takes before it fails
        std::optional<std::string> text;  // nullopt: no file; else its text, last written just now
    };
    const std::string small = "a\nb\npartial";
    const std::vector<Row> rows = {
        {"full disk: the first write fails half-way", Call::pwrite, ENOSPC, 0, small},
        {"the disk fills up after two megabytes", Call::pwrite, ENOSPC, 2u << 20, many_pieces_text()},
        {"the flush fails", Call::fsync, EIO, 0, small},
        {"the rename fails", Call::rename, EIO, 0, small},
        {"the rename fails where there was no file", Call::rename, EACCES, 0, std::nullopt},
    };
    for (const auto& row : rows) {
        test::TempDir dir;
        const fs::path file = dir / "events.jsonl";
        if (row.text) {
            write_file(file, *row.text);
            freshen(file);
        }
        Upper upper;
        JsonlRewriteOutcome outcome;
        {
            test::ScopedWriteFault fault(row.call, row.errnum, row.room);
            outcome = rewrite_jsonl_file(file, upper.transform(), kFast);
        }
        // A last line just written is not the transform's: it is handed back as it is.
        std::string expected;
        if (row.text) {
            const std::size_t whole = row.text->rfind('\n') + 1;
            expected = upper_of(std::string_view(*row.text).substr(0, whole)) + row.text->substr(whole);
        }
        EXPECT_EQ(outcome.failure, JsonlRewriteFailure::replace) << row.name;
        EXPECT_EQ(outcome.error, os_error_text(row.errnum)) << row.name;
        EXPECT_TRUE(std::string_view(outcome.unreplaced) == expected) << row.name << ": the new text handed back";
        if (row.text) {
            EXPECT_TRUE(read_file(file) == *row.text) << row.name << ": the old file changed";
        }
        EXPECT_EQ(names_in(dir.path()), row.text ? std::vector<std::string>{"events.jsonl"} : std::vector<std::string>{})
            << row.name;
    }
}

// The disk fills up after part of the new text reached the staged file: the caller still gets the
// whole new text, and nothing is left beside the old file (root only, as above).
TEST(JsonlRewrite, ADiskFillingUpHalfWayHandsBackTheWholeText) {
    test::TempDir dir;
    const int status = test::run_in_child([&] {
        const test::PrivateTmpfs disk(dir.path(), 16 << 20);
        if (!disk.ok()) return test::kChildSkipped;
        const fs::path file = dir / "events.jsonl";
        const std::string text = many_pieces_text();
        write_file(file, text);
        age(file);
        {
            // Leaves about two megabytes free.
            std::ofstream filler(dir / "filler", std::ios::binary);
            const std::string block((9u << 20) - 4096, 'x');
            filler.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
        Upper upper;
        JsonlRewriteOutcome outcome = rewrite_jsonl_file(file, upper.transform(), kFast);
        test::ChildChecks check("disk filling up");
        check(outcome.failure == JsonlRewriteFailure::replace, "answered as a failed replacement");
        check(outcome.error == "No space left on device (os error 28)", outcome.error);
        check(std::string_view(outcome.unreplaced) == upper_of(text), "the whole new text handed back");
        check(read_file(file) == text, "the old file unchanged");
        check(names_in(dir.path()) == std::vector<std::string>{"events.jsonl", "filler"}, "nothing left beside it");
        return check.status();
    });
    if (status == test::kChildSkipped) GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(status, 0) << "see the messages above";
}

// The rewrite waits for a writer holding the file's lock, and reads what that writer appended.
TEST(JsonlRewrite, WaitsForTheLockOfAWriter) {
    test::TempDir dir;
    const fs::path file = dir / "events.jsonl";
    write_file(file, "a\n");
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    const int writer = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::flock(writer, LOCK_EX), 0);

    Upper upper;
    JsonlRewriteOutcome outcome;
    std::thread rewrite([&] { outcome = rewrite_jsonl_file(file, upper.transform(), kFast); });
    std::this_thread::sleep_for(200ms);
    struct stat during {};
    ASSERT_EQ(::stat(file.c_str(), &during), 0);
    EXPECT_EQ(during.st_ino, before.st_ino) << "replaced while a writer held the lock";
    ASSERT_EQ(::write(writer, "b", 1), 1);
    std::this_thread::sleep_for(20ms);
    ASSERT_EQ(::write(writer, "\n", 1), 1);
    ASSERT_EQ(::flock(writer, LOCK_UN), 0);
    rewrite.join();
    ::close(writer);
    EXPECT_EQ(outcome.failure, JsonlRewriteFailure::none) << outcome.error;
    EXPECT_EQ(upper.seen, "a\nb\n");
    EXPECT_EQ(read_file(file), "A\nB\n");
}

bool replaced_since(const fs::path& file, ino_t inode) {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 && st.st_ino != inode;
}

// A writer that ignores the lock and keeps the old file open: its half-written line and the
// lines it appends after the rename reach the new file whole, while another writer appends to
// the new file meanwhile.
TEST(JsonlRewrite, LinesReachingTheReplacedFileAreCarriedWhole) {
    test::TempDir dir;
    const fs::path file = dir / "events.jsonl";
    write_file(file, "a\n");
    const int old_writer = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(old_writer, 0);
    ASSERT_EQ(::write(old_writer, "{half", 5), 5);
    struct stat before {};
    ASSERT_EQ(::fstat(old_writer, &before), 0);

    Upper upper;
    JsonlRewriteOutcome outcome;
    const JsonlRewriteTimings timings{.quiet = 300ms, .carry_limit = 3000ms, .line_wait = 20ms};
    std::thread rewrite([&] { outcome = rewrite_jsonl_file(file, upper.transform(), timings); });
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    while (!replaced_since(file, before.st_ino) && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(replaced_since(file, before.st_ino));

    const int new_writer = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(new_writer, 0);
    ASSERT_EQ(::write(new_writer, "{new", 4), 4);
    ASSERT_EQ(::write(old_writer, "-rest}\n", 7), 7);
    std::this_thread::sleep_for(30ms);
    ASSERT_EQ(::write(new_writer, "}\n", 2), 2);
    ASSERT_EQ(::write(old_writer, "{late}\n", 7), 7);
    rewrite.join();
    ::close(old_writer);
    ::close(new_writer);

    EXPECT_EQ(outcome.failure, JsonlRewriteFailure::none) << outcome.error;
    EXPECT_EQ(upper.seen, "a\n");
    std::vector<std::string> lines;
    std::istringstream in(read_file(file));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"A", "{half-rest}", "{late}", "{new}"}));
    EXPECT_GE(outcome.carried_lines, 2u);
    EXPECT_GE(outcome.replacements, 2u);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"events.jsonl"});
}

}  // namespace
}  // namespace zelmor

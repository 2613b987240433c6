// The rewrite of a JSON Lines file beside its writers: what the transform sees and what the file
// holds afterwards, failures that change nothing, the file's lock, and lines that reach the
// replaced file after the rename.
#include "common/base/jsonl_rewrite.h"

#include <fcntl.h>
#include <signal.h>
#include <linux/capability.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/base/os_error.h"
#include "support/background_rewrite.h"
#include "support/disk_faults.h"
#include "support/temp_dir.h"

namespace zelmor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const JsonlRewriteTimings kFast{.quiet = 50ms, .carry_limit = 2000ms, .line_wait = 20ms};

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
        return [this](std::string_view text, bool first, std::string& out) -> Status {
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

// A clock that the test moves: each reading moves it on by `step`, and `reads` counts them, so
// that a test can wait until the rewrite has looked at its files again.
struct TestClock {
    std::chrono::steady_clock::duration step{};
    std::atomic<std::chrono::steady_clock::rep> ticks{0};
    std::atomic<long> reads{0};

    explicit TestClock(std::chrono::steady_clock::duration step_) : step(step_) {}
    std::function<std::chrono::steady_clock::time_point()> reader() {
        return [this] {
            ++reads;
            return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ticks += step.count()));
        };
    }
    // The rewrite reads this clock and waits on it: a wait only lets the test go on, and the clock
    // moves on as the rewrite reads it again.
    void drive(JsonlRewriteTimings& timings) {
        timings.now = reader();
        timings.wait = [](std::chrono::steady_clock::time_point) { std::this_thread::yield(); };
    }
    void wait_for_reads(long more) {
        const long until = reads + more;
        while (reads < until) std::this_thread::yield();
    }
};

// Whether the kernel can tell the rewrite that nobody has the file open for writing any more: it
// can for the owner of a file; a process without CAP_LEASE, on another user's file, cannot.
enum class Leases { told, untold };

struct TransformRow {
    const char* name;
    std::optional<std::string> before;  // nullopt: no file
    bool old = false;                   // last written a minute ago
    bool held = false;                  // a writer holds it open throughout
    std::string seen;
    std::string after;
};

// The failures of one row, or nothing.
std::string check_transform_row(const TransformRow& row, Leases leases) {
    std::ostringstream failures;
    const auto expect = [&](bool ok, const std::string& what) {
        if (!ok) failures << row.name << ": " << what << "\n";
    };
    test::TempDir dir;
    const fs::path file = dir / "events.jsonl";
    std::optional<int> writer;
    if (row.before) {
        write_file(file, *row.before);
        ::chmod(file.c_str(), 0640);
        if (leases == Leases::untold && ::chown(file.c_str(), 65534, 65534) != 0) expect(false, "chown");
        if (row.old) age(file);
        else freshen(file);
        if (row.held) writer = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    }
    TestClock clock(10ms);
    JsonlRewriteTimings timings = kFast;
    clock.drive(timings);
    Upper upper;
    JsonlRewriteOutcome outcome = rewrite_jsonl_file(file, upper.transform(), timings);
    if (writer) ::close(*writer);
    expect(outcome.failure == JsonlRewriteFailure::none, "failed: " + outcome.error);
    expect(upper.seen == row.seen, "the transform saw \"" + upper.seen + "\"");
    expect(read_file(file) == row.after, "the file holds \"" + read_file(file) + "\"");
    expect(names_in(dir.path()) == std::vector<std::string>{"events.jsonl"}, "files are left beside it");
    struct stat st {};
    expect(::stat(file.c_str(), &st) == 0 && (st.st_mode & 0777) == (row.before ? 0640u : 0644u), "the mode changed");
    return failures.str();
}

TEST(JsonlRewrite, TheTransformSeesWholeLinesAndTheFileGetsItsText) {
    const std::vector<TransformRow> common = {
        {"whole lines", "a\nb\n", false, false, "a\nb\n", "A\nB\n"},
        {"blank and odd lines are the transform's", "a\n\n\r\n b\x01\n", false, false, "a\n\n\r\n b\x01\n", "A\n\n\r\n B\x01\n"},
        {"no file gives an empty one", std::nullopt, false, false, "", ""},
        {"an empty file", "", false, false, "", ""},
        {"a last line nothing writes to any more goes to the transform", "a\nb", true, false, "a\nb", "A\nB"},
    };
    std::vector<TransformRow> told = common, untold = common;
    told.push_back({"a last line just written that nobody has open goes to the transform", "a\nb", false, false, "a\nb", "A\nB"});
    // Its rest, should it come, would reach only the replaced file: the start alone would join the
    // next line written to the new one.
    told.push_back({"a last line that a writer still has open when the carry-over ends is left out", "a\nb", true, true,
                    "a\n", "A\n"});
    untold.push_back({"a last line just written waits for its end, then is kept as written", "a\nb", false, false, "a\n", "A\nb"});
    for (const auto& row : told) EXPECT_EQ(check_transform_row(row, Leases::told), "");
    for (const auto& row : untold) {
        const std::string failures = test::in_child_without({CAP_LEASE}, [&] { return check_transform_row(row, Leases::untold); });
        EXPECT_EQ(failures, "") << "where the kernel cannot tell about writers";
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

// The file a failed rewrite writes its new text to, in a folder of its own; the write faults of a
// test spare it once `sparing()` has wrapped them.
struct FallbackFile {
    test::TempDir dir;
    static inline int spared = -1;
    static inline WriteOps faulty{};

    FallbackFile() { spared = -1; }
    JsonlFallback fallback() {
        return [this]() -> Result<Fd> {
            Fd fd(::open((dir / "fallback").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
            if (!fd.valid()) return fail(os_error_text(errno));
            spared = fd.get();
            return fd;
        };
    }
    // What the rewrite wrote to it; nullopt when it made none.
    std::optional<std::string> text() const {
        if (!fs::exists(dir / "fallback")) return std::nullopt;
        return read_file(dir / "fallback");
    }
    // The write calls installed now, but for the fallback's file, which gets the system's.
    static WriteOps sparing() {
        faulty = write_ops();
        WriteOps ops = faulty;
        ops.pwrite = [](int fd, const void* data, std::size_t size, off_t offset) {
            return fd == spared ? ::pwrite(fd, data, size, offset) : faulty.pwrite(fd, data, size, offset);
        };
        return ops;
    }
};

TEST(JsonlRewrite, FailuresLeaveEverythingAsItWas) {
    test::TempDir dir;
    const fs::path file = dir / "events.jsonl";
    write_file(file, "a\nb\n");
    const JsonlTransform refuse = [](std::string_view, bool, std::string&) -> Status { return fail("not text"); };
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

    FallbackFile nowhere_fallback;
    JsonlRewriteOutcome nowhere = rewrite_jsonl_file(dir / "missing/events.jsonl", upper.transform(), kFast, nowhere_fallback.fallback());
    EXPECT_EQ(nowhere.failure, JsonlRewriteFailure::replace);
    EXPECT_EQ(nowhere.error, "No such file or directory (os error 2)");
    EXPECT_EQ(nowhere.fallback_error, "");
    EXPECT_EQ(nowhere_fallback.text(), "");
    EXPECT_FALSE(fs::exists(dir / "missing"));

    // A file where the folder should be holds no file either: there is nothing to read.
    JsonlRewriteOutcome under_a_file = rewrite_jsonl_file(file / "events.jsonl", upper.transform(), kFast);
    EXPECT_EQ(under_a_file.failure, JsonlRewriteFailure::replace);
    EXPECT_EQ(under_a_file.error, "Not a directory (os error 20)");
    EXPECT_EQ(read_file(file), "a\nb\n");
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
    const JsonlTransform counted = [&, inner = upper.transform()](std::string_view lines, bool first, std::string& out) {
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
// byte, nothing is left beside it, and the fallback's file gets the whole new text.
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
        // A writer holds the file open, still writing its last line.
        int writer = -1;
        if (row.text) {
            write_file(file, *row.text);
            writer = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        }
        Upper upper;
        FallbackFile fallback;
        JsonlRewriteOutcome outcome;
        {
            test::ScopedWriteFault fault(row.call, row.errnum, row.room);
            const WriteOps faulty = set_write_ops(FallbackFile::sparing());
            outcome = rewrite_jsonl_file(file, upper.transform(), kFast, fallback.fallback());
            set_write_ops(faulty);
        }
        if (writer >= 0) ::close(writer);
        // A last line still being written is not the transform's: it is handed back as it is.
        std::string expected;
        if (row.text) {
            const std::size_t whole = row.text->rfind('\n') + 1;
            expected = upper_of(std::string_view(*row.text).substr(0, whole)) + row.text->substr(whole);
        }
        EXPECT_EQ(outcome.failure, JsonlRewriteFailure::replace) << row.name;
        EXPECT_EQ(outcome.error, os_error_text(row.errnum)) << row.name;
        EXPECT_EQ(outcome.fallback_error, "") << row.name;
        EXPECT_TRUE(fallback.text() == expected) << row.name << ": the new text in the fallback's file";
        if (row.text) {
            EXPECT_TRUE(read_file(file) == *row.text) << row.name << ": the old file changed";
        }
        EXPECT_EQ(names_in(dir.path()), row.text ? std::vector<std::string>{"events.jsonl"} : std::vector<std::string>{})
            << row.name;
    }
}

// The disk fills up after part of the new text reached the staged file: the fallback's file on
// another disk still gets the whole new text, and nothing is left beside the old file (root only).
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
        FallbackFile fallback;
        JsonlRewriteOutcome outcome = rewrite_jsonl_file(file, upper.transform(), kFast, fallback.fallback());
        test::ChildChecks check("disk filling up");
        check(outcome.failure == JsonlRewriteFailure::replace, "answered as a failed replacement");
        check(outcome.error == "No space left on device (os error 28)", outcome.error);
        check(fallback.text() == upper_of(text), "the whole new text in the fallback's file");
        check(read_file(file) == text, "the old file unchanged");
        check(names_in(dir.path()) == std::vector<std::string>{"events.jsonl", "filler"}, "nothing left beside it");
        return check.status();
    });
    if (status == test::kChildSkipped) GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(status, 0) << "see the messages above";
}

// While a writer holds the file's lock the rewrite reads and changes nothing and says so; once the
// writer has let go, the next rewrite reads what that writer appended.
TEST(JsonlRewrite, LeavesTheFileToAWriterHoldingItsLock) {
    test::TempDir dir;
    const fs::path file = dir / "events.jsonl";
    write_file(file, "a\n");
    const int writer = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::flock(writer, LOCK_EX), 0);

    Upper upper;
    JsonlRewriteOutcome held = rewrite_jsonl_file(file, upper.transform(), kFast);
    EXPECT_EQ(held.failure, JsonlRewriteFailure::locked);
    EXPECT_EQ(held.error, "the file is locked");
    EXPECT_EQ(upper.seen, "") << "read while a writer held the lock";
    EXPECT_EQ(held.replacements, 0u);
    ASSERT_EQ(::write(writer, "b\n", 2), 2);
    ASSERT_EQ(::flock(writer, LOCK_UN), 0);
    ::close(writer);

    JsonlRewriteOutcome outcome = rewrite_jsonl_file(file, upper.transform(), kFast);
    EXPECT_EQ(outcome.failure, JsonlRewriteFailure::none) << outcome.error;
    EXPECT_EQ(upper.seen, "a\nb\n");
    EXPECT_EQ(read_file(file), "A\nB\n");
}

std::vector<std::string> sorted_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

// A writer that ignores the lock and keeps the old file open: its half-written line and the
// lines it appends after the rename reach the new file whole, while another writer appends to
// the new file meanwhile.
TEST(JsonlRewrite, LinesReachingTheReplacedFileAreCarriedWhole) {
    test::TempDir dir;
    const fs::path file = dir / "events.jsonl";
    write_file(file, "a\n");
    Fd old_writer = test::open_appending(file);
    ASSERT_TRUE(old_writer.valid());
    ASSERT_EQ(::write(old_writer.get(), "{half", 5), 5);

    Upper upper;
    test::BackgroundRewrite rewrite(file, upper.transform(), {.quiet = 300ms, .carry_limit = 3000ms, .line_wait = 20ms});
    rewrite.wait_for_replacement(old_writer.get());

    Fd new_writer = test::open_appending(file);
    ASSERT_TRUE(new_writer.valid());
    ASSERT_EQ(::write(new_writer.get(), "{new", 4), 4);
    ASSERT_EQ(::write(old_writer.get(), "-rest}\n", 7), 7);
    std::this_thread::sleep_for(30ms);
    ASSERT_EQ(::write(new_writer.get(), "}\n", 2), 2);
    ASSERT_EQ(::write(old_writer.get(), "{late}\n", 7), 7);
    const JsonlRewriteOutcome& outcome = rewrite.join();
    old_writer.reset();
    new_writer.reset();

    EXPECT_EQ(outcome.failure, JsonlRewriteFailure::none) << outcome.error;
    EXPECT_EQ(upper.seen, "a\n");
    EXPECT_EQ(sorted_lines(read_file(file)), (std::vector<std::string>{"A", "{half-rest}", "{late}", "{new}"}));
    EXPECT_GE(outcome.carried_lines, 2u);
    EXPECT_GE(outcome.replacements, 2u);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"events.jsonl"});
}

// A writer that ignores the lock holds the file open with half a line written, and is kept from
// writing the rest far longer than the quiet time: the rest still joins its start, and the
// rewrite ends as soon as the writer closes the file.
TEST(JsonlRewrite, AHalfLineWaitsForItsWriterHoweverLongItTakes) {
    test::TempDir dir;
    const fs::path file = dir / "events.jsonl";
    write_file(file, "a\n");
    Fd writer = test::open_appending(file);
    ASSERT_TRUE(writer.valid());
    ASSERT_EQ(::write(writer.get(), "{half", 5), 5);

    TestClock clock(1ms);
    JsonlRewriteTimings timings{.quiet = 50ms, .carry_limit = 1h, .line_wait = 20ms};
    clock.drive(timings);
    Upper upper;
    test::BackgroundRewrite rewrite(file, upper.transform(), timings);
    rewrite.wait_for_replacement(writer.get());
    // A thousand readings of the clock later, twenty times the quiet time has passed for the rewrite.
    clock.wait_for_reads(1000);
    ASSERT_EQ(::write(writer.get(), "-rest}\n", 7), 7);
    writer.reset();
    const JsonlRewriteOutcome& outcome = rewrite.join();

    EXPECT_EQ(outcome.failure, JsonlRewriteFailure::none) << outcome.error;
    EXPECT_EQ(read_file(file), "A\n{half-rest}\n");
    // Nobody else had the new file open: the line was appended to it, with no second new file.
    EXPECT_EQ(outcome.replacements, 1u);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"events.jsonl"});
}

// A writer that ignores the lock keeps appending through the descriptor it opened before the
// rewrite, as fast as it can: the rewrite still ends once the carry limit has passed, and what it
// carried is the writer's lines from the first on, whole, each once and with no gap.
TEST(JsonlRewrite, AWriterThatNeverStopsIsCarriedUntilTheLimit) {
    test::TempDir dir;
    const fs::path file = dir / "events.jsonl";
    write_file(file, "start\n");
    const int writer = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    std::atomic<bool> stop{false}, done{false};
    std::atomic<long> batches{0};
    std::thread flood([&] {
        // Whole lines, a few hundred at a time; at most 512 MiB, should the rewrite never end.
        std::string batch;
        for (std::size_t line = 0, written = 0; !stop && written < (512u << 20);) {
            batch.clear();
            for (int i = 0; i < 500; ++i) batch += "{\"n\":" + std::to_string(line++) + ",\"pad\":\"" + std::string(100, 'x') + "\"}\n";
            if (::write(writer, batch.data(), batch.size()) != static_cast<ssize_t>(batch.size())) break;
            written += batch.size();
            ++batches;
        }
        done = true;
    });
    TestClock clock(20ms);
    JsonlRewriteTimings timings{.quiet = 1h, .carry_limit = 2s, .line_wait = 100ms};
    clock.drive(timings);
    // However slowly the writer's thread gets going, it has written to the replaced file before
    // the carry-over's clock starts.
    timings.at_step = [&](JsonlRewriteStep step) {
        if (step != JsonlRewriteStep::renamed) return;
        for (const long before = batches; batches == before && !done;) std::this_thread::yield();
    };
    Upper upper;
    JsonlRewriteOutcome outcome = rewrite_jsonl_file(file, upper.transform(), timings);
    stop = true;
    flood.join();
    ::close(writer);

    EXPECT_EQ(outcome.failure, JsonlRewriteFailure::none) << outcome.error;
    std::string text = read_file(file);
    // The writer may be half-way through a line when the limit passes: that line is left out, so
    // the file ends with a whole line.
    EXPECT_TRUE(text.ends_with('\n')) << "the file ends with a cut line";
    std::string unended;
    if (!text.empty() && !text.ends_with('\n')) {
        const std::size_t last = text.rfind('\n') + 1;
        unended = text.substr(last);
        text.resize(last);
    }
    std::istringstream in(text);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "START");
    long expected = 0;
    std::size_t broken = 0;
    const auto starts = [](const std::string& line, long n) {
        const std::string head = "{\"n\":" + std::to_string(n) + ",";
        return line.starts_with(head) || line.starts_with(upper_of(head));
    };
    while (std::getline(in, line)) {
        if (!starts(line, expected)) {
            if (++broken <= 3) ADD_FAILURE() << "line " << expected << " expected, got: " << line.substr(0, 60);
            continue;
        }
        ++expected;
    }
    EXPECT_EQ(broken, 0u);
    const std::string next = "{\"n\":" + std::to_string(expected) + ",\"pad\":\"" + std::string(100, 'x') + "\"}";
    EXPECT_TRUE(next.starts_with(unended)) << "the file ends with " << unended.substr(0, 60);
    EXPECT_GT(expected, 0) << "nothing was carried";
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"events.jsonl"});
}

// A writer that is always faster than the rewrite, whatever the machine: before each of the
// rewrite's writes it appends twice as much to the file it opened before the rename, and the
// rewrite's clock moves on a millisecond with each MiB of the rewrite's writes. The rewrite still ends
// soon after its clock passes the carry limit: what it writes from then on is bounded (a round of
// 8 MiB under way, one more of at most 8 MiB, and a line), however far the writer has got.
struct AheadWriter {
    static inline int fd = -1;
    static inline std::atomic<std::chrono::steady_clock::rep> ticks{0};
    static inline std::chrono::steady_clock::time_point limit{};
    static inline std::size_t lines = 0, written = 0, after_limit = 0;

    static std::chrono::steady_clock::time_point now() {
        return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ticks.load()));
    }
    // The writer's line number n, without its line feed.
    static std::string line(std::size_t n) {
        return "{\"n\":" + std::to_string(n) + ",\"pad\":\"" + std::string(100, 'x') + "\"}";
    }
    // How many of the writer's lines follow the transformed "start" line in `text`, from the first
    // on, whole, each once and with no gap (each also in the transform's form when
    // `transformed_too`); a line out of place fails the test.
    static std::size_t carried(const std::string& text, bool transformed_too) {
        std::istringstream in(text);
        std::string got;
        std::getline(in, got);
        EXPECT_EQ(got, "START");
        std::size_t expected = 0;
        while (std::getline(in, got)) {
            const std::string want = line(expected);
            if (got != want && !(transformed_too && got == upper_of(want))) {
                ADD_FAILURE() << "line " << expected << " expected, got: " << got.substr(0, 60);
                break;
            }
            ++expected;
        }
        return expected;
    }
    static ssize_t pwrite(int target, const void* data, std::size_t size, off_t offset) {
        if (target != fd && written < (1u << 30)) {
            std::string batch;
            while (batch.size() < 2 * size) batch += line(lines++) + "\n";
            if (::write(fd, batch.data(), batch.size()) == static_cast<ssize_t>(batch.size())) written += batch.size();
        }
        if (now() >= limit) after_limit += size;
        // A millisecond for each MiB written.
        const auto took = std::chrono::steady_clock::duration(1ms).count() * static_cast<long>(size) / (1 << 20);
        ticks += std::max(took, std::chrono::steady_clock::duration(1us).count());
        return ::pwrite(target, data, size, offset);
    }
};

TEST(JsonlRewrite, AWriterFasterThanTheRewriteCannotHoldItPastTheLimit) {
    test::TempDir dir;
    const fs::path file = dir / "events.jsonl";
    write_file(file, "start\n");
    AheadWriter::fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(AheadWriter::fd, 0);
    JsonlRewriteTimings timings{.quiet = 1h, .carry_limit = 40ms, .line_wait = 100ms};
    timings.now = AheadWriter::now;
    timings.wait = [](std::chrono::steady_clock::time_point until) {
        // A wait passes the time waited for at once.
        for (auto ticks = AheadWriter::ticks.load(); ticks < until.time_since_epoch().count();)
            AheadWriter::ticks.compare_exchange_weak(ticks, until.time_since_epoch().count());
    };
    AheadWriter::limit = AheadWriter::now() + timings.carry_limit;
    WriteOps ops = system_write_ops();
    ops.pwrite = AheadWriter::pwrite;
    const WriteOps saved = set_write_ops(ops);
    Upper upper;
    JsonlRewriteOutcome outcome = rewrite_jsonl_file(file, upper.transform(), timings);
    set_write_ops(saved);
    ::close(AheadWriter::fd);

    EXPECT_EQ(outcome.failure, JsonlRewriteFailure::none) << outcome.error;
    EXPECT_LE(AheadWriter::after_limit, std::size_t(17) << 20) << "written after the limit";
    // What was carried is the writer's lines from the first on, whole, each once and with no gap.
    const std::string text = read_file(file);
    EXPECT_TRUE(text.ends_with('\n'));
    const std::size_t expected = AheadWriter::carried(text, false);
    EXPECT_GT(expected, 0u) << "nothing was carried";
    EXPECT_LT(expected, AheadWriter::lines) << "the writer never got ahead";
}

// The same writer, but appending from before the decision: while the file is read and its new
// text written, the writer keeps ahead, and the watch finds the file changed at each look (a wait
// moves the clock on by a millisecond only). The decision still answers once the carry limit and
// the line wait have passed from its start, give or take a few pieces' writes, and what it
// carried is the writer's lines from the first on, whole and in order.
TEST(JsonlRewrite, AWriterAheadFromBeforeTheDecisionCannotHoldItPastTheLimit) {
    test::TempDir dir;
    const fs::path file = dir / "events.jsonl";
    write_file(file, "start\n");
    AheadWriter::fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(AheadWriter::fd, 0);
    AheadWriter::lines = AheadWriter::written = AheadWriter::after_limit = 0;
    JsonlRewriteTimings timings{.quiet = 1h, .carry_limit = 100ms, .line_wait = 50ms};
    timings.now = AheadWriter::now;
    timings.wait = [](std::chrono::steady_clock::time_point) { AheadWriter::ticks += std::chrono::steady_clock::duration(1ms).count(); };
    const auto start = AheadWriter::now();
    AheadWriter::limit = start + timings.carry_limit;
    // The writer's head start: a few megabytes are there already, and it writes on as the rewrite reads.
    {
        std::string head;
        while (head.size() < (48u << 20)) head += AheadWriter::line(AheadWriter::lines++) + "\n";
        ASSERT_EQ(::write(AheadWriter::fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
    }
    WriteOps ops = system_write_ops();
    ops.pwrite = AheadWriter::pwrite;
    const WriteOps saved = set_write_ops(ops);
    Upper upper;
    JsonlRewriteOutcome outcome = rewrite_jsonl_file(file, upper.transform(), timings);
    const auto answered = AheadWriter::now();
    set_write_ops(saved);
    ::close(AheadWriter::fd);

    EXPECT_EQ(outcome.failure, JsonlRewriteFailure::none) << outcome.error;
    // A millisecond for each write: a few pieces of 8 MiB under way when the times pass.
    EXPECT_LE(answered - start, timings.carry_limit + timings.line_wait + 40ms)
        << std::chrono::duration_cast<std::chrono::milliseconds>(answered - start).count() << " ms on the rewrite's clock";
    const std::string text = read_file(file);
    EXPECT_TRUE(text.ends_with('\n'));
    const std::size_t expected = AheadWriter::carried(text, true);
    EXPECT_GT(expected, (48u << 20) / 120) << "the head start was not carried";
    EXPECT_LT(expected, AheadWriter::lines) << "the writer never got ahead";
}

// The console dies while it appends carried lines to the file (the process is killed after the
// first piece): the file still ends with a whole line, and every line in it is whole.
TEST(JsonlRewrite, KilledBetweenCarriedPiecesTheFileEndsWithAWholeLine) {
    test::TempDir dir;
    const fs::path file = dir / "events.jsonl";
    write_file(file, "start\n");
    const auto line_of = [](long n) { return "{\"n\":" + std::to_string(n) + ",\"pad\":\"" + std::string(n % 97, 'x') + "\"}"; };
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int writer = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        JsonlRewriteTimings timings{.quiet = 50ms, .carry_limit = 1h, .line_wait = 20ms};
        // Right after the rename the writer appends megabytes to the replaced file and closes it:
        // the carry-over appends them to the new file, which nobody else has open, in pieces.
        timings.at_step = [&](JsonlRewriteStep step) {
            if (step == JsonlRewriteStep::renamed && writer >= 0) {
                std::string lines;
                for (long n = 0; lines.size() < (3u << 20); ++n) lines += line_of(n) + "\n";
                if (::write(writer, lines.data(), lines.size()) != static_cast<ssize_t>(lines.size())) ::_exit(3);
                ::close(writer);
            }
            if (step == JsonlRewriteStep::piece_appended) ::kill(::getpid(), SIGKILL);
        };
        const JsonlTransform copy = [](std::string_view lines, bool, std::string& out) -> Status {
            out.append(lines);
            return {};
        };
        rewrite_jsonl_file(file, copy, timings);
        ::_exit(2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child was not killed while carrying: " << status;
    const std::string text = read_file(file);
    EXPECT_TRUE(text.ends_with('\n')) << "the file ends with a cut line: ..." << text.substr(text.size() - std::min<std::size_t>(text.size(), 40));
    std::istringstream in(text);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "start");
    long n = 0;
    while (std::getline(in, line)) {
        if (line != line_of(n)) {
            ADD_FAILURE() << "line " << n << " expected, got: " << line.substr(0, 60);
            break;
        }
        ++n;
    }
    EXPECT_GT(n, 0) << "nothing was carried before the kill";
}

// During the carry-over the path comes to name something else: a link to another user's file put
// in the file's place, or a link to another folder put in the folder's place. Nothing is read
// through them: the carry-over ends, or goes on in the file it started with.
TEST(JsonlRewrite, ThePathNamingSomethingElseLaterLeadsNowhere) {
    struct Row {
        const char* name;
        bool swap_folder;  // else the file itself is swapped for a link
    };
    const std::vector<Row> rows = {
        {"a link put in the file's place ends the carry-over", false},
        {"a link put in the folder's place: the carry-over stays in the original folder", true},
    };
    for (const auto& row : rows) {
        test::TempDir dir;
        // Another user's private folder holding a file anyone may read.
        const fs::path other = dir / "other";
        fs::create_directory(other);
        write_file(other / "events.jsonl", "{\"secret\":1}\n");
        ::chmod((other / "events.jsonl").c_str(), 0644);
        ASSERT_EQ(::chown((other / "events.jsonl").c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chown(other.c_str(), 65534, 65534), 0);
        ::chmod(other.c_str(), 0700);
        fs::create_directory(dir / "data");
        const fs::path file = dir / "data/events.jsonl";
        write_file(file, "a\n");
        Fd writer = test::open_appending(file);
        ASSERT_TRUE(writer.valid());

        // Nothing ends the carry-over by time: only the writer closing the file does.
        TestClock clock(0ms);
        JsonlRewriteTimings timings{.quiet = 1h, .carry_limit = 1h, .line_wait = 0ms};
        clock.drive(timings);
        Upper upper;
        test::BackgroundRewrite rewrite(file, upper.transform(), timings);
        rewrite.wait_for_replacement(writer.get());
        if (row.swap_folder) {
            fs::rename(dir / "data", dir / "data.moved");
            fs::create_directory_symlink(other, dir / "data");
        } else {
            fs::create_symlink(other / "events.jsonl", dir / "data/link");
            fs::rename(dir / "data/link", file);
        }
        ASSERT_EQ(::write(writer.get(), "{late}\n", 7), 7);
        writer.reset();
        const JsonlRewriteOutcome& outcome = rewrite.join();

        EXPECT_EQ(outcome.failure, JsonlRewriteFailure::none) << row.name << ": " << outcome.error;
        const fs::path original = dir / (row.swap_folder ? "data.moved" : "data") / "events.jsonl";
        EXPECT_EQ(read_file(other / "events.jsonl"), "{\"secret\":1}\n") << row.name;
        EXPECT_TRUE(fs::is_symlink(row.swap_folder ? dir / "data" : file)) << row.name << ": the link was replaced";
        if (row.swap_folder) {
            EXPECT_EQ(sorted_lines(read_file(original)), (std::vector<std::string>{"A", "{late}"})) << row.name;
        } else {
            // The original file is gone with the link put in its place; nothing of the other file
            // came into the folder.
            for (const auto& entry : fs::directory_iterator(dir / "data")) {
                if (entry.is_symlink()) continue;
                EXPECT_EQ(read_file(entry.path()).find("secret"), std::string::npos) << row.name;
            }
        }
        EXPECT_EQ(names_in(other), std::vector<std::string>{"events.jsonl"}) << row.name;
    }
}

}  // namespace
}  // namespace zelmor

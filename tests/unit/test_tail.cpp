// The tail reader: window, dropped first line, UTF-8 skipping, trimming, and unreadable files.
#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

#include "common/base/text.h"
#include "support/agent_folder.h"
#include "support/tail_reference.h"
#include "ui/commands/tail.h"

namespace zelmor::ui {
namespace {

using Lines = std::vector<std::string>;

std::string line_of(char fill, std::size_t bytes_with_lf) { return std::string(bytes_with_lf - 1, fill) + "\n"; }

TEST(ReadLastLines, WindowAndLineRules) {
    struct Row {
        const char* name;
        std::string contents;
        std::uint64_t count;
        Lines expected;
    };
    const std::string x4096 = line_of('x', 4096);
    const std::string y4096 = line_of('y', 4096);
    const std::vector<Row> rows = {
        {"file shorter than the window keeps its first line", "a\nb\nc\n", 5, {"a", "b", "c"}},
        {"more lines than the count keeps the last ones", "a\nb\nc\n", 2, {"b", "c"}},
        {"count 0 answers nothing", "a\nb\n", 0, {}},
        {"empty file", "", 3, {}},
        {"carriage returns and a last line without a line feed", "a\r\nb\r\nc", 3, {"a", "b", "c"}},
        {"blank and white-space lines skipped, others trimmed", "  \t\n\t{\"k\": 1}  \n\n", 3, {"{\"k\": 1}"}},
        {"Unicode white space trimmed too", "\xC2\xA0" "a\xE2\x80\x83\n", 1, {"a"}},
        {"a line that is not UTF-8 is skipped", "a\n\xFF\xFE\nb\n", 3, {"a", "b"}},
        {"two-, three- and four-byte characters are kept", "ASCII run \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 end\n", 1,
         {"ASCII run \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 end"}},
        {"overlong, surrogate and cut sequences are not UTF-8",
         "long ascii prefix \xC0\x80\nsurrogate \xED\xA0\x80\ncut \xE2\x82\nok\n", 4, {"ok"}},
        {"a seek landing on a line start still drops that line", x4096 + y4096, 1, {}},
        {"the first line after the seek is dropped, the next kept", x4096 + y4096 + "z\n", 1, {"z"}},
        {"the whole-file window drops nothing", x4096 + y4096, 2, {x4096.substr(0, 4095), y4096.substr(0, 4095)}},
        // 8193 bytes and an 8192-byte window starting on the second byte of "é": the cut line is not
        // UTF-8 and skipped, the next whole line is dropped as the first, so two lines are lost.
        {"a window starting inside a character loses two lines",
         "\xC3\xA9" + std::string(10, 'e') + "\nlost\n" + std::string(8174, 'k') + "\n", 2, {std::string(8174, 'k')}},
        {"lines before the kept one that are not UTF-8 leave the kept one as the first, dropped",
         std::string(8000, 'a') + "\xFF\n\xFF\n" + "k\n", 1, {}},
        {"count so large the window overflows reads the whole file", "a\nb\n",
         std::numeric_limits<std::uint64_t>::max(), {"a", "b"}},
    };
    for (const auto& row : rows) {
        test::AgentFolder folder;
        auto path = folder.write("file.jsonl", row.contents);
        EXPECT_EQ(read_last_lines(path, row.count), row.expected) << row.name;
    }
}

// Generated files of short, blank, broken and very long lines (across read chunks and the window
// edge), with and without a last line feed, answer as the forward reading of the window does.
TEST(ReadLastLines, AnswersAsTheForwardReadingOfTheWindow) {
    std::mt19937 random(16);
    test::AgentFolder folder;
    for (int file = 0; file < 120; ++file) {
        const std::string contents = test::random_tail_file(random, file);
        auto path = folder.write("file.jsonl", contents);
        for (std::uint64_t count : {1, 2, 3, 5, 8, 30, 1000})
            ASSERT_EQ(read_last_lines(path, count), test::reference_tail_lines(contents, count * 4096, count))
                << "file " << file << ", " << contents.size() << " bytes, count " << count;
    }
}

TEST(ReadLastLines, UnreadablePlacesAnswerEmpty) {
    test::AgentFolder folder;
    folder.make_dir("dir.jsonl");
    // A directory opens but every read fails: the reader must give up, not loop.
    EXPECT_EQ(read_last_lines(folder / "dir.jsonl", 10), Lines{});
    EXPECT_EQ(read_last_lines(folder / "missing.jsonl", 10), Lines{});
}

}  // namespace
}  // namespace zelmor::ui

// The tail reader: window, dropped first line, UTF-8 skipping, trimming, and unreadable files.
#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

#include "common/base/text.h"
#include "support/agent_folder.h"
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

// The reader's rules applied forwards to the whole window, the plainest way.
Lines reference_last_lines(const std::string& contents, std::uint64_t count) {
    const std::uint64_t window = count > std::numeric_limits<std::uint64_t>::max() / 4096
                                     ? std::numeric_limits<std::uint64_t>::max()
                                     : count * 4096;
    const std::uint64_t start = contents.size() - std::min<std::uint64_t>(window, contents.size());
    std::vector<std::string_view> pieces;
    std::string_view rest = std::string_view(contents).substr(start);
    for (std::size_t end; (end = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(end + 1))
        pieces.push_back(rest.substr(0, end));
    if (!rest.empty()) pieces.push_back(rest);
    bool drop = start > 0;
    Lines kept;
    for (std::string_view piece : pieces) {
        if (piece.ends_with('\r')) piece.remove_suffix(1);
        if (!is_valid_utf8(piece)) continue;
        if (std::exchange(drop, false)) continue;
        if (!trim(piece).empty()) kept.emplace_back(trim(piece));
    }
    if (kept.size() > count) kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(count));
    return kept;
}

// Generated files of short, blank, broken and very long lines (across read chunks and the window
// edge), with and without a last line feed, answer as the forward reading of the window does.
TEST(ReadLastLines, AnswersAsTheForwardReadingOfTheWindow) {
    std::mt19937 random(16);
    auto pick = [&](std::size_t below) { return std::uniform_int_distribution<std::size_t>(0, below - 1)(random); };
    test::AgentFolder folder;
    for (int file = 0; file < 120; ++file) {
        std::string contents;
        const std::size_t lines = 1 + pick(file % 3 == 0 ? 400 : 40);
        for (std::size_t i = 0; i < lines; ++i) {
            // Some files are mostly lines that are not UTF-8, so the dropped line comes late.
            switch (file % 4 == 1 && pick(2) == 0 ? 2 : pick(10)) {
                case 0: contents += ""; break;
                case 1: contents += " \t "; break;
                case 2: contents += "bad \xFF byte"; break;
                case 3: contents += std::string(3000 + pick(140'000), 'L'); break;
                case 4: contents += "\xC3\xA9t\xC3\xA9 " + std::to_string(i) + "\r"; break;
                default: contents += "{\"n\":" + std::to_string(i) + "," + std::string(pick(600), 'v') + "}"; break;
            }
            if (i + 1 < lines || pick(2) == 0) contents += '\n';
        }
        auto path = folder.write("file.jsonl", contents);
        for (std::uint64_t count : {1, 2, 3, 5, 8, 30, 1000})
            ASSERT_EQ(read_last_lines(path, count), reference_last_lines(contents, count))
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

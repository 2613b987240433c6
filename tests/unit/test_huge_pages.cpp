// The huge-page hint concerns the whole huge pages inside a buffer and nothing beside it, never
// fails and never changes what a buffer holds, whatever its place and size.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/base/huge_pages.h"

namespace zelmor {
namespace {

// Each row pairs a start address and a size with the range that huge_pages_inside must return. The
// addresses are plain multiples of kHugePage, so alignments are exact and no memory is touched. An
// empty AddressRange stands for "no whole page".
TEST(HugePages, OnlyWholePagesInsideTheBuffer) {
    constexpr std::uintptr_t page = kHugePage;
    struct Row {
        const char* name;
        std::uintptr_t start;
        std::size_t size;
        AddressRange pages;
    };
    // Worked row "several pages, not aligned": start 5p+17 and size 9p end at 14p+17. The first
    // boundary at or after the start is 6p and the last at or before the end is 14p, which gives
    // [6p, 14p). "A byte into the pages on either side" runs from 5p-1 to 6p+1, which gives [5p,
    // 6p).
    const std::vector<Row> rows = {
        {"nothing", 5 * page, 0, {}},
        {"exactly one page", 5 * page, page, {5 * page, 6 * page}},
        {"one page's size, not aligned: no whole page", 5 * page + 1, page, {}},
        {"a byte short of a page", 5 * page, page - 1, {}},
        {"a byte into the pages on either side", 5 * page - 1, page + 2, {5 * page, 6 * page}},
        {"from a boundary to a byte short of the third", 5 * page, 3 * page - 1, {5 * page, 7 * page}},
        {"several pages, not aligned", 5 * page + 17, 9 * page, {6 * page, 14 * page}},
        {"smaller than a page", 5 * page + 3, 4096, {}},
    };
    for (const auto& row : rows) {
        const AddressRange pages = huge_pages_inside(row.start, row.size);
        EXPECT_EQ(pages, row.pages) << row.name << ": [" << pages.begin << ", " << pages.end << ")";
        // Only a nonempty result is checked for containment, since an empty range has no place to
        // check.
        if (pages.end > pages.begin) {
            EXPECT_GE(pages.begin, row.start) << row.name;
            EXPECT_LE(pages.end, row.start + row.size) << row.name;
        }
    }
}

// Hints a std::string's storage at an offset. Its contents must match both right after the hint
// and after a 1 MiB append, which may move the string to new storage.
TEST(HugePages, TheHintKeepsEveryBuffer) {
    struct Row {
        const char* name;
        std::size_t size;
        std::size_t offset;  // from the start of the allocation
    };
    const std::vector<Row> rows = {
        {"nothing", 0, 0},
        {"smaller than a huge page", 4096, 3},
        {"several huge pages, not aligned", 9u << 20, 17},
        {"several huge pages, written before and after", 5u << 20, 0},
    };
    for (const auto& row : rows) {
        std::string text(row.size + row.offset, 'a');
        // A changing letter every 4093 bytes, a step other than 4096, puts marks at shifting
        // places within pages. A lost or swapped page would then change the text.
        for (std::size_t i = 0; i < text.size(); i += 4093) text[i] = static_cast<char>('a' + i % 26);
        const std::string before = text;
        prefer_huge_pages(text.data() + row.offset, row.size);
        EXPECT_EQ(text, before) << row.name;
        text.append(1 << 20, 'z');
        EXPECT_EQ(text.substr(0, before.size()), before) << row.name;
    }
}

}  // namespace
}  // namespace zelmor

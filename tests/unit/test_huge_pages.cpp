// The huge-page hint never fails and never changes what a buffer holds, whatever its place and size.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/base/huge_pages.h"

namespace zelmor {
namespace {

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

// The tail readers' rules applied forwards to a whole window, the plainest way, and files of lines
// that test them: short, blank, not UTF-8, and longer than any read.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/base/text.h"

namespace zelmor::test {

// At most the last `count` lines kept from the last `window` bytes of `contents`.
inline std::vector<std::string> reference_tail_lines(const std::string& contents, std::uint64_t window,
                                                     std::uint64_t count) {
    const std::uint64_t start = contents.size() - std::min<std::uint64_t>(window, contents.size());
    std::vector<std::string_view> pieces;
    std::string_view rest = std::string_view(contents).substr(start);
    for (std::size_t end; (end = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(end + 1))
        pieces.push_back(rest.substr(0, end));
    if (!rest.empty()) pieces.push_back(rest);
    bool drop = start > 0;
    std::vector<std::string> kept;
    for (std::string_view piece : pieces) {
        if (piece.ends_with('\r')) piece.remove_suffix(1);
        if (!is_valid_utf8(piece)) continue;
        if (std::exchange(drop, false)) continue;
        if (!trim(piece).empty()) kept.emplace_back(trim(piece));
    }
    if (kept.size() > count) kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(count));
    return kept;
}

// A file of random lines; every fourth file is mostly lines that are not UTF-8, so that the
// dropped first line comes late, and every third one is long.
inline std::string random_tail_file(std::mt19937& random, int file) {
    auto pick = [&](std::size_t below) { return std::uniform_int_distribution<std::size_t>(0, below - 1)(random); };
    std::string contents;
    const std::size_t lines = 1 + pick(file % 3 == 0 ? 400 : 40);
    for (std::size_t i = 0; i < lines; ++i) {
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
    return contents;
}

}  // namespace zelmor::test

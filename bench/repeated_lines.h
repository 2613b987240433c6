// The benchmarks' agent files: a chunk of made-up lines written again and again up to a size.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace zelmor::bench {

// Writes `path` anew: lines 0 to `chunk_lines` - 1 made by `line`, repeated until the file holds
// at least `bytes`.
inline void write_repeated_lines(const std::filesystem::path& path, std::uintmax_t bytes, std::string (*line)(int),
                                 int chunk_lines = 8192) {
    std::string chunk;
    for (int i = 0; i < chunk_lines; ++i) chunk += line(i);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (std::uintmax_t written = 0; written < bytes; written += chunk.size())
        out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace zelmor::bench

// SHA-256 digests against published vectors, the block boundaries included (digests taken with
// coreutils' sha256sum, an implementation of its own).
#include <gtest/gtest.h>

#include <string>

#include "common/base/sha256.h"

namespace zelmor {
namespace {

TEST(Sha256, PublishedDigests) {
    struct Row {
        std::string input;
        const char* digest;
    };
    const Row rows[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& row : rows) EXPECT_EQ(sha256_hex(row.input), row.digest) << row.input.size() << " bytes";
}

// A message of 55 bytes is the longest whose padding fits its own block; 56 to 63 need a second
// one; 64 fills a block exactly. The same again one block later.
TEST(Sha256, BlockBoundaries) {
    struct Row {
        std::string input;
        const char* digest;
    };
    const Row rows[] = {
        {std::string(0, 'a'), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
        {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
        {std::string(65, 'a'), "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
        {std::string(119, 'a'), "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
        {std::string(120, 'a'), "2f3d335432c70b580af0e8e1b3674a7c020d683aa5f73aaaedfdc55af904c21c"},
        {std::string(127, 'a'), "c57e9278af78fa3cab38667bef4ce29d783787a2f731d4e12200270f0c32320a"},
        {std::string(128, 'a'), "6836cf13bac400e9105071cd6af47084dfacad4e5e302c94bfed24e013afb73e"},
        // Bytes with the high bit set, which a signed char would turn negative.
        {std::string(55, '\xff'), "aadaed00a3c5fbb8072ae7f1984ba8199fbe5272de427d11eaf31583af37db51"},
        {std::string(64, '\xff'), "8667e718294e9e0df1d30600ba3eeb201f764aad2dad72748643e4a285e1d1f7"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(sha256_hex(row.input), row.digest)
            << row.input.size() << " bytes of " << (row.input.starts_with('\xff') ? "0xff" : "'a'");
}

// The stream digest of a text cut into pieces equals the one-shot digest, however it is cut.
TEST(Sha256Stream, AnyCuttingGivesTheOneShotDigest) {
    std::string input;
    for (std::size_t i = 0; i < 5000; ++i) input += static_cast<char>((i * 131 + 7) & 0xff);
    struct Row {
        const char* label;
        std::size_t piece;  // 0: no update at all
        std::size_t length;
    };
    const Row rows[] = {
        {"nothing given", 0, 0},
        {"empty pieces", 1, 0},
        {"byte by byte", 1, 300},
        {"pieces across block ends", 63, 5000},
        {"one piece", 5000, 5000},
    };
    for (const auto& row : rows) {
        const std::string_view text(input.data(), row.length);
        Sha256Stream stream;
        if (row.piece > 0 && text.empty()) stream.update({});
        if (row.piece > 0)
            for (std::size_t at = 0; at < text.size(); at += row.piece) stream.update(text.substr(at, row.piece));
        EXPECT_EQ(hex_text(stream.finish()), sha256_hex(text)) << row.label;
    }
}

}  // namespace
}  // namespace zelmor

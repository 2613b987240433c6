// SHA-256 digests against published vectors and, around every block boundary, against a plain
// one-shot digest of the crypto library.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "common/base/sha256.h"

namespace zelmor {
namespace {

std::string reference_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text += kHex[digest[i] >> 4];
        text += kHex[digest[i] & 0x0f];
    }
    return text;
}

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

TEST(Sha256, EveryLengthAroundTheBlockBoundariesMatchesTheCryptoLibrary) {
    std::string input;
    for (std::size_t length = 0; length <= 300; ++length) {
        EXPECT_EQ(sha256_hex(input), reference_hex(input)) << length << " bytes";
        input += static_cast<char>((length * 131 + 7) & 0xff);  // every byte value, high bit included
    }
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

// SHA-256 through OpenSSL's libcrypto, high nibble first. The library is loaded at the first digest:
// most runs of the programs take none, and loading it costs more than the rest of the runner's start.
#include "common/base/sha256.h"

#include <openssl/evp.h>
#include <openssl/opensslv.h>

#include <stdexcept>

#include "common/base/shared_library.h"

namespace zelmor {

namespace {

#define ZELMOR_SONAME_VERSION(v) #v
#define ZELMOR_SONAME(v) "libcrypto.so." ZELMOR_SONAME_VERSION(v)
// The library of the headers this file is built with.
inline constexpr const char* kCryptoLibrary = ZELMOR_SONAME(OPENSSL_SHLIB_VERSION);
#undef ZELMOR_SONAME
#undef ZELMOR_SONAME_VERSION

// The libcrypto entry points a digest takes.
struct Crypto {
    decltype(&::EVP_sha256) sha256;
    decltype(&::EVP_Digest) digest;
};

Result<Crypto> load_crypto() {
    auto library = SharedLibrary::open(kCryptoLibrary, "the digest library");
    if (!library) return fail(std::move(library.error()));
    Crypto crypto{};
    Status bound = library->bind("EVP_sha256", crypto.sha256);
    if (bound) bound = library->bind("EVP_Digest", crypto.digest);
    if (!bound) return fail(bound.error());
    return crypto;
}

// Loaded once per process, by whichever thread asks first. A digest is never computed without the
// library: the caller's command answers the error.
const Crypto& crypto() {
    static const Result<Crypto> loaded = load_crypto();
    if (!loaded) throw std::runtime_error(loaded.error());
    return *loaded;
}

}  // namespace

Sha256Digest sha256(std::string_view bytes) {
    const Crypto& c = crypto();
    Sha256Digest digest{};
    unsigned int length = 0;
    if (c.digest(bytes.data(), bytes.size(), digest.data(), &length, c.sha256(), nullptr) != 1 ||
        length != digest.size())
        throw std::runtime_error("the digest library could not compute a SHA-256 digest");
    return digest;
}

std::string sha256_hex(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    const Sha256Digest digest = sha256(bytes);
    std::string text;
    text.reserve(digest.size() * 2);
    for (unsigned char byte : digest) {
        text += kHex[byte >> 4];
        text += kHex[byte & 0x0f];
    }
    return text;
}

}  // namespace zelmor

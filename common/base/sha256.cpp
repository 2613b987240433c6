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
    decltype(&::EVP_MD_CTX_new) context_new;
    decltype(&::EVP_MD_CTX_free) context_free;
    decltype(&::EVP_DigestInit_ex) init;
    decltype(&::EVP_DigestUpdate) update;
    decltype(&::EVP_DigestFinal_ex) final;
};

Result<Crypto> load_crypto() {
    auto library = SharedLibrary::open(kCryptoLibrary, "the digest library");
    if (!library) return fail(std::move(library.error()));
    Crypto crypto{};
    Status bound;
    auto need = [&](const char* name, auto& target) {
        if (bound) bound = library->bind(name, target);
    };
    need("EVP_sha256", crypto.sha256);
    need("EVP_Digest", crypto.digest);
    need("EVP_MD_CTX_new", crypto.context_new);
    need("EVP_MD_CTX_free", crypto.context_free);
    need("EVP_DigestInit_ex", crypto.init);
    need("EVP_DigestUpdate", crypto.update);
    need("EVP_DigestFinal_ex", crypto.final);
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

constexpr const char* kDigestFailed = "the digest library could not compute a SHA-256 digest";

}  // namespace

Sha256Digest sha256(std::string_view bytes) {
    const Crypto& c = crypto();
    Sha256Digest digest{};
    unsigned int length = 0;
    if (c.digest(bytes.data(), bytes.size(), digest.data(), &length, c.sha256(), nullptr) != 1 ||
        length != digest.size())
        throw std::runtime_error(kDigestFailed);
    return digest;
}

std::string hex_text(const Sha256Digest& digest) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(digest.size() * 2);
    for (unsigned char byte : digest) {
        text += kHex[byte >> 4];
        text += kHex[byte & 0x0f];
    }
    return text;
}

std::string sha256_hex(std::string_view bytes) { return hex_text(sha256(bytes)); }

struct Sha256Stream::Context {
    EVP_MD_CTX* context = nullptr;
    bool failed = false;  // a failed update makes the digest unusable; finish() says so

    ~Context() {
        if (context) crypto().context_free(context);
    }
};

Sha256Stream::Sha256Stream() : context_(std::make_unique<Context>()) {
    const Crypto& c = crypto();
    context_->context = c.context_new();
    if (!context_->context || c.init(context_->context, c.sha256(), nullptr) != 1)
        throw std::runtime_error(kDigestFailed);
}

Sha256Stream::~Sha256Stream() = default;
Sha256Stream::Sha256Stream(Sha256Stream&&) noexcept = default;
Sha256Stream& Sha256Stream::operator=(Sha256Stream&&) noexcept = default;

void Sha256Stream::update(std::string_view bytes) {
    if (!context_ || context_->failed) return;
    if (crypto().update(context_->context, bytes.data(), bytes.size()) != 1) context_->failed = true;
}

Sha256Digest Sha256Stream::finish() {
    Sha256Digest digest{};
    unsigned int length = 0;
    const bool ok = context_ && !context_->failed &&
                    crypto().final(context_->context, digest.data(), &length) == 1 && length == digest.size();
    context_.reset();
    if (!ok) throw std::runtime_error(kDigestFailed);
    return digest;
}

}  // namespace zelmor

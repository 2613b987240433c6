// The embedded asset table and the Brotli decoder that serves it.
#include <brotli/decode.h>

#include <cstdint>

#include "ui/shell/embedded.h"

namespace zelmor::ui {

std::optional<std::string> brotli_decode(std::span<const unsigned char> stored) {
    constexpr std::size_t window = 4096;
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (state == nullptr) return std::nullopt;
    std::string out;
    out.reserve(stored.size());
    const std::uint8_t* next_in = stored.data();
    std::size_t left = stored.size();
    std::uint8_t buffer[window];
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
    for (;;) {
        // Offer at most one input window at a time.
        std::size_t chunk = left < window ? left : window;
        std::size_t avail_in = chunk;
        const std::uint8_t* in = next_in;
        std::size_t avail_out = window;
        std::uint8_t* next_out = buffer;
        result = BrotliDecoderDecompressStream(state, &avail_in, &in, &avail_out, &next_out, nullptr);
        std::size_t consumed = chunk - avail_in;
        next_in += consumed;
        left -= consumed;
        out.append(reinterpret_cast<const char*>(buffer), window - avail_out);
        if (result == BROTLI_DECODER_RESULT_SUCCESS) break;
        if (result == BROTLI_DECODER_RESULT_ERROR) break;
        if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT && left == 0) break;
    }
    BrotliDecoderDestroyInstance(state);
    // Bytes after the end of the stream make it invalid too.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || left != 0) return std::nullopt;
    return out;
}

EmbeddedAssets embedded_asset_table() {
    return EmbeddedAssets{embedded_files(), embedded_script_hashes(), {}, &brotli_decode};
}

}  // namespace zelmor::ui

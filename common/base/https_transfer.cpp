// One GET on its libcurl handle: the request's headers and address checked and made, the handle set
// up, the answer's headers and body taken as they arrive, and the outcome once it has ended.
#include "common/base/https_transfer.h"

#include <algorithm>
#include <limits>
#include <string_view>
#include <utility>

namespace zelmor::https {

namespace {

// A control character other than tab would end the header line early or split it in two.
bool valid_header_value(std::string_view value) {
    for (unsigned char c : value)
        if ((c < 32 && c != '\t') || c == 127) return false;
    return true;
}

// The bound halved as often as still leaves room: each step at least doubles the last, so the
// string adds no growth of its own, and the last step is the bound itself. A body near the bound
// thus never holds much more than the bound in memory, even while it is moved to a larger block.
std::size_t next_capacity(std::size_t needed, std::size_t bound) {
    constexpr std::size_t kFirst = 16 * 1024;
    std::size_t capacity = bound;
    while (capacity / 2 >= needed && capacity / 2 >= kFirst) capacity /= 2;
    return capacity;
}

std::string too_long_text(std::uint64_t max_body) {
    return "the answer's body is longer than the limit of " + std::to_string(max_body) + " bytes";
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    const std::string_view line(data, length);
    if (line == "\r\n" || line == "\n") {
        long code = 0;
        curl().easy_getinfo(transfer->handle, CURLINFO_RESPONSE_CODE, &code);
        // Interim 1xx answers are followed by another header block.
        if (code >= 200 && transfer->final_status == 0) {
            transfer->final_status = code;
            if (code > 299) {
                transfer->refused = true;
                return 0;
            }
            // An announced length within the bound is taken in one piece, without regrowing.
            curl_off_t announced = -1;
            if (!transfer->sink &&
                curl().easy_getinfo(transfer->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
                announced > 0 && static_cast<std::uint64_t>(announced) <= transfer->max_body)
                transfer->body.reserve(static_cast<std::size_t>(announced));
        }
    }
    return length;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    if (transfer->refused) return 0;
    const std::size_t length = size * count;
    // A server that never stops sending must not grow the body, or the file, without end.
    if (length > transfer->max_body - transfer->received) {
        transfer->too_long = true;
        return 0;
    }
    transfer->received += length;
    if (transfer->sink) {
        if (auto taken = transfer->sink(std::string_view(data, length)); !taken) {
            transfer->sink_error = taken.error().empty() ? "the body's receiver refused it" : std::move(taken.error());
            return 0;
        }
        return length;
    }
    std::string& body = transfer->body;
    if (body.size() + length > body.capacity())
        body.reserve(next_capacity(body.size() + length, static_cast<std::size_t>(transfer->max_body)));
    body.append(data, length);
    return length;
}

std::string describe(CURLcode code, const char* detail) {
    std::string text = curl().easy_strerror(code);
    if (detail[0] != '\0') {
        std::string_view extra(detail);
        while (!extra.empty() && (extra.back() == '\n' || extra.back() == '\r')) extra.remove_suffix(1);
        text += ": ";
        text += extra;
    }
    return text;
}

}  // namespace

Transfer::~Transfer() {
    if (!loaded_curl().ready) return;
    if (handle) curl().easy_cleanup(handle);
    if (header_list) curl().slist_free_all(header_list);
    if (address) curl().url_cleanup(address);
}

std::expected<void, Failure> prepare_transfer(Transfer& transfer, const std::string& url_text) {
    for (const auto& [name, value] : transfer.headers) {
        if (!valid_header_value(value))
            return std::unexpected(Failure{Failure::Stage::no_answer, "invalid value for header " + name});
        // "Name:" alone would remove the header; "Name;" sends it with an empty value.
        const std::string line = value.empty() ? name + ";" : name + ": " + value;
        curl_slist* extended = curl().slist_append(transfer.header_list, line.c_str());
        if (!extended) return std::unexpected(Failure{Failure::Stage::no_answer, "out of memory for request headers"});
        transfer.header_list = extended;
    }

    // The address is handed on as a C string: a NUL inside would silently cut it.
    if (url_text.find('\0') != std::string::npos)
        return std::unexpected(Failure{Failure::Stage::no_answer, "invalid URL: it holds a NUL character"});
    transfer.address = curl().url();
    if (!transfer.address)
        return std::unexpected(Failure{Failure::Stage::no_answer, "out of memory for the request address"});
    // No scheme guessing: an address without its scheme is unusable, as an empty one is.
    if (CURLUcode rc = curl().url_set(transfer.address, CURLUPART_URL, url_text.c_str(), 0); rc != CURLUE_OK)
        return std::unexpected(
            Failure{Failure::Stage::no_answer, "invalid URL " + url_text + ": " + curl().url_strerror(rc)});
    return {};
}

std::expected<void, Failure> open_transfer(Transfer& transfer, std::chrono::milliseconds left) {
    CURL* h = curl().easy_init();
    if (!h) return std::unexpected(Failure{Failure::Stage::build, "failed to initialise the HTTPS client"});
    transfer.handle = h;
    const auto& c = curl();
    c.easy_setopt(h, CURLOPT_PRIVATE, &transfer);
    c.easy_setopt(h, CURLOPT_CURLU, transfer.address);
    c.easy_setopt(h, CURLOPT_HTTPGET, 1L);
    c.easy_setopt(h, CURLOPT_HTTPHEADER, transfer.header_list);
    c.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::chrono::milliseconds::rep>(left.count(), 1)));
    c.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, transfer.verify_tls ? 1L : 0L);
    c.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, transfer.verify_tls ? 2L : 0L);
    // One store of trusted roots is then kept for every verified transfer of the network thread,
    // rather than one read from the whole bundle per request.
    if (transfer.verify_tls && loaded_curl().drop_default_ca_folder) c.easy_setopt(h, CURLOPT_CAPATH, nullptr);
    c.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    c.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Every request has a connection of its own, opened for it and closed after it.
    c.easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    c.easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    // Time-outs must not raise signals in a program with several threads.
    c.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    c.easy_setopt(h, CURLOPT_ERRORBUFFER, transfer.error);
    c.easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    c.easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    c.easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    c.easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    // An announced length past the bound ends the transfer before any of the body is read.
    c.easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE,
                  static_cast<curl_off_t>(std::min<std::uint64_t>(
                      transfer.max_body, static_cast<std::uint64_t>(std::numeric_limits<curl_off_t>::max()))));
    return {};
}

Outcome transfer_outcome(Transfer& transfer, CURLcode rc) {
    if (transfer.refused) return Answer{transfer.final_status, {}};
    if (rc == CURLE_FILESIZE_EXCEEDED && transfer.final_status == 0) {
        // The length is announced among the headers, so the final status may not have been seen.
        long code = 0;
        curl().easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &code);
        if (code > 299) return Answer{code, {}};
        transfer.final_status = code;
        transfer.too_long = true;
    }
    if (transfer.too_long) return std::unexpected(Failure{Failure::Stage::body, too_long_text(transfer.max_body)});
    if (!transfer.sink_error.empty()) return std::unexpected(Failure{Failure::Stage::body, transfer.sink_error});
    if (rc == CURLE_OK) {
        long code = transfer.final_status;
        if (code == 0) curl().easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &code);
        return Answer{code, std::move(transfer.body)};
    }
    return ended_outcome(transfer, describe(rc, transfer.error));
}

Outcome ended_outcome(const Transfer& transfer, std::string message) {
    const auto stage = transfer.final_status != 0 ? Failure::Stage::body : Failure::Stage::no_answer;
    return std::unexpected(Failure{stage, std::move(message)});
}

}  // namespace zelmor::https

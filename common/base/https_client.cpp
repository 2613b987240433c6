// One GET per libcurl easy handle, with the management server's key rules and status texts.
// libcurl and the TLS stack behind it are loaded on first use: most runs of the programs never
// talk to the server and should not pay for loading them.
#include "common/base/https_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>

#include "common/base/agent_file.h"
#include "common/base/shared_library.h"
#include "common/base/text.h"

namespace zelmor::https {

namespace {

inline constexpr const char* kCurlLibrary = "libcurl.so.4";

// The libcurl entry points this client calls.
struct Curl {
    decltype(&::curl_global_init) global_init;
    decltype(&::curl_easy_init) easy_init;
    decltype(&::curl_easy_cleanup) easy_cleanup;
    decltype(&::curl_easy_reset) easy_reset;
    decltype(&::curl_easy_setopt) easy_setopt;
    decltype(&::curl_easy_perform) easy_perform;
    decltype(&::curl_easy_getinfo) easy_getinfo;
    decltype(&::curl_easy_strerror) easy_strerror;
    decltype(&::curl_slist_append) slist_append;
    decltype(&::curl_slist_free_all) slist_free_all;
    decltype(&::curl_url) url;
    decltype(&::curl_url_cleanup) url_cleanup;
    decltype(&::curl_url_set) url_set;
    decltype(&::curl_url_strerror) url_strerror;
};

struct Loaded {
    Curl curl{};
    bool ready = false;
    std::string error;  // why the library is unusable, when it is
};

Loaded load_curl() {
    Loaded loaded;
    auto library = SharedLibrary::open(kCurlLibrary, "the HTTPS client library");
    if (!library) {
        loaded.error = std::move(library.error());
        return loaded;
    }
    Curl& c = loaded.curl;
    Status bound;
    auto need = [&](const char* name, auto& target) {
        if (bound) bound = library->bind(name, target);
    };
    need("curl_global_init", c.global_init);
    need("curl_easy_init", c.easy_init);
    need("curl_easy_cleanup", c.easy_cleanup);
    need("curl_easy_reset", c.easy_reset);
    need("curl_easy_setopt", c.easy_setopt);
    need("curl_easy_perform", c.easy_perform);
    need("curl_easy_getinfo", c.easy_getinfo);
    need("curl_easy_strerror", c.easy_strerror);
    need("curl_slist_append", c.slist_append);
    need("curl_slist_free_all", c.slist_free_all);
    need("curl_url", c.url);
    need("curl_url_cleanup", c.url_cleanup);
    need("curl_url_set", c.url_set);
    need("curl_url_strerror", c.url_strerror);
    if (!bound) {
        loaded.error = bound.error();
        return loaded;
    }
    if (CURLcode rc = c.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
        loaded.error = std::string("the HTTPS client library could not be initialised: ") + c.easy_strerror(rc);
        return loaded;
    }
    loaded.ready = true;
    return loaded;
}

// Loaded and initialised once per process, by whichever thread asks first.
const Loaded& loaded_curl() {
    static std::once_flag once;
    static Loaded loaded;
    std::call_once(once, [] { loaded = load_curl(); });
    return loaded;
}

// Only called once a client has been built, so the library is there.
const Curl& curl() { return loaded_curl().curl; }

struct UrlDeleter {
    void operator()(CURLU* url) const { curl().url_cleanup(url); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl().slist_free_all(list); }
};

// Codes and phrases of the HTTP status code registry.
struct Phrase {
    long code;
    std::string_view text;
};
constexpr Phrase kPhrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

// A control character other than tab would end the header line early or split it in two.
bool valid_header_value(std::string_view value) {
    for (unsigned char c : value)
        if ((c < 32 && c != '\t') || c == 127) return false;
    return true;
}

struct Transfer {
    CURL* handle = nullptr;
    long final_status = 0;  // set once the headers of the final answer have arrived
    bool refused = false;   // a status outside 200..299: the body is not wanted
    bool too_long = false;  // the body went past max_body
    std::size_t max_body = 0;
    std::string body;
};

// The bound halved as often as still leaves room: each step at least doubles the last, so the
// string adds no growth of its own, and the last step is the bound itself. A body near the bound
// thus never holds much more than the bound in memory, even while it is moved to a larger block.
std::size_t next_capacity(std::size_t needed, std::size_t bound) {
    constexpr std::size_t kFirst = 16 * 1024;
    std::size_t capacity = bound;
    while (capacity / 2 >= needed && capacity / 2 >= kFirst) capacity /= 2;
    return capacity;
}

std::string too_long_text(std::size_t max_body) {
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
            if (curl().easy_getinfo(transfer->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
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
    // A server that never stops sending must not grow the body without end.
    std::string& body = transfer->body;
    if (length > transfer->max_body - body.size()) {
        transfer->too_long = true;
        return 0;
    }
    if (body.size() + length > body.capacity()) body.reserve(next_capacity(body.size() + length, transfer->max_body));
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

std::string_view base_address(std::string_view server_url) {
    while (!server_url.empty() && server_url.back() == '/') server_url.remove_suffix(1);
    return server_url;
}

std::string resolve_api_key(std::string setting, const std::filesystem::path& base_dir) {
    if (!setting.empty()) return setting;
    // The key file is the agent's: a regular file or nothing, read within the usual bound.
    auto content = read_agent_file(base_dir / kKeyFileName);
    if (!content || !is_valid_utf8(*content)) return {};
    return std::string(trim(*content));
}

std::string status_text(long code) {
    for (const auto& phrase : kPhrases)
        if (phrase.code == code) return std::to_string(code) + " " + std::string(phrase.text);
    return std::to_string(code) + " <unknown status code>";
}

std::expected<Client, Failure> Client::build(bool verify_tls, std::chrono::milliseconds timeout) {
    const Loaded& loaded = loaded_curl();
    if (!loaded.ready) return std::unexpected(Failure{Failure::Stage::build, loaded.error});
    CURL* handle = loaded.curl.easy_init();
    if (!handle) return std::unexpected(Failure{Failure::Stage::build, "failed to initialise the HTTPS client"});
    return Client(handle, verify_tls, timeout);
}

Client::Client(void* handle, bool verify_tls, std::chrono::milliseconds timeout)
    : handle_(handle), verify_tls_(verify_tls), timeout_(timeout) {}

Client::Client(Client&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), verify_tls_(other.verify_tls_), timeout_(other.timeout_) {}

Client& Client::operator=(Client&& other) noexcept {
    if (this != &other) {
        if (handle_) curl().easy_cleanup(static_cast<CURL*>(handle_));
        handle_ = std::exchange(other.handle_, nullptr);
        verify_tls_ = other.verify_tls_;
        timeout_ = other.timeout_;
    }
    return *this;
}

Client::~Client() {
    if (handle_) curl().easy_cleanup(static_cast<CURL*>(handle_));
}

std::expected<Answer, Failure> Client::get(const std::string& url_text, const Headers& request_headers,
                                           std::size_t max_body) {
    CURL* h = static_cast<CURL*>(handle_);
    curl().easy_reset(h);

    std::unique_ptr<curl_slist, ListDeleter> headers;
    for (const auto& [name, value] : request_headers) {
        if (!valid_header_value(value))
            return std::unexpected(Failure{Failure::Stage::no_answer, "invalid value for header " + name});
        // "Name:" alone would remove the header; "Name;" sends it with an empty value.
        const std::string line = value.empty() ? name + ";" : name + ": " + value;
        curl_slist* extended = curl().slist_append(headers.get(), line.c_str());
        if (!extended) return std::unexpected(Failure{Failure::Stage::no_answer, "out of memory for request headers"});
        (void)headers.release();
        headers.reset(extended);
    }

    // The address is handed on as a C string: a NUL inside would silently cut it.
    if (url_text.find('\0') != std::string::npos)
        return std::unexpected(Failure{Failure::Stage::no_answer, "invalid URL: it holds a NUL character"});
    std::unique_ptr<CURLU, UrlDeleter> url(curl().url());
    if (!url) return std::unexpected(Failure{Failure::Stage::no_answer, "out of memory for the request address"});
    // No scheme guessing: an address without its scheme is unusable, as an empty one is.
    if (CURLUcode rc = curl().url_set(url.get(), CURLUPART_URL, url_text.c_str(), 0); rc != CURLUE_OK)
        return std::unexpected(
            Failure{Failure::Stage::no_answer, "invalid URL " + url_text + ": " + curl().url_strerror(rc)});

    Transfer transfer;
    transfer.handle = h;
    transfer.max_body = max_body;
    char detail[CURL_ERROR_SIZE] = {};
    curl().easy_setopt(h, CURLOPT_CURLU, url.get());
    curl().easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl().easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl().easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
    curl().easy_setopt(h, CURLOPT_SSL_VERIFYPEER, verify_tls_ ? 1L : 0L);
    curl().easy_setopt(h, CURLOPT_SSL_VERIFYHOST, verify_tls_ ? 2L : 0L);
    curl().easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl().easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Time-outs must not raise signals in a program with several threads.
    curl().easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl().easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
    curl().easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl().easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    curl().easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl().easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    // An announced length past the bound ends the transfer before any of the body is read.
    curl().easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE,
                     static_cast<curl_off_t>(std::min<std::uint64_t>(
                         max_body, static_cast<std::uint64_t>(std::numeric_limits<curl_off_t>::max()))));

    const CURLcode rc = curl().easy_perform(h);
    // The handle must not keep pointers to this call's buffers.
    curl().easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    curl().easy_setopt(h, CURLOPT_CURLU, nullptr);
    curl().easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    if (transfer.refused) return Answer{transfer.final_status, {}};
    if (rc == CURLE_FILESIZE_EXCEEDED && transfer.final_status == 0) {
        // The length is announced among the headers, so the final status may not have been seen.
        long code = 0;
        curl().easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
        if (code > 299) return Answer{code, {}};
        transfer.final_status = code;
        transfer.too_long = true;
    }
    if (transfer.too_long) return std::unexpected(Failure{Failure::Stage::body, too_long_text(max_body)});
    if (rc == CURLE_OK) {
        long code = transfer.final_status;
        if (code == 0) curl().easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
        return Answer{code, std::move(transfer.body)};
    }
    const auto stage = transfer.final_status != 0 ? Failure::Stage::body : Failure::Stage::no_answer;
    return std::unexpected(Failure{stage, describe(rc, detail)});
}

}  // namespace zelmor::https

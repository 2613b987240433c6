// Access to the management server: API-key resolution, request addresses and one GET per client.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelmor::https {

// The request header that carries the API key to the management server.
inline constexpr std::string_view kApiKeyHeader = "X-EDR-API-Key";
// The key file in the base directory, consulted when the api_key setting is empty.
inline constexpr std::string_view kKeyFileName = "kuvane-edr.key";

inline constexpr std::chrono::milliseconds kCheckTimeout{15'000};
inline constexpr std::chrono::milliseconds kDownloadTimeout{300'000};

// The server address with every trailing "/" removed, and nothing else changed.
std::string_view base_address(std::string_view server_url);

// The setting when it is not empty; otherwise the trimmed content of the key file in `base_dir`
// (a missing, unreadable or non-UTF-8 file gives the empty key, silently).
std::string resolve_api_key(std::string setting, const std::filesystem::path& base_dir);

// "404 Not Found"; a code without a registered phrase reads "599 <unknown status code>".
std::string status_text(long code);

struct Answer {
    long status = 0;
    // The whole body for a status from 200 to 299; other answers are not read past their headers.
    std::string body;

    bool success() const { return status >= 200 && status <= 299; }
};

struct Failure {
    enum class Stage {
        build,      // the client could not be set up; nothing was sent
        no_answer,  // unusable address or header, connection, TLS or time-out before the status
        body,       // the status arrived but the body could not be read completely, or it
                    // is longer than the request's bound
    };
    Stage stage;
    std::string message;  // the client's own description
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// A client for one request: certificate verification and the total time-out (from the start of
// the request until the body has been read) are its only settings; it speaks http and https only
// and follows no redirect. Drop it once its request is done: connections are never reused.
class Client {
public:
    static std::expected<Client, Failure> build(bool verify_tls, std::chrono::milliseconds timeout);

    Client(Client&&) noexcept;
    Client& operator=(Client&&) noexcept;
    ~Client();

    // One GET without a body, with exactly the given headers. A success body longer than
    // `max_body` bytes is not kept: the transfer stops there and fails at the body stage.
    std::expected<Answer, Failure> get(const std::string& url, const Headers& headers, std::size_t max_body);

private:
    Client(void* handle, bool verify_tls, std::chrono::milliseconds timeout);

    void* handle_;
    bool verify_tls_;
    std::chrono::milliseconds timeout_;
};

}  // namespace zelmor::https

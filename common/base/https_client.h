// Access to the management server: API-key resolution, request addresses and one GET per client,
// driven with every other transfer by the one network thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/base/https_request.h"
#include "common/base/network.h"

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

// A client for one request: certificate verification and the total time-out (from `since`, by
// default the client's making, until the body has been read) are its only settings; it speaks http
// and https only, follows no redirect and never reuses a connection. The request itself is driven
// by the network thread, so no thread of the caller waits for it.
class Client {
public:
    using Clock = std::chrono::steady_clock;

    static std::expected<Client, Failure> build(bool verify_tls, std::chrono::milliseconds timeout,
                                                Clock::time_point since = Clock::now(),
                                                Network& network = Network::shared());

    // One GET without a body, with exactly the given headers. A success body longer than
    // `max_body` bytes is not kept: the transfer stops there and fails at the body stage. `done`
    // is called once, on the network thread, or before this returns when nothing can be sent.
    void send(const std::string& url, const Headers& headers, std::size_t max_body, Done done) const;
    // The same with the success body handed to `sink` as it arrives instead of kept: at most
    // `max_body` bytes reach it, and a sink failure ends the transfer with the sink's text.
    void stream(const std::string& url, const Headers& headers, std::uint64_t max_body, BodySink sink,
                Done done) const;
    // send(), waiting on this thread for the outcome; never called on the network thread.
    Outcome get(const std::string& url, const Headers& headers, std::size_t max_body) const;

private:
    Client(Network& network, bool verify_tls, std::chrono::milliseconds timeout, Clock::time_point since)
        : network_(&network), verify_tls_(verify_tls), timeout_(timeout), since_(since) {}

    Network* network_;
    bool verify_tls_;
    std::chrono::milliseconds timeout_;
    Clock::time_point since_;
};

}  // namespace zelmor::https

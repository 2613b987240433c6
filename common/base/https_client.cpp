// GETs handed to the network thread as transfers, with the management server's key rules and
// status texts.
#include "common/base/https_client.h"

#include <future>
#include <memory>
#include <utility>

#include "common/base/agent_file.h"
#include "common/base/https_transfer.h"
#include "common/base/text.h"

namespace zelmor::https {

namespace {

// Codes and phrases of the HTTP status code registry.
struct Phrase {
    // The code that status_text compares for equality; one entry per registered code.
    long code;
    std::string_view text;
};
// Searched from front to back by status_text, so order carries no meaning; a code left out of the
// table, such as 306, reads as unknown.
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

}  // namespace

std::string_view base_address(std::string_view server_url) {
    while (!server_url.empty() && server_url.back() == '/') server_url.remove_suffix(1);
    return server_url;
}

std::string resolve_api_key(std::string setting, const std::filesystem::path& base_dir) {
    // A non-empty setting wins as it stands, untrimmed, even when it is only spaces.
    if (!setting.empty()) return setting;
    // The key file is the agent's: a regular file or nothing, read within the usual bound.
    auto content = read_agent_file(base_dir / kKeyFileName);
    // A file that cannot be read or is not valid UTF-8 yields the empty key rather than an error.
    if (!content || !is_valid_utf8(*content)) return {};
    return std::string(trim(*content));
}

std::string status_text(long code) {
    for (const auto& phrase : kPhrases)
        if (phrase.code == code) return std::to_string(code) + " " + std::string(phrase.text);
    return std::to_string(code) + " <unknown status code>";
}

std::expected<Client, Failure> Client::build(bool verify_tls, std::chrono::milliseconds timeout,
                                             Clock::time_point since, Network& network) {
    // Both checks fail at the build stage before any Client exists, so no request can reach an
    // unloaded libcurl or a stopped network thread.
    const LoadedCurl& loaded = loaded_curl();
    if (!loaded.ready) return std::unexpected(Failure{Failure::Stage::build, loaded.error});
    if (auto running = network.ready(); !running)
        return std::unexpected(Failure{Failure::Stage::build, std::move(running.error())});
    // The client keeps a pointer to `network`, which must outlive it.
    return Client(network, verify_tls, timeout, since);
}

void Client::send(const std::string& url, const Headers& headers, std::size_t max_body, Done done) const {
    // An empty sink makes on_body keep the success body in the transfer instead of streaming it.
    stream(url, headers, max_body, {}, std::move(done));
}

void Client::stream(const std::string& url, const Headers& headers, std::uint64_t max_body, BodySink sink,
                    Done done) const {
    auto transfer = std::make_unique<Transfer>();
    transfer->headers = headers;
    transfer->verify_tls = verify_tls_;
    transfer->max_body = max_body;
    // Every request of this client shares one deadline, counted from `since_`: with a 15 s
    // time-out, a request started 10 s after the client was made has about 5 s left.
    transfer->deadline = since_ + timeout_;
    transfer->sink = std::move(sink);
    // Headers and address are checked on the caller's thread, so a bad request fails before it is
    // queued.
    if (auto prepared = prepare_transfer(*transfer, url); !prepared) {
        // The transfer is freed before `done` runs, and `done` runs on the caller's thread before
        // stream returns.
        transfer.reset();
        done(std::unexpected(std::move(prepared.error())));
        return;
    }
    // `done` moves in only after preparation succeeds, because the failure path above still calls
    // it.
    transfer->done = std::move(done);
    network_->submit(std::move(transfer));
}

Outcome Client::get(const std::string& url, const Headers& headers, std::size_t max_body) const {
    // The network thread would wait for itself.
    if (Network::on_network_thread())
        return std::unexpected(Failure{Failure::Stage::build, "a request cannot be awaited on the network thread"});
    std::promise<Outcome> outcome;
    auto future = outcome.get_future();
    // Capturing the promise by reference holds because future.get() below returns only after the
    // single call of `done` has set the value.
    send(url, headers, max_body, [&outcome](Outcome result) { outcome.set_value(std::move(result)); });
    return future.get();
}

}  // namespace zelmor::https

// One GET as the network thread drives it: the request, its libcurl handle and what has arrived.
// Internal to common/base: the client makes it, the network thread drives it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include "common/base/curl_library.h"
#include "common/base/https_request.h"

namespace zelmor::https {

struct Transfer {
    // The request, as its client made it.
    Headers headers;
    bool verify_tls = true;
    std::uint64_t max_body = 0;
    std::chrono::steady_clock::time_point deadline;
    BodySink sink;  // empty: a success body is kept in `body`
    Done done;

    // Made before the transfer is handed over: a request that cannot be sent fails at once.
    curl_slist* header_list = nullptr;
    CURLU* address = nullptr;

    // While the network thread drives it.
    CURL* handle = nullptr;
    char error[CURL_ERROR_SIZE] = {};
    long final_status = 0;  // set once the headers of the final answer have arrived
    bool refused = false;   // a status outside 200..299: the body is not wanted
    bool too_long = false;  // the body went past max_body
    std::uint64_t received = 0;
    std::string body;
    std::string sink_error;  // the sink's failure, which stopped the transfer

    Transfer() = default;
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    ~Transfer();
};

// Checks the headers and the address and makes their libcurl forms; a failure is no answer.
std::expected<void, Failure> prepare_transfer(Transfer& transfer, const std::string& url);
// Makes the handle, with the time the request has left; on the network thread.
std::expected<void, Failure> open_transfer(Transfer& transfer, std::chrono::milliseconds left);
// The outcome of a transfer that libcurl has finished with `code`.
Outcome transfer_outcome(Transfer& transfer, CURLcode code);
// The outcome of a transfer ended before libcurl finished it: no answer, or a body failure once
// the status had arrived.
Outcome ended_outcome(const Transfer& transfer, std::string message);

}  // namespace zelmor::https

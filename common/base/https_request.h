// What one GET is made of on both floors of the network: its headers, its answer or failure, and
// the calls that take its body and its outcome.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/base/result.h"

namespace zelmor::https {

struct Answer {
    long status = 0;
    // The whole body for a status from 200 to 299 (empty when it went to a sink); other answers
    // are not read past their headers.
    std::string body;

    bool success() const { return status >= 200 && status <= 299; }
};

struct Failure {
    enum class Stage {
        build,      // the client could not be set up; nothing was sent
        no_answer,  // unusable address or header, connection, TLS or time-out before the status
        body,       // the status arrived but the body could not be read completely, or it
                    // is longer than the request's bound, or its sink refused it
    };
    Stage stage;
    std::string message;  // the client's own description, or the sink's
};

using Headers = std::vector<std::pair<std::string, std::string>>;
using Outcome = std::expected<Answer, Failure>;
// Called once per request with its outcome.
using Done = std::function<void(Outcome)>;
// Takes the success body piece by piece; a failure stops the transfer.
using BodySink = std::function<Status(std::string_view piece)>;

}  // namespace zelmor::https

// One input line of the headless runner as a bridge request.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/base/json_reader.h"
#include "common/base/result.h"
#include "ui/bridge_policy.h"

namespace zelmor::ui {

struct RequestLine {
    std::string id = "null";        // the line's `id` as it was written, "null" when it has none
    Result<BridgeRequest> request;  // or the answer's error text ("bad request: ...")
};

// Nothing for a line of blanks, tabs and carriage returns only. Requests carry `key` unless the
// line gives its own.
std::optional<RequestLine> parse_request_line(std::string_view line, const std::string& key);

}  // namespace zelmor::ui

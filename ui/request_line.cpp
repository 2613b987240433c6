// The headless runner's request lines: one JSON object a line, read by the strict reader.
#include "ui/request_line.h"

#include <utility>

namespace zelmor::ui {

namespace {

// The byte offset of a reader position (a line the runner reads holds no line feed, but a
// caller's text may).
std::size_t offset_of(std::string_view text, JsonPosition at) {
    std::size_t start = 0;
    for (std::size_t line = 1; line < at.line; ++line) start = text.find('\n', start) + 1;
    return start + at.column;
}

// The text of a value of the line as it was written: the policy reads `args` itself, and the
// answer carries the `id` as the client wrote it.
std::string_view raw_text(std::string_view line, const JsonValue& value) {
    const std::size_t start = offset_of(line, value.start);
    return line.substr(start, offset_of(line, value.end) - start);
}

// The line's fields as a bridge request; the error says why the line is not one.
Result<BridgeRequest> to_request(std::string_view text, const JsonValue& line, const std::string& key) {
    if (!line.find("id")) return fail("missing `id`");
    const JsonValue* cmd = line.find("cmd");
    if (!cmd || cmd->kind != JsonValue::Kind::string) return fail("`cmd` must be a string");
    BridgeRequest request;
    request.key = key;
    request.command = cmd->string;
    request.args_json = "{}";
    request.window_label = "main";
    if (const JsonValue* args = line.find("args")) request.args_json = raw_text(text, *args);
    if (const JsonValue* given = line.find("key")) {
        if (given->kind != JsonValue::Kind::string) return fail("`key` must be a string");
        request.key = given->string;
    }
    if (const JsonValue* window = line.find("window")) {
        if (window->kind != JsonValue::Kind::string) return fail("`window` must be a string");
        request.window_label = window->string;
    }
    for (auto [name, flag] : {std::pair{"top_frame", &request.top_frame}, {"local_origin", &request.local_origin}}) {
        if (const JsonValue* given = line.find(name)) {
            if (given->kind != JsonValue::Kind::boolean) return fail("`" + std::string(name) + "` must be a boolean");
            *flag = given->boolean;
        }
    }
    return request;
}

}  // namespace

std::optional<RequestLine> parse_request_line(std::string_view line, const std::string& key) {
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) return std::nullopt;
    RequestLine result;
    auto parsed = read_json(line);
    if (!parsed || parsed->kind != JsonValue::Kind::object) {
        std::string why = parsed ? "not a JSON object" : parsed.error().text();
        result.request = fail("bad request: " + why);
        return result;
    }
    if (const JsonValue* id = parsed->find("id")) result.id = raw_text(line, *id);
    result.request = to_request(line, *parsed, key);
    if (!result.request) result.request = fail("bad request: " + result.request.error());
    return result;
}

}  // namespace zelmor::ui

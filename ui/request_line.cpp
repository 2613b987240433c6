// The headless runner's request lines: one JSON object a line, read by the strict reader.
#include "ui/request_line.h"

#include <charconv>
#include <cstdio>
#include <utility>

namespace zelmor::ui {

namespace {

void write_string(std::string& out, std::string_view text) {
    out += '"';
    for (char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    char buffer[8];
                    std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(c));
                    out += buffer;
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

void write_value(std::string& out, const JsonValue& value) {
    switch (value.kind) {
        case JsonValue::Kind::null: out += "null"; break;
        case JsonValue::Kind::boolean: out += value.boolean ? "true" : "false"; break;
        case JsonValue::Kind::negative: out += std::to_string(value.negative); break;
        case JsonValue::Kind::non_negative: out += std::to_string(value.non_negative); break;
        case JsonValue::Kind::floating: {
            char buffer[64];
            auto end = std::to_chars(buffer, buffer + sizeof buffer, value.floating).ptr;
            std::string number(buffer, end);
            if (number.find_first_of(".eEn") == std::string::npos) number += ".0";
            out += number;
            break;
        }
        case JsonValue::Kind::string: write_string(out, value.string); break;
        case JsonValue::Kind::array:
            out += '[';
            for (std::size_t i = 0; i < value.array.size(); ++i) {
                if (i) out += ',';
                write_value(out, value.array[i]);
            }
            out += ']';
            break;
        case JsonValue::Kind::object:
            out += '{';
            for (std::size_t i = 0; i < value.members.size(); ++i) {
                if (i) out += ',';
                write_string(out, value.members[i].first);
                out += ':';
                write_value(out, value.members[i].second);
            }
            out += '}';
            break;
    }
}

// The line's fields as a bridge request; the error says why the line is not one.
Result<BridgeRequest> to_request(const JsonValue& line, const std::string& key) {
    if (!line.find("id")) return fail("missing `id`");
    const JsonValue* cmd = line.find("cmd");
    if (!cmd || cmd->kind != JsonValue::Kind::string) return fail("`cmd` must be a string");
    BridgeRequest request;
    request.key = key;
    request.command = cmd->string;
    request.args_json = "{}";
    request.window_label = "main";
    if (const JsonValue* args = line.find("args")) request.args_json = json_text(*args);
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

std::string json_text(const JsonValue& value) {
    std::string out;
    write_value(out, value);
    return out;
}

std::optional<RequestLine> parse_request_line(std::string_view line, const std::string& key) {
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) return std::nullopt;
    RequestLine result;
    auto parsed = read_json(line);
    if (!parsed || parsed->kind != JsonValue::Kind::object) {
        std::string why = parsed ? "not a JSON object" : parsed.error().text();
        result.request = fail("bad request: " + why);
        return result;
    }
    if (const JsonValue* id = parsed->find("id")) result.id = json_text(*id);
    result.request = to_request(*parsed, key);
    if (!result.request) result.request = fail("bad request: " + result.request.error());
    return result;
}

}  // namespace zelmor::ui

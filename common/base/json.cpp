// JSON conventions shared by every record writer and JSON Lines reader.
#include "common/base/json.h"

#include "common/base/json_reader.h"
#include "common/base/json_string.h"

namespace zelmor {

namespace {

constexpr auto kReplace = nlohmann::json::error_handler_t::replace;

// What the parser must not see: a NUL byte, which it takes for the end of the text (so that
// `{"id":"b"}\0{"id":"c"}` would read as the first value), and nesting deeper than the limit,
// which it would build and the writer would then recurse through. Brackets are counted outside
// strings; on text that is not JSON the count may be off, but the parser refuses that text anyway.
bool within_untyped_limits(std::string_view text) {
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\0') return false;
        if (in_string) {
            if (c == '"') {
                in_string = false;
            } else if (c == '\\' && i + 1 < text.size() && text[i + 1] != '\0') {
                ++i;
            }
            continue;
        }
        switch (c) {
            case '"': in_string = true; break;
            case '[':
            case '{':
                if (++depth > kJsonNestingLimit) return false;
                break;
            case ']':
            case '}': --depth; break;
            default: break;
        }
    }
    return true;
}

}  // namespace

std::string compact(const OJson& value) { return value.dump(-1, ' ', false, kReplace); }
std::string compact(const Json& value) { return value.dump(-1, ' ', false, kReplace); }
std::string pretty(const OJson& value) { return value.dump(2, ' ', false, kReplace); }
std::string pretty(const Json& value) { return value.dump(2, ' ', false, kReplace); }

namespace {

// The writer's escapes; `twice` escapes each escape again, for a JSON text that itself goes into a
// JSON string.
void append_escaped(std::string& out, std::string_view text, bool twice) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::size_t run = 0;  // start of the bytes not yet copied
    for (;;) {
        unsigned high = 0;
        const std::size_t at = find_json_special(text, run, high);
        out.append(text, run, at - run);
        if (at == text.size()) return;
        const auto c = static_cast<unsigned char>(text[at]);
        run = at + 1;
        out += twice ? "\\\\" : "\\";
        switch (c) {
            case '"': out += twice ? "\\\"" : "\""; break;
            case '\\': out += twice ? "\\\\" : "\\"; break;
            case '\b': out += 'b'; break;
            case '\f': out += 'f'; break;
            case '\n': out += 'n'; break;
            case '\r': out += 'r'; break;
            case '\t': out += 't'; break;
            default:
                out += "u00";
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 0xF]);
        }
    }
}

}  // namespace

void append_json_escaped(std::string& out, std::string_view text) { append_escaped(out, text, false); }

void append_json_escaped_twice(std::string& out, std::string_view text) { append_escaped(out, text, true); }

void append_json_text(std::string& out, std::string_view text) {
    out.push_back('"');
    append_json_escaped(out, text);
    out.push_back('"');
}

std::optional<Json> parse_untyped(std::string_view text) {
    if (!within_untyped_limits(text)) return std::nullopt;
    Json value = Json::parse(text.begin(), text.end(), nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

std::optional<std::string> member_text(const Json& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<std::uint64_t> member_u64(const Json& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    // The reader keeps every integer written without a sign as unsigned: a signed one here is
    // negative, or "-0", which the strict reader takes for a floating-point zero.
    if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<std::uint64_t>();
}

}  // namespace zelmor

// JSON conventions shared by every record writer and JSON Lines reader.
#include "common/json.h"

namespace zelmor {

namespace {
constexpr auto kReplace = nlohmann::json::error_handler_t::replace;
}

std::string compact(const OJson& value) { return value.dump(-1, ' ', false, kReplace); }
std::string compact(const Json& value) { return value.dump(-1, ' ', false, kReplace); }
std::string pretty(const OJson& value) { return value.dump(2, ' ', false, kReplace); }
std::string pretty(const Json& value) { return value.dump(2, ' ', false, kReplace); }

std::optional<Json> parse_untyped(std::string_view text) {
    // nlohmann ends its input at a NUL byte and would take "{...}\0anything"; JSON has no raw NUL.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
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
    if (it == object.end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return std::nullopt;
}

}  // namespace zelmor

// Argument decoding of one request, with the dispatcher's and the JSON reader's error texts.
#include "ui/command.h"

namespace zelmor::ui {

namespace {

std::string type_error(const JsonValue& value, std::string_view expected) {
    // A negative number for an unsigned target is a value error, every other mismatch a type error.
    bool value_error = value.kind == JsonValue::Kind::negative && expected == "u64";
    return std::string(value_error ? "invalid value: " : "invalid type: ") + describe_unexpected(value) +
           ", expected " + std::string(expected);
}

// The argument object reaches the command as a map, so of repeated keys the last one counts.
const JsonValue* member_of(const JsonValue& body, std::string_view key) {
    if (body.kind != JsonValue::Kind::object) return nullptr;
    const JsonValue* found = nullptr;
    for (const auto& [name, member] : body.members)
        if (name == key) found = &member;
    return found;
}

}  // namespace

Args::Args(std::string_view command, const JsonValue& body) : command_(command), body_(body) {}

std::string Args::error(std::string_view key, std::string_view message) const {
    std::string text = "invalid args `";
    text += key;
    text += "` for command `";
    text += command_;
    text += "`: ";
    text += message;
    return text;
}

Result<const JsonValue*> Args::value(std::string_view key) const {
    const JsonValue* member = member_of(body_, key);
    if (!member) return fail(error(key, "command " + command_ + " missing required key " + std::string(key)));
    return member;
}

Result<std::string> Args::text(std::string_view key) const {
    auto member = value(key);
    if (!member) return fail(member.error());
    if ((*member)->kind != JsonValue::Kind::string) return fail(error(key, type_error(**member, "a string")));
    return (*member)->string;
}

Result<std::optional<std::string>> Args::optional_text(std::string_view key) const {
    const JsonValue* member = member_of(body_, key);
    if (!member || member->is_null()) return std::optional<std::string>();
    if (member->kind != JsonValue::Kind::string) return fail(error(key, type_error(*member, "a string")));
    return std::optional<std::string>(member->string);
}

Result<bool> Args::boolean(std::string_view key) const {
    auto member = value(key);
    if (!member) return fail(member.error());
    if ((*member)->kind != JsonValue::Kind::boolean) return fail(error(key, type_error(**member, "a boolean")));
    return (*member)->boolean;
}

Result<std::uint64_t> Args::count(std::string_view key) const {
    auto member = value(key);
    if (!member) return fail(member.error());
    if ((*member)->kind != JsonValue::Kind::non_negative) return fail(error(key, type_error(**member, "u64")));
    return (*member)->non_negative;
}

}  // namespace zelmor::ui

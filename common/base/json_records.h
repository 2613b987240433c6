// Typed records read from JSON values: object and array forms, exact member types, and the
// JSON reader's own messages and positions ("missing field `rules` at line 1 column 14").
//
// A record reader is a function from a value to the record, built on RecordReader:
//
//   std::expected<UpdateInfo, JsonError> read_update_info(const JsonValue& value, Source source) {
//       RecordReader r(value, source, "struct UpdateInfo",
//                      {"update_available", "current_version", "latest_version", "platform",
//                       "download_url", "sha256", "size_bytes"});
//       UpdateInfo info;
//       info.update_available = r.required("update_available", decode_bool);
//       info.current_version = r.optional("current_version", decode_text);
//       ...
//       info.size_bytes = r.optional("size_bytes", decode_u64);
//       if (auto done = r.finish(); !done) return std::unexpected(done.error());
//       return info;
//   }
//
//   auto info = read_text_as(body, read_update_info);     // a whole document
//   if (!info) log(info.error().text());                  // "invalid type: ... at line 1 column 30"
//
// Record readers nest: `r.required("rules", decode_list(read_rule_entry))`. Getters return the
// field's value, or a default-made one after an error; finish() gives the error the reader meets
// first in document order (a later getter call cannot hide an earlier member's fault).
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/base/json.h"
#include "common/base/json_reader.h"

namespace zelmor {

// Where the value came from.
enum class Source {
    // A JSON document read by read_json: a repeated field key is an error, errors carry positions,
    // an array form longer than the record is "trailing characters".
    text,
    // An untyped value already parsed (a command's arguments): the last of repeated keys counts,
    // members are visited in ascending key order, errors carry no position, and a longer array
    // form is "invalid length N, expected fewer elements in array".
    value,
};

template <class T>
using Decoded = std::expected<T, JsonError>;

// "invalid type: {describe_unexpected}, expected {expected}", placed where the reader reports it.
JsonError invalid_type(const JsonValue& value, Source source, std::string_view expected);
// "invalid value: {describe_unexpected}, expected {expected}" (a number outside a member's range).
JsonError invalid_value(const JsonValue& value, Source source, std::string_view expected);

// Member decoders: each takes exactly its JSON type.
Decoded<std::string> decode_text(const JsonValue& value, Source source);   // a string
Decoded<bool> decode_bool(const JsonValue& value, Source source);          // true or false
Decoded<std::uint8_t> decode_u8(const JsonValue& value, Source source);    // integers in range
Decoded<std::uint32_t> decode_u32(const JsonValue& value, Source source);
Decoded<std::uint64_t> decode_u64(const JsonValue& value, Source source);
Decoded<double> decode_f64(const JsonValue& value, Source source);         // any number
Decoded<JsonValue> decode_value(const JsonValue& value, Source source);    // anything

template <class D>
using DecodedType = typename std::invoke_result_t<D, const JsonValue&, Source>::value_type;

// A JSON array, each element read by `decode` ("expected a sequence" otherwise).
template <class D>
auto decode_list(D decode) {
    return [decode](const JsonValue& value, Source source) -> Decoded<std::vector<DecodedType<D>>> {
        if (value.kind != JsonValue::Kind::array) return std::unexpected(invalid_type(value, source, "a sequence"));
        std::vector<DecodedType<D>> out;
        out.reserve(value.array.size());
        for (const auto& element : value.array) {
            auto item = decode(element, source);
            if (!item) return std::unexpected(std::move(item.error()));
            out.push_back(std::move(*item));
        }
        return out;
    };
}

// Which JSON forms a record takes.
enum class Forms {
    object_or_array,  // an object, or an array of the field values in field order
    object_only,      // an object (records that collect their unknown keys)
};

// When the array form ends before an optional field.
enum class ShortArray {
    refused,  // "invalid length N, expected struct X with M elements"
    absent,   // the field is absent
};

class RecordReader {
public:
    // `name` is the record's expectation text ("struct RulesResponse"); `fields` all its keys in
    // declaration order (the element order of the array form).
    RecordReader(const JsonValue& value, Source source, std::string_view name,
                 std::initializer_list<std::string_view> fields, Forms forms = Forms::object_or_array)
        : RecordReader(value, source, name, std::span<const std::string_view>(fields.begin(), fields.size()), forms) {}
    RecordReader(const JsonValue& value, Source source, std::string_view name,
                 std::span<const std::string_view> fields, Forms forms = Forms::object_or_array);
    RecordReader(const RecordReader&) = delete;
    RecordReader& operator=(const RecordReader&) = delete;

    // Getters name one of the record's fields.

    // A field that must be present ("missing field `k`"); null is read by `decode` like any value.
    template <class D>
    DecodedType<D> required(std::string_view key, D decode) {
        const Slot slot = locate(key);
        if (slot.kind == Slot::Kind::none) {
            note_absent(slot);
            return {};
        }
        return take(slot, decode);
    }

    // A field that may be absent or null.
    template <class D>
    std::optional<DecodedType<D>> optional(std::string_view key, D decode, ShortArray short_array = ShortArray::refused) {
        const Slot slot = locate(key);
        if (slot.kind == Slot::Kind::none) {
            if (slot.past_array_end && short_array == ShortArray::refused) note_absent(slot);
            return std::nullopt;
        }
        if (slot.value->is_null()) return std::nullopt;
        return take(slot, decode);
    }

    // A field that takes `fallback` when absent, also when the array form ends before it;
    // null is read by `decode` like any value.
    template <class D, class T>
    DecodedType<D> defaulted(std::string_view key, D decode, T fallback) {
        const Slot slot = locate(key);
        if (slot.kind == Slot::Kind::none) return DecodedType<D>(std::move(fallback));
        return take(slot, decode);
    }

    // Members whose keys are not fields: document order with repeats (text source), or ascending
    // key order with the last of repeats (value source). Empty for the array form.
    std::vector<std::pair<std::string_view, const JsonValue*>> unknown_members() const;

    // The first error in document order, or success.
    std::expected<void, JsonError> finish();

private:
    struct Slot {
        enum class Kind { none, member, element } kind = Kind::none;
        const JsonValue* value = nullptr;
        std::size_t order = 0;        // where the reader meets it
        std::size_t field = static_cast<std::size_t>(-1);  // index in the field list
        bool past_array_end = false;  // array form shorter than the field's index
    };

    template <class D>
    DecodedType<D> take(const Slot& slot, D& decode) {
        if (failed_form_) return {};
        auto decoded = decode(*slot.value, source_);
        if (!decoded) {
            note({slot.order, 1}, std::move(decoded.error()));
            return {};
        }
        return std::move(*decoded);
    }

    Slot locate(std::string_view key) const;
    void note_absent(const Slot& slot);
    void note(std::pair<std::size_t, std::size_t> order, JsonError error);

    const JsonValue& value_;
    Source source_;
    std::string name_;
    std::vector<std::string_view> fields_;
    bool failed_form_ = false;
    // For the object form: the member index each field reads (npos when absent), and the order
    // in which the reader meets each member.
    std::vector<std::size_t> field_member_;
    std::vector<std::size_t> member_order_;
    std::optional<std::pair<std::pair<std::size_t, std::size_t>, JsonError>> first_error_;
};

// Reads a whole document and then the record: read_text_as(body, read_update_info).
template <class D>
Decoded<DecodedType<D>> read_text_as(std::string_view text, D decode) {
    auto value = read_json(text);
    if (!value) return std::unexpected(std::move(value.error()));
    return decode(*value, Source::text);
}

// The value as an untyped JSON value (keys sorted, the last of repeated keys wins).
Json to_untyped(const JsonValue& value);

}  // namespace zelmor

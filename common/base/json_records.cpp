// Typed record reading over JsonValue with the JSON reader's messages, order and positions.
#include "common/base/json_records.h"

#include <algorithm>
#include <cassert>
#include <limits>
#include <map>
#include <string>

namespace zelmor {

namespace {

// Serves both as "no member" or "no field" and as the largest error order, so an error noted at
// {kLast, kLast} sorts after every other one.
constexpr std::size_t kLast = std::numeric_limits<std::size_t>::max();

bool is_container(const JsonValue& value) {
    return value.kind == JsonValue::Kind::array || value.kind == JsonValue::Kind::object;
}

// A scalar is reported after it is read, an array or object before its opening bracket.
JsonPosition type_error_position(const JsonValue& value, Source source) {
    if (source == Source::value) return {0, 0};
    // Example: for `{"a": [1` the array is reported where reading stood before `[`, while a scalar
    // `5` is reported after its last digit.
    return is_container(value) ? value.start : value.end;
}

JsonPosition end_position(const JsonValue& value, Source source) {
    if (source == Source::value) return {0, 0};
    return value.end;
}

// Integers above T's maximum and all negative integers are "invalid value" (for example 300 as
// u8); any other kind, including floating point, is "invalid type".
template <class T>
Decoded<T> decode_unsigned(const JsonValue& value, Source source, std::string_view name) {
    switch (value.kind) {
        case JsonValue::Kind::non_negative:
            if (value.non_negative > std::numeric_limits<T>::max())
                return std::unexpected(invalid_value(value, source, name));
            return static_cast<T>(value.non_negative);
        case JsonValue::Kind::negative:
            return std::unexpected(invalid_value(value, source, name));
        default:
            return std::unexpected(invalid_type(value, source, name));
    }
}

}  // namespace

JsonError invalid_type(const JsonValue& value, Source source, std::string_view expected) {
    return JsonError{"invalid type: " + describe_unexpected(value) + ", expected " + std::string(expected),
                     type_error_position(value, source)};
}

JsonError invalid_value(const JsonValue& value, Source source, std::string_view expected) {
    return JsonError{"invalid value: " + describe_unexpected(value) + ", expected " + std::string(expected),
                     type_error_position(value, source)};
}

Decoded<std::string> decode_text(const JsonValue& value, Source source) {
    if (value.kind != JsonValue::Kind::string) return std::unexpected(invalid_type(value, source, "a string"));
    return value.string;
}

Decoded<bool> decode_bool(const JsonValue& value, Source source) {
    if (value.kind != JsonValue::Kind::boolean) return std::unexpected(invalid_type(value, source, "a boolean"));
    return value.boolean;
}

Decoded<std::uint8_t> decode_u8(const JsonValue& value, Source source) {
    return decode_unsigned<std::uint8_t>(value, source, "u8");
}

Decoded<std::uint32_t> decode_u32(const JsonValue& value, Source source) {
    return decode_unsigned<std::uint32_t>(value, source, "u32");
}

Decoded<std::uint64_t> decode_u64(const JsonValue& value, Source source) {
    return decode_unsigned<std::uint64_t>(value, source, "u64");
}

Decoded<double> decode_f64(const JsonValue& value, Source source) {
    switch (value.kind) {
        case JsonValue::Kind::non_negative: return static_cast<double>(value.non_negative);
        case JsonValue::Kind::negative: return static_cast<double>(value.negative);
        case JsonValue::Kind::floating: return value.floating;
        default: return std::unexpected(invalid_type(value, source, "f64"));
    }
}

// Copies the whole subtree so that the record owns it independently of the document.
Decoded<JsonValue> decode_value(const JsonValue& value, Source) { return value; }

RecordReader::RecordReader(const JsonValue& value, Source source, std::string_view name,
                           std::span<const std::string_view> fields, Forms forms)
    : value_(value), source_(source), name_(name), fields_(fields.begin(), fields.end()) {
    // The array form needs no member tables, because locate indexes elements directly. Only
    // surplus elements are checked here.
    if (value.kind == JsonValue::Kind::array && forms == Forms::object_or_array) {
        if (value.array.size() > fields_.size()) {
            if (source == Source::text) {
                const JsonPosition extra = value.array[fields_.size()].start;
                // The start of the first surplus element is the position just before its first
                // character, so column + 1 points at that character. In `[1,2,3]` with two fields,
                // the third element starts at column 5 and the error reads column 6. Order {kLast,
                // kLast} lets any other error win.
                note({kLast, kLast}, JsonError{"trailing characters", {extra.line, extra.column + 1}});
            } else {
                note({kLast, kLast}, JsonError{"invalid length " + std::to_string(value.array.size()) +
                                                   ", expected fewer elements in array",
                                               {0, 0}});
            }
        }
        return;
    }
    if (value.kind != JsonValue::Kind::object) {
        // An order of {0, 0} sorts before every other error. With failed_form_ set, every getter
        // returns a default and notes nothing more.
        failed_form_ = true;
        note({0, 0}, invalid_type(value, source, name_));
        return;
    }

    const auto field_index = [&](std::string_view key) -> std::size_t {
        const auto it = std::find(fields_.begin(), fields_.end(), key);
        return it == fields_.end() ? kLast : static_cast<std::size_t>(it - fields_.begin());
    };
    const auto& members = value.members;
    // Every field starts as absent (kLast). Without this, locate would read unset entries.
    field_member_.assign(fields_.size(), kLast);
    member_order_.resize(members.size());

    if (source == Source::text) {
        for (std::size_t j = 0; j < members.size(); ++j) {
            // For text, the reader meets members in document order, so the member index is its
            // order.
            member_order_[j] = j;
            const std::size_t f = field_index(members[j].first);
            if (f == kLast) continue;
            if (field_member_[f] == kLast) {
                field_member_[f] = j;
            } else {
                // Reported after the repeated key. The duplicate's {j, 0} sorts before any decode
                // error of that same member but after errors in earlier members.
                const JsonPosition at = j < value.key_ends.size() ? value.key_ends[j] : value.end;
                note({j, 0}, JsonError{"duplicate field `" + members[j].first + "`", at});
            }
        }
        return;
    }

    // An untyped value holds each key once, in ascending order, with the last value given.
    std::vector<std::size_t> sorted(members.size());
    for (std::size_t j = 0; j < sorted.size(); ++j) sorted[j] = j;
    // stable_sort keeps equal keys in document order, so the loop below leaves the last occurrence
    // in field_member_.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [&](std::size_t a, std::size_t b) { return members[a].first < members[b].first; });
    std::size_t rank = 0;
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        const std::size_t j = sorted[i];
        // Equal keys share a rank. Example: members b, a, b give sorted indices 1, 0, 2 with ranks
        // a=0 and b=1, and field b then reads member 2.
        if (i > 0 && members[sorted[i - 1]].first != members[j].first) ++rank;
        member_order_[j] = rank;
        const std::size_t f = field_index(members[j].first);
        if (f != kLast) field_member_[f] = j;  // the last of equal keys comes last
    }
}

RecordReader::Slot RecordReader::locate(std::string_view key) const {
    Slot slot;
    const auto it = std::find(fields_.begin(), fields_.end(), key);
    assert(it != fields_.end() && "a getter's key must be one of the record's fields");
    // In builds without asserts, an unknown key yields a none slot whose field is kLast, and
    // note_absent then notes nothing for it.
    if (it == fields_.end() || failed_form_) return slot;
    slot.field = static_cast<std::size_t>(it - fields_.begin());
    if (value_.kind == JsonValue::Kind::array) {
        // This is a short array. Getters decide whether that counts as an error (required and
        // refused optional) or as absence (defaulted and absent optional).
        if (slot.field >= value_.array.size()) {
            slot.past_array_end = true;
            return slot;
        }
        slot.kind = Slot::Kind::element;
        slot.value = &value_.array[slot.field];
        slot.order = slot.field;
        return slot;
    }
    const std::size_t j = field_member_[slot.field];
    if (j == kLast) return slot;
    slot.kind = Slot::Kind::member;
    slot.value = &value_.members[j].second;
    slot.order = member_order_[j];
    return slot;
}

void RecordReader::note_absent(const Slot& slot) {
    if (failed_form_) return;
    if (value_.kind == JsonValue::Kind::array) {
        if (!slot.past_array_end) return;
        // Example: a two-element array read for field index 2 of three gives "invalid length 2,
        // expected struct X with 3 elements". Order {2, 0} sorts behind decode errors of elements
        // 0 and 1.
        note({slot.field, 0}, JsonError{"invalid length " + std::to_string(slot.field) + ", expected " + name_ +
                                            " with " + std::to_string(fields_.size()) + " elements",
                                        end_position(value_, source_)});
        return;
    }
    if (slot.field < fields_.size())
        note({kLast - 1, slot.field},
             JsonError{"missing field `" + std::string(fields_[slot.field]) + "`", end_position(value_, source_)});
}

void RecordReader::note(std::pair<std::size_t, std::size_t> order, JsonError error) {
    // Pairs compare lexicographically. Because the comparison is strict, the error noted first is
    // kept when two errors share an order.
    if (!first_error_ || order < first_error_->first) first_error_.emplace(order, std::move(error));
}

std::vector<std::pair<std::string_view, const JsonValue*>> RecordReader::unknown_members() const {
    std::vector<std::pair<std::string_view, const JsonValue*>> out;
    if (value_.kind != JsonValue::Kind::object) return out;
    const auto known = [&](std::string_view key) {
        return std::find(fields_.begin(), fields_.end(), key) != fields_.end();
    };
    if (source_ == Source::text) {
        // The views point into value_'s keys, so they stay usable only while that value lives.
        for (const auto& [key, member] : value_.members)
            if (!known(key)) out.emplace_back(key, &member);
        return out;
    }
    std::map<std::string_view, const JsonValue*> last;
    for (const auto& [key, member] : value_.members)
        if (!known(key)) last[key] = &member;
    out.assign(last.begin(), last.end());
    return out;
}

std::expected<void, JsonError> RecordReader::finish() {
    // This returns a copy, so finish can be called more than once with the same result.
    if (first_error_) return std::unexpected(first_error_->second);
    return {};
}

Json to_untyped(const JsonValue& value) {
    switch (value.kind) {
        case JsonValue::Kind::null: return nullptr;
        case JsonValue::Kind::boolean: return value.boolean;
        case JsonValue::Kind::negative: return value.negative;
        case JsonValue::Kind::non_negative: return value.non_negative;
        case JsonValue::Kind::floating: return value.floating;
        case JsonValue::Kind::string: return value.string;
        case JsonValue::Kind::array: {
            Json out = Json::array();
            for (const auto& element : value.array) out.push_back(to_untyped(element));
            return out;
        }
        case JsonValue::Kind::object: {
            Json out = Json::object();
            // Assigning by key makes a later repeated key replace an earlier one.
            for (const auto& [key, member] : value.members) out[key] = to_untyped(member);
            return out;
        }
    }
    // Reached only for a kind outside the enum, which gives null.
    return nullptr;
}

}  // namespace zelmor

// Helpers shared by the fuzz targets: the input as text, checks that stop the run, nesting depth.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "common/base/json_reader.h"

namespace zelmor::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

[[noreturn]] inline void check_failed(const char* what, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
    std::abort();
}

// The deepest nesting of arrays and objects in a JSON-like text, strings skipped.
inline std::size_t nesting_depth(std::string_view text) {
    std::size_t depth = 0, deepest = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > deepest) deepest = depth;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

inline bool close_doubles(double a, double b) {
    // The reader computes doubles from the decimal digits as it always has, which can miss
    // the nearest double by an ulp: a number written shortest may read back one ulp off.
    return a == b || std::fabs(a - b) <= 1e-14 * std::fmax(std::fabs(a), std::fabs(b));
}

// Same untyped value, doubles compared as above.
inline bool same_untyped(const nlohmann::json& a, const nlohmann::json& b) {
    if (a.type() != b.type()) return false;
    if (a.is_number_float()) return close_doubles(a.get<double>(), b.get<double>());
    if (a.is_array() || a.is_object()) {
        if (a.size() != b.size()) return false;
        for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
            if ((a.is_object() && i.key() != j.key()) || !same_untyped(*i, *j)) return false;
        return true;
    }
    return a == b;
}

// Same kind and content, members in the same order with repeats; positions are not compared.
inline bool same_value(const JsonValue& a, const JsonValue& b) {
    if (a.kind != b.kind) return false;
    switch (a.kind) {
        case JsonValue::Kind::null: return true;
        case JsonValue::Kind::boolean: return a.boolean == b.boolean;
        case JsonValue::Kind::negative: return a.negative == b.negative;
        case JsonValue::Kind::non_negative: return a.non_negative == b.non_negative;
        case JsonValue::Kind::floating: return close_doubles(a.floating, b.floating);
        case JsonValue::Kind::string: return a.string == b.string;
        case JsonValue::Kind::array:
            if (a.array.size() != b.array.size()) return false;
            for (std::size_t i = 0; i < a.array.size(); ++i)
                if (!same_value(a.array[i], b.array[i])) return false;
            return true;
        case JsonValue::Kind::object:
            if (a.members.size() != b.members.size()) return false;
            for (std::size_t i = 0; i < a.members.size(); ++i)
                if (a.members[i].first != b.members[i].first || !same_value(a.members[i].second, b.members[i].second))
                    return false;
            return true;
    }
    return false;
}

}  // namespace zelmor::fuzz

// A property of the code under test; a failure is reported like a crash.
#define FUZZ_CHECK(condition) \
    ((condition) ? (void)0 : ::zelmor::fuzz::check_failed(#condition, __FILE__, __LINE__))

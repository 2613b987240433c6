// Typed record reading: forms, exact member types, repeated and missing keys, error order and positions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/base/json_records.h"

namespace zelmor {
namespace {

struct Inner {
    std::uint32_t id = 0;
};

struct Sample {
    std::string name;
    std::optional<std::uint64_t> count;
    std::uint8_t small = 0;
    bool flag = false;
    std::optional<double> ratio;
    std::optional<std::vector<std::string>> tags;
    std::optional<Inner> inner;
};

Decoded<Inner> read_inner(const JsonValue& value, Source source) {
    RecordReader r(value, source, "struct Inner", {"id"});
    Inner inner;
    inner.id = r.required("id", decode_u32);
    if (auto done = r.finish(); !done) return std::unexpected(done.error());
    return inner;
}

Decoded<Sample> read_sample(const JsonValue& value, Source source) {
    RecordReader r(value, source, "struct Sample", {"name", "count", "small", "flag", "ratio", "tags", "inner"});
    Sample s;
    // Read out of field order on purpose: the reported error must still be the first in the document.
    s.inner = r.optional("inner", read_inner);
    s.flag = r.required("flag", decode_bool);
    s.name = r.required("name", decode_text);
    s.count = r.optional("count", decode_u64);
    s.small = r.defaulted("small", decode_u8, std::uint8_t{7});
    s.ratio = r.optional("ratio", decode_f64);
    s.tags = r.optional("tags", decode_list(decode_text));
    if (auto done = r.finish(); !done) return std::unexpected(done.error());
    return s;
}

std::string summary(const Sample& s) {
    std::string out = "name=" + s.name;
    out += " count=" + (s.count ? std::to_string(*s.count) : std::string("-"));
    out += " small=" + std::to_string(s.small);
    out += std::string(" flag=") + (s.flag ? "true" : "false");
    out += " ratio=" + (s.ratio ? std::to_string(*s.ratio) : std::string("-"));
    out += " tags=" + (s.tags ? std::to_string(s.tags->size()) : std::string("-"));
    out += " inner=" + (s.inner ? std::to_string(s.inner->id) : std::string("-"));
    return out;
}

std::string outcome(const std::string& text, Source source) {
    if (source == Source::text) {
        auto record = read_text_as(text, read_sample);
        return record ? summary(*record) : record.error().text();
    }
    auto value = read_json(text);
    if (!value) return "not JSON: " + value.error().text();
    auto record = read_sample(*value, Source::value);
    return record ? summary(*record) : record.error().text();
}

struct Row {
    std::string input;
    std::string expected;
};

void check(const std::vector<Row>& rows, Source source) {
    for (const auto& row : rows) EXPECT_EQ(outcome(row.input, source), row.expected) << "input: " << row.input;
}

TEST(JsonRecords, DocumentObjectForm) {
    check({
              // the required fields only; the defaulted one takes its default
              {R"({"name":"a","flag":true})", "name=a count=- small=7 flag=true ratio=- tags=- inner=-"},
              // every field, in another order, with unknown keys of any shape skipped
              {R"({"x":{"deep":[1,{"y":null}]},"inner":{"id":4,"z":0},"tags":["p","q"],"ratio":3,"flag":false,)"
               R"("small":255,"count":18446744073709551615,"name":""})",
               "name= count=18446744073709551615 small=255 flag=false ratio=3.000000 tags=2 inner=4"},
              // optional fields given as null are absent
              {R"({"name":"a","flag":true,"count":null,"ratio":null,"tags":null,"inner":null})",
               "name=a count=- small=7 flag=true ratio=- tags=- inner=-"},
              // keys are matched exactly
              {R"({"Name":"a","flag":true})", "missing field `name` at line 1 column 24"},
              // the first missing field in field order, placed after the closing brace
              {R"({"count":1})", "missing field `name` at line 1 column 11"},
              {R"({"name":"a"})", "missing field `flag` at line 1 column 12"},
              // a repeated field, even after null, placed after its key
              {R"({"name":"a","count":null,"flag":true,"count" :2})", "duplicate field `count` at line 1 column 45"},
              // an unknown key may repeat
              {R"({"name":"a","flag":true,"u":1,"u":2})", "name=a count=- small=7 flag=true ratio=- tags=- inner=-"},
              // exact types; scalars are placed after the value, arrays and objects before them
              {R"({"name":5,"flag":true})", "invalid type: integer `5`, expected a string at line 1 column 9"},
              {R"({"name":"a","flag":"true"})", "invalid type: string \"true\", expected a boolean at line 1 column 25"},
              {R"({"name":"a","flag":null})", "invalid type: null, expected a boolean at line 1 column 23"},
              {R"({"name":[],"flag":true})", "invalid type: sequence, expected a string at line 1 column 8"},
              {R"({"name":"a","flag":true,"tags":{}})", "invalid type: map, expected a sequence at line 1 column 31"},
              {R"({"name":"a","flag":true,"tags":["x",1]})",
               "invalid type: integer `1`, expected a string at line 1 column 37"},
              {R"({"name":"a","flag":true,"ratio":"1"})", "invalid type: string \"1\", expected f64 at line 1 column 35"},
              // unsigned members: range, sign and fraction
              {R"({"name":"a","flag":true,"small":300})", "invalid value: integer `300`, expected u8 at line 1 column 35"},
              {R"({"name":"a","flag":true,"count":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 34"},
              {R"({"name":"a","flag":true,"count":2.5})",
               "invalid type: floating point `2.5`, expected u64 at line 1 column 35"},
              {R"({"name":"a","flag":true,"count":1e3})",
               "invalid type: floating point `1000.0`, expected u64 at line 1 column 35"},
              {R"({"name":"a","flag":true,"count":"4"})", "invalid type: string \"4\", expected u64 at line 1 column 35"},
              {R"({"name":"a","flag":true,"small":null})", "invalid type: null, expected u8 at line 1 column 36"},
              // nested records carry their own positions and names
              {R"({"name":"a","flag":true,"inner":{"id":4294967296}})",
               "invalid value: integer `4294967296`, expected u32 at line 1 column 48"},
              {R"({"name":"a","flag":true,"inner":{}})", "missing field `id` at line 1 column 34"},
              {R"({"name":"a","flag":true,"inner":7})", "invalid type: integer `7`, expected struct Inner at line 1 column 33"},
              // the first fault in the document wins, whatever order the reader asks in
              {R"({"name":1,"flag":2})", "invalid type: integer `1`, expected a string at line 1 column 9"},
              {R"({"flag":2,"name":1})", "invalid type: integer `2`, expected a boolean at line 1 column 9"},
              {R"({"name":1,"name":"a","flag":true})", "invalid type: integer `1`, expected a string at line 1 column 9"},
              {R"({"name":"a","name":1})", "duplicate field `name` at line 1 column 18"},
              {R"({"count":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 11"},
              // a value of another kind than a record
              {R"("text")", "invalid type: string \"text\", expected struct Sample at line 1 column 6"},
              {"  null", "invalid type: null, expected struct Sample at line 1 column 6"},
              // positions count lines
              {"{\n  \"name\": \"a\",\n  \"flag\": 1\n}", "invalid type: integer `1`, expected a boolean at line 3 column 11"},
          },
          Source::text);
}

TEST(JsonRecords, DocumentArrayForm) {
    check({
              // elements in field order; optional ones must still be there, null allowed
              {R"(["a",null,1,true,null,null,null])", "name=a count=- small=1 flag=true ratio=- tags=- inner=-"},
              // nested records take the array form too
              {R"(["a",2,3,false,0.5,[],[9]])", "name=a count=2 small=3 flag=false ratio=0.500000 tags=0 inner=9"},
              // shorter: the first missing element without a default is named by its index, placed
              // after the bracket
              {"[]", "invalid length 0, expected struct Sample with 7 elements at line 1 column 2"},
              {R"(["a",null])", "invalid length 3, expected struct Sample with 7 elements at line 1 column 10"},
              // an element of the wrong type comes first
              {R"([1])", "invalid type: integer `1`, expected a string at line 1 column 2"},
              // longer: the reader stops at the first extra element
              {R"(["a",null,1,true,null,null,null, 5])", "trailing characters at line 1 column 34"},
          },
          Source::text);
}

TEST(JsonRecords, UntypedValueSource) {
    check({
              // the last of repeated keys counts
              {R"({"name":"a","flag":true,"name":"b"})", "name=b count=- small=7 flag=true ratio=- tags=- inner=-"},
              {R"({"name":1,"name":"b","flag":true})", "name=b count=- small=7 flag=true ratio=- tags=- inner=-"},
              // members are met in ascending key order, and errors carry no position
              {R"({"name":1,"flag":2})", "invalid type: integer `2`, expected a boolean"},
              {R"({"flag":true})", "missing field `name`"},
              {"[]", "invalid length 0, expected struct Sample with 7 elements"},
              {R"(["a",null,1,true,null,null,null,5])", "invalid length 8, expected fewer elements in array"},
              {"3", "invalid type: integer `3`, expected struct Sample"},
          },
          Source::value);
}

TEST(JsonRecords, ObjectOnlyRecordsCollectUnknownKeys) {
    const auto read = [](const JsonValue& value, Source source) -> Decoded<std::vector<std::string>> {
        RecordReader r(value, source, "struct Entry", {"content"}, Forms::object_only);
        r.optional("content", decode_text);
        std::vector<std::string> unknown;
        for (const auto& [key, member] : r.unknown_members()) unknown.push_back(std::string(key) + "=" + std::to_string(member->non_negative));
        if (auto done = r.finish(); !done) return std::unexpected(done.error());
        return unknown;
    };
    auto doc = read_json(R"({"b":1,"content":"x","a":2,"b":3})");
    ASSERT_TRUE(doc);
    EXPECT_EQ(*read(*doc, Source::text), (std::vector<std::string>{"b=1", "a=2", "b=3"}));
    EXPECT_EQ(*read(*doc, Source::value), (std::vector<std::string>{"a=2", "b=3"}));

    auto list = read_text_as(R"([{"content":"x"}, ["x"]])", decode_list(read));
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().text(), "invalid type: sequence, expected struct Entry at line 1 column 18");
}

TEST(JsonRecords, ShortArraysMayLeaveOptionalFieldsAbsent) {
    const auto read = [](const JsonValue& value, Source source) -> Decoded<std::string> {
        RecordReader r(value, source, "struct Status", {"first", "second", "third"});
        auto first = r.optional("first", decode_text, ShortArray::absent);
        auto second = r.optional("second", decode_text, ShortArray::absent);
        auto third = r.optional("third", decode_text, ShortArray::absent);
        if (auto done = r.finish(); !done) return std::unexpected(done.error());
        return first.value_or("-") + second.value_or("-") + third.value_or("-");
    };
    EXPECT_EQ(*read_text_as(R"(["a"])", read), "a--");
    EXPECT_EQ(*read_text_as("[]", read), "---");
    EXPECT_EQ(read_text_as(R"(["a",null,null,null])", read).error().text(), "trailing characters at line 1 column 16");
}

TEST(JsonRecords, SyntaxErrorsPassThrough) {
    auto record = read_text_as(R"({"name":"a",)", read_sample);
    ASSERT_FALSE(record);
    EXPECT_EQ(record.error().text(), "EOF while parsing a value at line 1 column 12");
}

TEST(JsonRecords, UntypedCopyKeepsLastOfRepeatedKeys) {
    auto value = read_json(R"({"b":[1,-2,2.5,"x",null,true],"a":{},"b":{"z":1}})");
    ASSERT_TRUE(value);
    EXPECT_EQ(compact(to_untyped(*value)), R"({"a":{},"b":{"z":1}})");
    EXPECT_EQ(compact(to_untyped(value->members[0].second)), R"([1,-2,2.5,"x",null,true])");
}

}  // namespace
}  // namespace zelmor

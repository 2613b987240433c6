// The untyped reader of JSON Lines values: a value read is written compact and read back unchanged,
// and the line reader takes the same texts and gives the same members and pretty text.
#include "common/base/json.h"
#include "common/base/json_line.h"
#include "tests/fuzz/fuzz_support.h"

using namespace zelmor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    auto value = parse_untyped(text);
    JsonLine line;
    const bool read = line.read(text);
    // The untyped reader alone skips a byte-order mark before the value.
    if (!text.starts_with("\xEF\xBB\xBF")) FUZZ_CHECK(read == value.has_value());
    if (!value) return 0;
    auto again = parse_untyped(compact(*value));
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *value);
    FUZZ_CHECK(parse_untyped(pretty(*value)) == value);
    (void)member_text(*value, "id");
    (void)member_u64(*value, "file_size");
    if (!read) return 0;
    for (const std::string_view key : {"id", "file_size", "hostname", "a", ""}) {
        const auto line_text = line.member_text(key);
        const auto untyped_text = member_text(*value, key);
        FUZZ_CHECK(line_text.has_value() == untyped_text.has_value());
        if (line_text) FUZZ_CHECK(*line_text == *untyped_text);
        FUZZ_CHECK(line.member_u64(key) == member_u64(*value, key));
    }
    FUZZ_CHECK(line.pretty() == pretty(*value));
    return 0;
}

// The untyped reader of JSON Lines values: a value read is written compact and read back unchanged.
#include "common/base/json.h"
#include "tests/fuzz/fuzz_support.h"

using namespace zelmor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    auto value = parse_untyped(text);
    if (!value) return 0;
    auto again = parse_untyped(compact(*value));
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *value);
    FUZZ_CHECK(parse_untyped(pretty(*value)) == value);
    (void)member_text(*value, "id");
    (void)member_u64(*value, "file_size");
    return 0;
}

// The strict reader on any text: what it takes is written back untyped and read again.
#include "common/base/json.h"
#include "common/base/json_reader.h"
#include "common/base/json_records.h"
#include "tests/fuzz/fuzz_support.h"

using namespace zelmor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    auto value = read_json(text);
    if (!value) {
        FUZZ_CHECK(!value.error().text().empty());
        return 0;
    }
    FUZZ_CHECK(!describe_unexpected(*value).empty());

    // The untyped form (sorted keys, last repeat wins) is valid JSON that reads back to itself.
    const Json untyped = to_untyped(*value);
    auto reread = read_json(compact(untyped));
    FUZZ_CHECK(reread.has_value());
    FUZZ_CHECK(fuzz::same_untyped(to_untyped(*reread), untyped));
    FUZZ_CHECK(read_json(pretty(untyped)).has_value());
    return 0;
}

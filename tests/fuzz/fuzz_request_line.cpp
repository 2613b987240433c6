// The headless runner's request lines: any line gives a request or an error, and the arguments
// it passes on read back as the value the line held.
#include "common/base/json_reader.h"
#include "tests/fuzz/fuzz_support.h"
#include "ui/request_line.h"

using namespace zelmor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string key(64, 'k');
    const std::string_view line = fuzz::as_text(data, size);
    auto parsed = ui::parse_request_line(line, key);
    if (!parsed) return 0;
    FUZZ_CHECK(read_json(parsed->id).has_value());
    if (!parsed->request) {
        FUZZ_CHECK(parsed->request.error().starts_with("bad request: "));
        return 0;
    }
    auto args = read_json(parsed->request->args_json);
    FUZZ_CHECK(args.has_value());
    const auto whole = read_json(line);
    FUZZ_CHECK(whole.has_value());
    if (const JsonValue* given = whole->find("args")) FUZZ_CHECK(fuzz::same_value(*given, *args));
    return 0;
}

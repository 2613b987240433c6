// RFC 3339 times from the agent's lines: a time read is written and read back to the same instant.
#include "common/base/rfc3339.h"
#include "tests/fuzz/fuzz_support.h"

using namespace zelmor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto time = parse_rfc3339(fuzz::as_text(data, size));
    if (!time) return 0;
    const std::string written = format_rfc3339(*time);
    // An offset can carry a time of year 0000 or 9999 out of the four-digit years in UTC; such an
    // instant is written with a signed year, which is no RFC 3339 text to read back.
    if (written.starts_with('+') || written.starts_with('-')) return 0;
    auto again = parse_rfc3339(written);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *time);
    // File-name stamps are made of clock times, which cover a narrower span than RFC 3339.
    if (auto clock = to_system_time(*time)) FUZZ_CHECK(format_file_stamp(*clock).size() == 15);
    return 0;
}

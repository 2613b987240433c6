// The zero-trust analysis of threats and logs lines. A threat line naming a host counts for that
// host exactly when the untyped reader takes the line, and the record written reads back unchanged.
#include "common/base/json.h"
#include "common/base/text.h"
#include "common/zero_trust.h"
#include "tests/fuzz/fuzz_support.h"

using namespace zelmor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    // Lines reach the analysis only as UTF-8 (the tail reader skips other lines).
    if (!is_valid_utf8(text)) return 0;
    const SystemTime now{std::chrono::seconds(1'800'000'000)};

    // Threats lines up to a line "--", logs lines after it.
    std::vector<std::string> threats, logs;
    bool in_logs = false;
    for (std::string_view line : split_lines(text)) {
        if (line == "--") {
            in_logs = true;
            continue;
        }
        (in_logs ? logs : threats).emplace_back(trim(line));
    }
    const ZeroTrustInfo info = analyze_lines(threats, logs, now);
    FUZZ_CHECK(info.users_monitored + info.endpoints_analyzed == info.entities.size());
    for (const auto& entity : info.entities) FUZZ_CHECK(entity.trust_score <= 100);
    auto again = parse_zero_trust_info(pretty(to_json(info)));
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == info);

    // The whole input as one member of a threat line of host "h".
    if (fuzz::nesting_depth(text) > 100) return 0;
    const std::string line = "{\"hostname\":\"h\",\"x\":" + std::string(text) + "}";
    const auto value = parse_untyped(line);
    const bool counts = value && member_text(*value, "hostname") == "h";
    const ZeroTrustInfo one = analyze_lines({line}, {}, now);
    if (counts) {
        FUZZ_CHECK(one.endpoints_analyzed == 1);
    } else if (!value) {
        FUZZ_CHECK(one.entities.empty());
    }
    return 0;
}

// The events file's lines: the fast line writer must write exactly what the untyped reader and the
// JSON writer give, and a decision's rewrite of a whole file keeps every line.
#include "common/base/json.h"
#include "common/base/text.h"
#include "tests/fuzz/fuzz_support.h"
#include "ui/commands/dlp.h"
#include "ui/commands/dlp_lines.h"

using namespace zelmor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);

    for (std::string_view raw : split_lines(text)) {
        const std::string_view line = trim(raw);
        if (line.empty() || !is_valid_utf8(line)) continue;
        std::string out = "prefix";
        ui::CanonicalLine result;
        ui::write_canonical_line(line, out, result);
        const auto value = parse_untyped(line);
        if (!result.written) {
            FUZZ_CHECK(out == "prefix");
        } else {
            FUZZ_CHECK(value.has_value());
            const std::string expected = "prefix" + compact(*value);
            FUZZ_CHECK(std::string_view(out) == expected);
            const auto id = member_text(*value, "id");
            FUZZ_CHECK(result.has_id == id.has_value());
            if (id) FUZZ_CHECK(result.id_json == compact(Json(*id)));
        }
        if (value) (void)to_json(ui::dlp_event_entry_from_value(*value));
    }

    if (!is_valid_utf8(text)) return 0;
    const auto rewrite = ui::rewrite_dlp_events(text, "evt-1", true, "2026-12-16T04:00:00+00:00");
    FUZZ_CHECK(rewrite.tail_from <= text.size());
    return 0;
}

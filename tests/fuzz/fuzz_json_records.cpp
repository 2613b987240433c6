// The store files read by the strict reader as typed records: sender_status.json, patches.json,
// zero_trust.json and quarantine.json. A record read is written and read again unchanged.
#include "common/patches.h"
#include "common/quarantine.h"
#include "common/status.h"
#include "common/zero_trust.h"
#include "tests/fuzz/fuzz_support.h"

using namespace zelmor;

namespace {

template <class Record, class Parse, class Write>
void round_trip(std::string_view text, Parse parse, Write write) {
    Result<Record> record = parse(text);
    if (!record) {
        FUZZ_CHECK(!record.error().empty());
        return;
    }
    const std::string written = write(*record);
    Result<Record> again = parse(written);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte picks the file, the rest is its text.
    const std::string_view text = fuzz::as_text(data + 1, size - 1);
    switch (data[0] % 4) {
        case 0:
            round_trip<SenderStatus>(text, parse_sender_status,
                                     [](const SenderStatus& s) { return pretty(to_json(s)); });
            FUZZ_CHECK(!sender_status_to_json(parse_sender_status(text).value_or(SenderStatus{})).empty());
            break;
        case 1:
            round_trip<PatchInfo>(text, parse_patch_info, [](const PatchInfo& p) { return pretty(to_json(p)); });
            break;
        case 2:
            round_trip<ZeroTrustInfo>(text, parse_zero_trust_info,
                                      [](const ZeroTrustInfo& z) { return pretty(to_json(z)); });
            break;
        case 3:
            round_trip<QuarantineInfo>(text, parse_quarantine_info,
                                       [](const QuarantineInfo& q) { return pretty(to_json(q)); });
            break;
    }
    return 0;
}

// The softwareupdate listings (installed history and available updates) and patch ids.
#include "common/patches.h"
#include "common/base/text.h"
#include "tests/fuzz/fuzz_support.h"

using namespace zelmor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The listings are read as lossy UTF-8, as the scans do.
    const std::string output = utf8_lossy(fuzz::as_text(data, size));
    for (const auto& row : parse_installed_hotfixes(output)) {
        FUZZ_CHECK(row.identifier.find('\n') == std::string::npos);
        const std::string id = sanitize_patch_id(row.identifier);
        FUZZ_CHECK(sanitize_patch_id(id) == id);
    }
    for (const auto& update : parse_available_updates(output)) {
        FUZZ_CHECK(update.severity == "Important" || update.severity == "Optional");
        FUZZ_CHECK(update.title.find('\n') == std::string::npos);
    }
    const std::string id = sanitize_patch_id(output);
    FUZZ_CHECK(is_valid_utf8(id));
    FUZZ_CHECK(sanitize_patch_id(id) == id);
    return 0;
}

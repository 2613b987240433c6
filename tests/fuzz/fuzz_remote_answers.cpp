// The management server's answers: the rules bodies (Sigma and YARA, with the YARA metadata built
// from the rules' contents) and the update check's answer.
#include "common/base/json_reader.h"
#include "common/rules_sync.h"
#include "common/base/text.h"
#include "common/updater.h"
#include "tests/fuzz/fuzz_support.h"

using namespace zelmor;

namespace {

// Parses one rules body. On success, each entry's file name is checked, its YARA content is folded
// into one metadata map, and the rendered map must be a JSON object.
void rules_answer(std::string_view rule_type, std::string_view body) {
    auto entries = rules_sync::parse_rules_body(rule_type, body);
    if (!entries) {
        FUZZ_CHECK(!entries.error().empty());
        return;
    }
    rules_sync::YaraMetadataMap metadata;
    for (const auto& entry : *entries) {
        // The file name comes from the entry's filename, else its rule name, else the literal
        // "rule".
        const std::string name = entry.filename.value_or(entry.rule_name.value_or("rule"));
        const std::string file_name = rules_sync::sanitize_filename(name);
        // The name stays inside the rules folder.
        FUZZ_CHECK(file_name.find('/') == std::string::npos);
        FUZZ_CHECK(file_name.find('\\') == std::string::npos);
        FUZZ_CHECK(file_name.find("..") == std::string::npos);
        // Entries without content still had their file name checked; only the YARA steps are
        // skipped.
        if (!entry.content) continue;
        for (const auto& rule : rules_sync::extract_yara_rule_names(*entry.content)) FUZZ_CHECK(!rule.empty());
        // Each file is folded with its tier, converted from the entry's text by from_str_lenient,
        // and with its confidence score and estimated false-positive rate.
        rules_sync::fold_yara_rule_file(
            metadata, file_name, *entry.content,
            {rules_sync::ActionTier::from_str_lenient(entry.action_tier), entry.confidence_score,
             entry.estimated_fp_rate});
    }
    // Rendering happens once, after all entries, so the map that several files built together is
    // what gets parsed.
    auto written = read_json(rules_sync::render_yara_metadata(metadata));
    FUZZ_CHECK(written.has_value());
    FUZZ_CHECK(written->kind == JsonValue::Kind::object);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // An empty input has no selector byte, so nothing is tested.
    if (size == 0) return 0;
    const std::string_view body = fuzz::as_text(data + 1, size - 1);
    // The first byte selects the answer kind (sigma, yara, update) and the rest is the body; the
    // same byte is later passed to body_preview as its second argument.
    switch (data[0] % 3) {
        case 0: rules_answer("sigma", body); break;
        case 1: rules_answer("yara", body); break;
        case 2: {
            auto info = updater::update_info_from_json(body);
            if (!info) {
                FUZZ_CHECK(!info.error().empty());
                break;
            }
            // An update status built from any accepted answer must render as JSON the strict
            // reader takes.
            auto answer = read_json(updater::update_status_to_json(updater::update_status_from(*info)));
            FUZZ_CHECK(answer.has_value());
            // The file name taken from a download URL holds no '/', so it cannot name a subfolder.
            if (info->download_url) FUZZ_CHECK(updater::update_file_name(*info->download_url).find('/') == std::string::npos);
            break;
        }
    }
    // For a valid UTF-8 body, the preview must stay valid UTF-8 whatever the selector byte is, so
    // a cut never splits a character.
    if (is_valid_utf8(body)) FUZZ_CHECK(is_valid_utf8(rules_sync::body_preview(body, data[0])));
    return 0;
}

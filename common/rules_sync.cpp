// Rules synchronisation: answer reading, safe rule file names, YARA metadata and the downloads.
#include "common/rules_sync.h"

#include <algorithm>
#include <system_error>

#include "common/base/files.h"
#include "common/base/json_records.h"
#include "common/base/log.h"
#include "common/base/os_error.h"
#include "common/base/text.h"
#include "common/base/unicode.h"

namespace zelmor::rules_sync {

namespace {

// Log target shared by every log call in this file, so its messages can be filtered together.
constexpr std::string_view kTarget = "common::rules_sync";

// Letters and digits in the Unicode sense, as patch ids keep them, or "_".
bool is_name_char(char32_t c) { return c == '_' || unicode::is_alphanumeric(c); }

// Replaces non-overlapping matches from left to right, and the search resumes after each match.
// For example, with from "..", the text "...." becomes two replacements and "..." becomes one
// replacement followed by the last dot.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t start = 0;
    for (std::size_t at; (at = text.find(from, start)) != std::string::npos; start = at + from.size()) {
        out.append(text, start, at - start);
        out.append(to);
    }
    out.append(text, start, std::string::npos);
    text = std::move(out);
}

// Reads one rule as a JSON object only. The listed keys are the ones read below, and every other
// member is copied as is into entry.extra. A missing action_tier becomes "analyze", and the other
// fields stay empty when absent. The result of r.finish() decides whether the entry is accepted.
Decoded<RuleEntry> read_rule_entry(const JsonValue& value, Source source) {
    RecordReader r(value, source, "struct RuleEntry",
                   {"filename", "source", "content", "filepath", "platform", "platforms", "action_tier",
                    "confidence_score", "estimated_fp_rate", "severity", "rule_name"},
                   Forms::object_only);
    RuleEntry entry;
    entry.filename = r.optional("filename", decode_text);
    entry.source = r.optional("source", decode_text);
    entry.content = r.optional("content", decode_text);
    entry.filepath = r.optional("filepath", decode_text);
    entry.platform = r.optional("platform", decode_text);
    entry.platforms = r.optional("platforms", decode_list(decode_text));
    entry.action_tier = r.defaulted("action_tier", decode_text, default_action_tier());
    entry.confidence_score = r.optional("confidence_score", decode_u32);
    entry.estimated_fp_rate = r.optional("estimated_fp_rate", decode_text);
    entry.severity = r.optional("severity", decode_text);
    entry.rule_name = r.optional("rule_name", decode_text);
    for (const auto& [key, member] : r.unknown_members()) entry.extra.insert_or_assign(std::string(key), *member);
    if (auto done = r.finish(); !done) return std::unexpected(std::move(done.error()));
    return entry;
}

// Reads the wrapped answer form. Only "rules" is required, and each element goes through
// read_rule_entry, so one bad rule fails the whole answer.
Decoded<RulesResponse> read_rules_response_record(const JsonValue& value, Source source) {
    RecordReader r(value, source, "struct RulesResponse", {"platform", "tier", "count", "rules"});
    RulesResponse response;
    response.platform = r.optional("platform", decode_text);
    response.tier = r.optional("tier", decode_text);
    response.count = r.optional("count", decode_u64);
    response.rules = r.required("rules", decode_list(read_rule_entry));
    if (auto done = r.finish(); !done) return std::unexpected(std::move(done.error()));
    return response;
}

}  // namespace

// Trims and lowercases before comparing, so " PREVENT " gives Prevent. Any other text, including
// empty or misspelled text, falls back to Analyze.
ActionTier ActionTier::from_str_lenient(std::string_view text) {
    const std::string lowered = ascii_lower(trim(text));
    if (lowered == "prevent") return Prevent;
    if (lowered == "detect") return Detect;
    return Analyze;
}

// Analyze breaks out of the switch to the shared final return, so any value not matched above also
// reads as "analyze".
std::string_view ActionTier::json_text() const {
    switch (value_) {
        case Prevent: return "prevent";
        case Detect: return "detect";
        case Analyze: break;
    }
    return "analyze";
}

// Same text that ActionTier::json_text gives for Analyze, so an entry without action_tier maps to
// Analyze.
std::string default_action_tier() { return "analyze"; }

// action_tier is always written; confidence_score and estimated_fp_rate appear only when set.
OJson to_json(const RuleMetadata& metadata) {
    OJson out = OJson::object();
    out["action_tier"] = std::string(metadata.action_tier.json_text());
    if (metadata.confidence_score) out["confidence_score"] = *metadata.confidence_score;
    if (metadata.estimated_fp_rate) out["estimated_fp_rate"] = *metadata.estimated_fp_rate;
    return out;
}

// Turns "..", backslashes and slashes into "_", then collapses runs of "_". Traced on "../a/../b":
// "_/a/_/b", then "__a___b", then "_a_b". An empty name stays empty, which store_rules skips.
std::string sanitize_filename(std::string_view name) {
    std::string out(name);
    replace_all(out, "..", "_");
    std::replace(out.begin(), out.end(), '\\', '_');
    std::replace(out.begin(), out.end(), '/', '_');
    out.erase(std::unique(out.begin(), out.end(), [](char a, char b) { return a == '_' && b == '_'; }), out.end());
    return out;
}

// Decodes UTF-8 code points from the start and stops at the first invalid sequence or at a
// character that is neither "_" nor a Unicode letter or digit. For example, "foo : tag {" gives
// "foo".
std::string_view take_rule_name(std::string_view text) {
    std::size_t end = 0;
    while (end < text.size()) {
        const unicode::Decoded d = unicode::next(text, end);
        if (!d.valid || !is_name_char(d.code)) break;
        end += d.length;
    }
    return text.substr(0, end);
}

// Only trimmed lines that start exactly with "rule " or "private rule " are scanned. Lines with
// other modifiers, upper case or a tab after the keyword are not. Names come back in file order,
// and duplicates are kept.
std::vector<std::string> extract_yara_rule_names(std::string_view content) {
    std::vector<std::string> names;
    for (std::string_view line : split_lines(content)) {
        line = trim(line);
        std::string_view rest;
        if (line.starts_with("rule ")) rest = line.substr(5);
        else if (line.starts_with("private rule ")) rest = line.substr(13);
        else continue;
        if (auto name = take_rule_name(rest); !name.empty()) names.emplace_back(name);
    }
    return names;
}

// Strips trailing ".yar" repeatedly, then trailing ".yara" repeatedly. For example, "r.yara" gives
// "r" and "r.yar.yar" gives "r".
std::string yara_file_stem(std::string_view file_name) {
    while (file_name.ends_with(".yar")) file_name.remove_suffix(4);
    while (file_name.ends_with(".yara")) file_name.remove_suffix(5);
    return std::string(file_name);
}

// Rule names overwrite earlier mappings, so the last file naming a rule wins. The stem is added
// only when no mapping of that text exists yet, so it never replaces a rule name's metadata.
void fold_yara_rule_file(YaraMetadataMap& map, std::string_view file_name, std::string_view content,
                         const RuleMetadata& metadata) {
    for (auto& name : extract_yara_rule_names(content)) map.insert_or_assign(std::move(name), metadata);
    map.try_emplace(yara_file_stem(file_name), metadata);
}

// One member per map key, each holding the to_json form of its metadata, in the map's iteration
// order.
std::string render_yara_metadata(const YaraMetadataMap& map) {
    OJson out = OJson::object();
    for (const auto& [name, metadata] : map) out[name] = to_json(metadata);
    return pretty(out);
}

// Always written as yara_metadata.json inside the given folder. The write error becomes the cause
// of the returned Failure.
std::expected<void, Failure> save_yara_metadata(const std::filesystem::path& folder, const YaraMetadataMap& map) {
    const auto path = folder / "yara_metadata.json";
    if (auto written = write_file(path, render_yara_metadata(map)); !written)
        return std::unexpected(Failure{"Failed to write " + path_text(path), {written.error()}});
    return {};
}

// Keeps only the error's text, so callers see a plain message rather than the structured decode
// error.
Result<RulesResponse> read_rules_response(const JsonValue& value) {
    auto response = read_rules_response_record(value, Source::text);
    if (!response) return fail(response.error().text());
    return std::move(*response);
}

// The bare-array form: the whole document must be a list of rule objects.
Result<std::vector<RuleEntry>> read_rule_entries(const JsonValue& value) {
    auto entries = decode_list(read_rule_entry)(value, Source::text);
    if (!entries) return fail(entries.error().text());
    return std::move(*entries);
}

// Returns a body longer than limit cut back to the start of a UTF-8 character. For example, with
// limit 5 and "abcdé…", byte 5 is é's continuation byte, so the cut moves to 4 and gives "abcd".
// Reading body[end] is in range because limit is below size here.
std::string_view body_preview(std::string_view body, std::size_t limit) {
    if (body.size() <= limit) return body;
    std::size_t end = limit;
    // A continuation byte at the cut means the character started before it.
    while (end > 0 && (static_cast<unsigned char>(body[end]) & 0xC0) == 0x80) --end;
    return body.substr(0, end);
}

// Tries the wrapped object form first, then a bare array of rules. When the text is not JSON at
// all, both attempts carry the read_json error. The final error names both reasons.
Result<std::vector<RuleEntry>> parse_rules_body(std::string_view rule_type, std::string_view body) {
    log::info(kTarget, "Response received, parsing...",
              {{"rule_type", std::string(rule_type)}, {"body_size", std::to_string(body.size())}});

    auto document = read_json(body);
    auto wrapped = document ? read_rules_response(*document) : fail(document.error().text());
    if (wrapped) {
        log::info(kTarget, "Received rules from server",
                  {{"rule_type", std::string(rule_type)}, {"count", std::to_string(wrapped->rules.size())}});
        return std::move(wrapped->rules);
    }
    auto listed = document ? read_rule_entries(*document) : fail(document.error().text());
    if (listed) return listed;

    log::error(kTarget, "Failed to parse rules response",
               {{"rule_type", std::string(rule_type)},
                {"body_preview", std::string(body_preview(body))},
                {"wrapper_error", wrapped.error()},
                {"vec_error", listed.error()}});
    return fail("Format de reponse inattendu du serveur pour " + std::string(rule_type) + " (wrapper: " +
                wrapped.error() + ", vec: " + listed.error() + ")");
}

// Built from the base address of server_url. For example, rule_type "yara" and platform "linux"
// give ".../rules/yara/linux?limit=5000&tier=analyze"; other types get no tier parameter.
std::string rules_url(std::string_view server_url, std::string_view rule_type, std::string_view platform) {
    std::string url = std::string(https::base_address(server_url)) + "/rules/" + std::string(rule_type) + "/" +
                      std::string(platform) + "?limit=5000";
    if (rule_type == "yara") url += "&tier=analyze";
    return url;
}

// A list of at most 5000 rules of a few kilobytes each fits well inside; beyond it the server is
// broken or hostile, and the body is held whole in memory.
constexpr std::size_t kRulesBodyLimit = std::size_t{64} << 20;

// Calls done once from the client's callback. Failures in the body stage and other transport
// failures get different messages. A non-success status carries the status text and the URL with
// no cause. url is captured by value because the callback runs after this frame returns.
void fetch_rules_body(const https::Client& client, const std::string& url, std::string_view api_key,
                      BodyDone done) {
    client.send(url, {{std::string(https::kApiKeyHeader), std::string(api_key)}}, kRulesBodyLimit,
                [url, done = std::move(done)](https::Outcome answer) {
                    if (!answer) {
                        if (answer.error().stage == https::Failure::Stage::body)
                            return done(std::unexpected(Failure{"Failed to read response body", {answer.error().message}}));
                        return done(std::unexpected(Failure{"Failed to connect to " + url, {answer.error().message}}));
                    }
                    if (!answer->success())
                        return done(std::unexpected(
                            Failure{"Server returned " + https::status_text(answer->status) + " for " + url, {}}));
                    // The body is read as text: invalid UTF-8 sequences become U+FFFD.
                    done(utf8_lossy(answer->body));
                });
}

// The name comes from filename, else filepath. Entries whose sanitized name is empty or whose
// content is missing or empty are skipped without an error and are not counted. Write failures go
// to result.errors, and the loop goes on with the next entry.
std::expected<SyncResult, Failure> store_rules(std::string_view rule_type, std::string_view body,
                                               const std::filesystem::path& destination) {
    auto entries = parse_rules_body(rule_type, body);
    if (!entries) return std::unexpected(Failure{entries.error(), {}});

    const bool yara = rule_type == "yara";
    SyncResult result{std::string(rule_type), {}, 0};
    YaraMetadataMap metadata;
    for (const auto& entry : *entries) {
        const std::string name = entry.filename ? *entry.filename : entry.filepath ? *entry.filepath : std::string();
        const std::string file_name = sanitize_filename(name);
        if (file_name.empty() || !entry.content || entry.content->empty()) continue;

        // A NUL would cut the name short at the system call and write another file.
        auto written = file_name.find('\0') == std::string::npos
                           ? write_file(destination / file_name, *entry.content)
                           : Status(fail("file name contains a NUL character"));
        if (!written) {
            std::string text = "Failed to write " + file_name + ": " + written.error();
            log::error(kTarget, text);
            result.errors.push_back(std::move(text));
        } else {
            log::debug(kTarget, "Rule written", {{"file", file_name}});
            ++result.downloaded;
        }
        // YARA metadata is folded even when the file write failed, so the mapping can name rules
        // whose file is absent.
        if (yara)
            fold_yara_rule_file(metadata, file_name, *entry.content,
                                RuleMetadata{ActionTier::from_str_lenient(entry.action_tier), entry.confidence_score,
                                             entry.estimated_fp_rate});
    }

    // The metadata file is written only when some rule was folded. Its failure is logged only and
    // does not reach result.errors.
    if (yara && !metadata.empty()) {
        if (auto saved = save_yara_metadata(destination, metadata); !saved)
            log::error(kTarget, "Failed to save yara_metadata.json", {{"error", saved.error().message}});
        else
            log::info(kTarget, "YARA metadata saved (action_tier mapping)",
                      {{"rules", std::to_string(metadata.size())}});
    }

    // total counts every parsed entry, skipped ones included, so it can exceed downloaded plus
    // errors.
    log::info(kTarget, "Rules sync complete",
              {{"rule_type", std::string(rule_type)},
               {"downloaded", std::to_string(result.downloaded)},
               {"total", std::to_string(entries->size())}});
    return result;
}

// A directory that cannot be created, or a client that cannot be built, calls done at once before
// any request. Otherwise done is called from the file work after the body is fetched.
void sync_rules(std::string_view server_url, std::string_view api_key, std::string_view rule_type,
                std::string_view platform, const std::filesystem::path& destination, bool verify_tls,
                FileWork file_work, SyncDone done, std::chrono::milliseconds timeout,
                https::Client::Clock::time_point since) {
    std::error_code created;
    std::filesystem::create_directories(destination, created);
    if (created)
        return done(std::unexpected(
            Failure{"Failed to create rules directory: " + path_text(destination), {os_error_text(created)}}));

    const std::string url = rules_url(server_url, rule_type, platform);
    log::info(kTarget, "Downloading " + std::string(rule_type) + " rules", {{"url", url}});

    auto client = https::Client::build(verify_tls, timeout, since);
    if (!client) return done(std::unexpected(Failure{"Failed to build HTTP client", {client.error().message}}));
    fetch_rules_body(*client, url, api_key,
                     [kind = std::string(rule_type), destination, file_work,
                      done = std::move(done)](std::expected<std::string, Failure> body) mutable {
                         if (!body) {
                             // The outer message comes first, followed by the fetch failure's
                             // message and then its own causes.
                             Failure failure{"Failed to fetch " + kind + " rules", {body.error().message}};
                             failure.causes.insert(failure.causes.end(), body.error().causes.begin(),
                                                   body.error().causes.end());
                             return done(std::unexpected(std::move(failure)));
                         }
                         // Reading the answer and writing the rules is file work, not the network's.
                         file_work([kind, destination, body = std::move(*body), done = std::move(done)] {
                             // Parsing and writing run inside file_work with the owned body copy,
                             // since the network callback's data is gone by then.
                             done(store_rules(kind, body, destination));
                         });
                     });
}

// Runs Sigma first, then YARA. A failed Sigma sync still lets YARA run, and both results reach
// done together. The YARA call passes timeout but not since, so it uses that parameter's default.
void sync_all_rules(std::string_view server_url, std::string_view api_key, std::string_view platform,
                    const std::filesystem::path& sigma_dir, const std::filesystem::path& yara_dir, bool verify_tls,
                    FileWork file_work, AllDone done, std::chrono::milliseconds timeout,
                    https::Client::Clock::time_point since) {
    // Turns a failure into a SyncResult with the message as its only error and zero downloads, so
    // done always receives two results.
    const auto outcome = [](std::string_view kind, std::expected<SyncResult, Failure> result) {
        if (result) return std::move(*result);
        return SyncResult{std::string(kind), {result.error().message}, 0};
    };
    sync_rules(server_url, api_key, "sigma", platform, sigma_dir, verify_tls, file_work,
               [=, server = std::string(server_url), key = std::string(api_key), platform = std::string(platform),
                done = std::move(done)](std::expected<SyncResult, Failure> sigma) mutable {
                   // The YARA request starts once the Sigma rules are written, with a time-out of its own.
                   file_work([=, sigma = outcome("sigma", std::move(sigma)), done = std::move(done)]() mutable {
                       // Server, key and platform were copied into owned strings because the
                       // caller's string views may be gone when this runs.
                       sync_rules(server, key, "yara", platform, yara_dir, verify_tls, file_work,
                                  [=, done = std::move(done)](std::expected<SyncResult, Failure> yara) mutable {
                                      // The Sigma result comes first, then the YARA result.
                                      done({std::move(sigma), outcome("yara", std::move(yara))});
                                  },
                                  timeout);
                   });
               },
               timeout, since);
}

}  // namespace zelmor::rules_sync

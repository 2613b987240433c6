// Zero-trust engine: scoring and texts, line reading rules, the tail window, and zero_trust.json.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/base/files.h"
#include "common/base/log.h"
#include "common/zero_trust.h"
#include "support/agent_folder.h"

namespace zelmor {
namespace {

using Lines = std::vector<std::string>;

// Pins the clock the analysis stamps as last_analysis, so each record built here carries
// 2026-03-02T12:00:00+00:00; both dereferences need this fixed text to parse.
SystemTime fixed_now() { return *to_system_time(*parse_rfc3339("2026-03-02T12:00:00+00:00")); }

TEST(ZeroTrustScoring, ScoresRiskLevelsAndRecommendations) {
    // One row per scoring case: the counters an accumulator would have gathered, then the score,
    // risk level and recommendation text it must give.
    struct Row {
        const char* name;
        std::uint32_t critical, high, medium, other, critical_logs, error_logs, failed_logons;
        std::vector<std::string> processes, rules;
        std::uint32_t score;
        std::string risk, recommendation;
    };
    // Rows come in boundary pairs: 30 Critical against 31 High, 55 High against 56 Medium, 75
    // Medium against 76 Low, 39 against 40 for the MFA advice, and 59 against 60 for isolating a
    // process.
    const std::vector<Row> rows = {
        {"nothing", 0, 0, 0, 0, 0, 0, 0, {}, {}, 100, "Low", "Normal operations, continue monitoring"},
        {"one critical", 1, 0, 0, 0, 0, 0, 0, {}, {}, 80, "Low", "Investigate 1 critical threat"},
        {"two critical, one high, process and rule", 2, 1, 0, 0, 0, 0, 0, {"a.exe"}, {"R1"}, 48, "High",
         "Investigate 2 critical threats. Review 1 high-severity alert. Isolate process: a.exe. Triggered: R1"},
        {"5 failed logons", 0, 0, 0, 0, 0, 0, 5, {}, {}, 80, "Low",
         "5 failed logon attempts detected \u2013 enforce MFA"},
        {"4 failed logons", 0, 0, 0, 0, 0, 0, 4, {}, {}, 84, "Low", "Monitor closely"},
        {"2 failed logons stay normal", 0, 0, 0, 0, 0, 0, 2, {}, {}, 92, "Low", "Normal operations, continue monitoring"},
        {"6 medium with a rule: above 69", 0, 0, 6, 0, 0, 0, 0, {}, {"R"}, 70, "Medium", "Review recent activity"},
        {"7 medium with a rule", 0, 0, 7, 0, 0, 0, 0, {}, {"R"}, 65, "Medium", "Triggered: R"},
        {"twenty other", 0, 0, 0, 20, 0, 0, 0, {}, {}, 80, "Low", "Normal operations"},
        {"10 critical logs and 20 error logs", 0, 0, 0, 0, 10, 20, 0, {}, {}, 50, "High", "Increase monitoring frequency"},
        {"caps reached: raw -96 gives 0", 5, 8, 0, 0, 0, 0, 0, {"x.exe"}, {"R1"}, 0, "Critical",
         "Investigate 5 critical threats. Review 8 high-severity alerts. Isolate process: x.exe. Triggered: R1. Require MFA"},
        {"beyond the caps no lower", 50, 80, 100, 200, 100, 200, 100, {}, {}, 0, "Critical",
         "Investigate 50 critical threats. Review 80 high-severity alerts. "
         "100 failed logon attempts detected \u2013 enforce MFA. Require MFA"},
        {"30 is Critical", 0, 0, 10, 20, 0, 0, 0, {}, {}, 30, "Critical", "Require MFA"},
        {"31 is High", 0, 0, 10, 19, 0, 0, 0, {}, {}, 31, "High", "Require MFA"},
        {"55 is High", 0, 0, 9, 0, 0, 0, 0, {}, {}, 55, "High", "Increase monitoring frequency"},
        {"56 is Medium", 0, 0, 8, 4, 0, 0, 0, {}, {}, 56, "Medium", "Review recent activity"},
        {"75 is Medium", 0, 0, 5, 0, 0, 0, 0, {}, {}, 75, "Medium", "Review recent activity"},
        {"76 is Low", 0, 0, 4, 4, 0, 0, 0, {}, {}, 76, "Low", "Normal operations"},
        {"89 takes the items", 0, 0, 0, 11, 0, 0, 0, {}, {}, 89, "Low", "Normal operations"},
        {"59 isolates, 60 does not", 0, 0, 8, 1, 0, 0, 0, {"p"}, {"r"}, 59, "Medium", "Isolate process: p. Triggered: r"},
        {"60 only triggers", 0, 0, 8, 0, 0, 0, 0, {"p"}, {"r"}, 60, "Medium", "Triggered: r"},
        {"39 requires MFA", 0, 0, 10, 11, 0, 0, 0, {}, {}, 39, "High", "Require MFA"},
        {"40 does not", 0, 0, 10, 10, 0, 0, 0, {}, {}, 40, "High", "Increase monitoring frequency"},
    };
    for (const auto& row : rows) {
        // A fresh accumulator per row, with its counters set directly rather than through
        // add_threat, so each row tests scoring alone.
        EntityAccumulator acc("My PC", "endpoint");
        acc.critical = row.critical;
        acc.high = row.high;
        acc.medium = row.medium;
        acc.other = row.other;
        acc.critical_logs = row.critical_logs;
        acc.error_logs = row.error_logs;
        acc.failed_logons = row.failed_logons;
        acc.processes = row.processes;
        acc.rules = row.rules;
        // into_entity works on an rvalue, hence std::move; acc is not touched again in this
        // iteration.
        const ZeroTrustEntity e = std::move(acc).into_entity();
        // Up to the caps, the rows price the counters at 20 per critical, 12 per high, 5 per
        // medium, 1 per other threat and 4 per failed logon. For example, two critical and one
        // high give 100 − 40 − 12 = 48, and five critical with eight high give 100 − 100 − 96 =
        // −96, which is held at 0. Rules and processes cost nothing: 59 and 60 differ only by one
        // other threat.
        EXPECT_EQ(e.trust_score, row.score) << row.name;
        // Bands from the pairs: 30 and below is Critical, 31 to 55 High, 56 to 75 Medium, and 76
        // up Low.
        EXPECT_EQ(e.risk_level, row.risk) << row.name;
        // Pieces join with ". ": critical and high counts with singular or plural wording, five or
        // more failed logons, a process to isolate below 60, triggered rules (at 65 and below
        // here, not at 70), and Require MFA below 40. With none of them, the text is a band
        // phrase; four failed logons give Monitor closely, while two do not.
        EXPECT_EQ(e.ai_recommendation, row.recommendation) << row.name;
        // The id is the entity type, a hyphen, then the name lowercased with its space turned into
        // a hyphen; name keeps the original text.
        EXPECT_EQ(e.id, "endpoint-my-pc") << row.name;
        EXPECT_EQ(e.name, "My PC") << row.name;
        // threat_count sums all four severity buckets, and error_log_count sums both counted log
        // levels.
        EXPECT_EQ(e.threat_count, row.critical + row.high + row.medium + row.other) << row.name;
        EXPECT_EQ(e.error_log_count, row.critical_logs + row.error_logs) << row.name;
    }
}

TEST(ZeroTrustScoring, AddThreatGathering) {
    EntityAccumulator acc("h", "endpoint");
    // Severities match whole words without regard to case: CRITICAL counts as critical, but a
    // leading space, a longer word or an empty text falls to other, which is why other reaches 3.
    const std::vector<std::string> severities = {"CRITICAL", " critical", "Critique", "", "High", "medium"};
    for (const auto& s : severities) acc.add_threat(s, "", "", "");
    EXPECT_EQ(acc.critical, 1u);
    EXPECT_EQ(acc.other, 3u);
    EXPECT_EQ(acc.high, 1u);
    EXPECT_EQ(acc.medium, 1u);

    // Base names: both separators, one entry for equal names, an empty one for a trailing separator.
    for (const char* path : {"C:\\Tools\\x.exe", "/usr/bin/x.exe", "D:\\dir\\", "y", "a/b", "c", "d"})
        acc.add_threat("low", "", "", path);
    EXPECT_EQ(acc.processes, (std::vector<std::string>{"x.exe", "", "y", "b", "c"}));

    // Rules keep first-seen order without repeats and stop at five, so R6 is left out; an empty
    // rule name is never stored.
    for (const char* rule : {"R1", "R2", "R1", "R3", "R4", "R5", "R6", ""}) acc.add_threat("low", "", rule, "");
    EXPECT_EQ(acc.rules, (std::vector<std::string>{"R1", "R2", "R3", "R4", "R5"}));

    for (const char* time : {"2026-03-01T10:00:00+02:00", "2026-02-01T00:00:00Z", "2026-03-05T00:00:00", "nonsense"})
        acc.add_threat("low", time, "", "");
    // Only times with an offset count. 10:00+02:00 becomes 08:00 UTC and beats the February time;
    // the later March 5 time has no offset and is skipped, as is the unreadable text.
    EXPECT_EQ(std::move(acc).into_entity().last_activity, "2026-03-01T08:00:00+00:00");
}

TEST(ZeroTrustAccumulator, LastActivityOfAnyYear) {
    struct Row {
        const char* name;
        std::vector<std::string> times;
        std::string expected;
    };
    // Years outside the nanosecond clock still parse and compare, a fraction prints with three
    // digits (.5 as .500), and when no time is readable last_activity stays empty.
    const std::vector<Row> rows = {
        {"offset taken off", {"2026-03-01T10:00:00+02:00"}, "2026-03-01T08:00:00+00:00"},
        {"past the nanosecond clock", {"2300-01-01T10:00:00+02:00"}, "2300-01-01T08:00:00+00:00"},
        {"before the nanosecond clock", {"1600-06-01T00:00:00Z"}, "1600-06-01T00:00:00+00:00"},
        {"the latest of far dates wins", {"9999-12-31T23:59:59.5Z", "1600-06-01T00:00:00Z", "2300-01-01T00:00:00Z"},
         "9999-12-31T23:59:59.500+00:00"},
        {"year 0000", {"0000-01-01T00:00:00Z", "nonsense"}, "0000-01-01T00:00:00+00:00"},
        {"no readable time", {"2026-03-05T00:00:00", ""}, ""},
    };
    for (const auto& row : rows) {
        EntityAccumulator acc("a", "endpoint");
        // note_time feeds a time on its own, without counting a threat.
        for (const auto& time : row.times) acc.note_time(time);
        EXPECT_EQ(std::move(acc).into_entity().last_activity, row.expected) << row.name;
    }
}

// The entity of the given id in an analysis, or nullptr.
const ZeroTrustEntity* find(const ZeroTrustInfo& info, std::string_view id, std::string_view name = {}) {
    // Linear scan that returns the first match; the optional name tells apart entities sharing an
    // id, as PC1 and pc1 do.
    for (const auto& e : info.entities)
        if (e.id == id && (name.empty() || e.name == name)) return &e;
    return nullptr;
}

TEST(ZeroTrustAnalysis, LineMembersAndEntities) {
    // These lines probe the reader. The users SYSTEM and - make no user entity, though the
    // lowercase system does. A JSON array, a bare number and a cut-off object add no H9 endpoint.
    // Repeated keys keep the last value. An empty user.name blocks the process.user fallback,
    // while a missing or non-string one allows it.
    const Lines threats = {
        R"({"hostname":"H1","user.name":"alice","rule.severity":"critical","rule.name":"R1","process.executable":"C:\\a.exe"})",
        R"({"hostname":"H1","user.name":"SYSTEM","rule.severity":"high"})",
        R"({"hostname":"H1","user.name":"-"})",
        R"({"hostname":"H2","user.name":"system"})",
        R"({"hostname":"H3","user.name":"","process.user":"bob"})",
        R"({"hostname":"H3","process.user":"carol"})",
        R"({"hostname":"H3","user.name":7,"process.user":"dave"})",
        R"({"rule.severity":"critical"})",
        R"(["hostname","H9"])",
        R"(42)",
        R"({"hostname":"H9")",
        R"({"hostname":"My PC"})",
        R"({"hostname":"PC1"})",
        R"({"hostname":"pc1"})",
        R"({"hostname":"H\u0031","hostname":"H4"})",
    };
    // Level 4 adds no error count, 257 counts as level 1, and the text "1" counts as level 4.
    // Event id 4625 counts as a failed logon, as does 2^32 + 4625 (4294971921), but 4625.0 does
    // not.
    const Lines logs = {
        R"({"machine_name":"L1","level":4,"timestamp":"2026-03-01T00:00:00+00:00"})",
        R"({"machine_name":"L1","level":4,"timestamp":"2026-03-01T05:30:00.25+00:00"})",
        R"({"machine_name":"L2","level":257})",
        R"({"machine_name":"L2","level":"1"})",
        R"({"machine_name":"L2","level":2})",
        R"({"machine_name":"L3","event_id":4625,"level":3})",
        R"({"machine_name":"L3","event_id":4625.0})",
        R"({"machine_name":"L3","event_id":4294971921})",
        R"({"machine_name":"","level":1})",
        R"({"level":1})",
    };
    // Works on lines already in memory; the third argument only supplies the analysis time.
    const ZeroTrustInfo info = analyze_lines(threats, logs, fixed_now());

    const auto* h1 = find(info, "endpoint-h1");
    ASSERT_NE(h1, nullptr);
    EXPECT_EQ(h1->threat_count, 3u);
    EXPECT_EQ(h1->critical_count, 1u);
    EXPECT_EQ(h1->high_count, 1u);
    // 67 = 100 − 20 for the critical, − 12 for the high, − 1 for the third H1 line, whose missing
    // severity counts as other.
    EXPECT_EQ(h1->trust_score, 67u);
    EXPECT_EQ(h1->ai_recommendation, "Investigate 1 critical threat. Review 1 high-severity alert. Triggered: R1");

    const auto* alice = find(info, "user-alice");
    ASSERT_NE(alice, nullptr);
    EXPECT_EQ(alice->threat_count, 1u);
    EXPECT_EQ(alice->entity_type, "user");
    EXPECT_EQ(find(info, "user-system", "SYSTEM"), nullptr);
    EXPECT_EQ(find(info, "user--"), nullptr);
    EXPECT_NE(find(info, "user-system", "system"), nullptr);
    EXPECT_EQ(find(info, "user-bob"), nullptr) << "an empty user.name hides process.user";
    EXPECT_NE(find(info, "user-carol"), nullptr);
    EXPECT_NE(find(info, "user-dave"), nullptr) << "a user.name that is no string gives way to process.user";
    EXPECT_EQ(find(info, "endpoint-h9"), nullptr);
    EXPECT_NE(find(info, "endpoint-h4"), nullptr) << "the last of repeated keys wins";
    EXPECT_EQ(find(info, "endpoint-h1", "H1")->name, "H1");
    ASSERT_NE(find(info, "endpoint-my-pc"), nullptr);
    EXPECT_EQ(find(info, "endpoint-my-pc")->name, "My PC");
    EXPECT_NE(find(info, "endpoint-pc1", "PC1"), nullptr);
    EXPECT_NE(find(info, "endpoint-pc1", "pc1"), nullptr);

    const auto* l1 = find(info, "endpoint-l1");
    ASSERT_NE(l1, nullptr);
    // L1's two level-4 lines cost nothing, so it keeps 100; its last_activity is the later of its
    // two timestamps.
    EXPECT_EQ(l1->trust_score, 100u);
    EXPECT_EQ(l1->risk_level, "Low");
    EXPECT_EQ(l1->last_activity, "2026-03-01T05:30:00.250+00:00");
    const auto* l2 = find(info, "endpoint-l2");
    ASSERT_NE(l2, nullptr);
    EXPECT_EQ(l2->error_log_count, 2u) << "257 counts as level 1, the text \"1\" as level 4";
    // Both counted L2 logs together take 4 points from 100.
    EXPECT_EQ(l2->trust_score, 96u);
    EXPECT_EQ(find(info, "endpoint-l3")->trust_score, 92u) << "4625 and its 32-bit wrap count; 4625.0 does not";
    // No L3 line has a timestamp, so there is nothing to report.
    EXPECT_EQ(find(info, "endpoint-l3")->last_activity, "");

    // Entities come out in ascending score order, so the riskiest come first.
    EXPECT_TRUE(std::is_sorted(info.entities.begin(), info.entities.end(),
                               [](const auto& a, const auto& b) { return a.trust_score < b.trust_score; }));
    // The four user entities are alice, system, carol and dave; every other entity is an endpoint.
    EXPECT_EQ(info.users_monitored, 4u);
    EXPECT_EQ(info.endpoints_analyzed, info.entities.size() - 4);
    EXPECT_EQ(info.anomalies_detected, 3u);
    EXPECT_EQ(info.last_analysis, "2026-03-02T12:00:00+00:00");
}

TEST(ZeroTrustAnalysis, OverallScoreIsTheFlooredMean) {
    const Lines threats = {R"({"hostname":"a","rule.severity":"critical"})", R"({"hostname":"b"})"};
    const ZeroTrustInfo info = analyze_lines(threats, {}, fixed_now());
    // Endpoint a scores 80, and b, with one threat of no severity, scores 99, so the mean 89.5
    // floors to 89. With no entities at all the score is 100.
    EXPECT_EQ(info.overall_trust_score, (80u + 99u) / 2);
    EXPECT_EQ(analyze_lines({}, {}, fixed_now()).overall_trust_score, 100u);
}

TEST(ReadTailLines, SmallFiles) {
    struct Row {
        const char* name;
        std::string contents;
        Lines expected;
    };
    // Lines are trimmed of spaces, tabs and carriage returns, and blank ones vanish. A line that
    // is not valid UTF-8 is skipped without stopping the rest, and a last line without a line feed
    // still counts.
    const std::vector<Row> rows = {
        {"plain lines, the first kept", "a\nb\n", {"a", "b"}},
        {"no final line feed", "a\nb", {"a", "b"}},
        {"blank lines dropped, others trimmed", " \n\r\n  a \r\n\t\n", {"a"}},
        {"invalid UTF-8 skipped", "a\n\xC3\x28\nb", {"a", "b"}},
        {"empty file", "", {}},
    };
    for (const auto& row : rows) {
        test::AgentFolder folder;
        EXPECT_EQ(read_tail_lines(folder.write("f.jsonl", row.contents)), row.expected) << row.name;
    }
    test::AgentFolder folder;
    // A missing file and a directory both read as no lines rather than failing.
    EXPECT_EQ(read_tail_lines(folder / "missing.jsonl"), Lines{});
    folder.make_dir("dir.jsonl");
    EXPECT_EQ(read_tail_lines(folder / "dir.jsonl"), Lines{});
}

TEST(ReadTailLines, LineLimitKeepsTheLast5000) {
    std::string contents;
    // Each number is followed by a blank line, so 12,000 lines hold 6,000 non-blank ones. Blanks
    // do not use up the limit, which keeps the last 5,000 numbers: 1000 to 5999.
    for (int i = 0; i < 6000; ++i) contents += std::to_string(i) + "\n\n";
    test::AgentFolder folder;
    const Lines lines = read_tail_lines(folder.write("f.jsonl", contents));
    ASSERT_EQ(lines.size(), kTailLineLimit);
    EXPECT_EQ(lines.front(), "1000");
    EXPECT_EQ(lines.back(), "5999");
}

// A file of exactly `before` bytes of filler lines, then `tail` - the window starts `tail` bytes
// short of the end plus the given shift.
std::string window_file(std::size_t head_bytes, const std::string& tail) {
    std::string contents;
    // 99 filler bytes plus a line feed make each head line exactly 100 bytes.
    const std::string filler(99, 'f');
    while (contents.size() + 100 <= head_bytes) contents += filler + "\n";
    // What is left below a full line is padded with g and no line feed, so the head is exactly
    // head_bytes long; with 1,000 it is ten filler lines and no g.
    contents += std::string(head_bytes - contents.size(), 'g');
    return contents + tail;
}

// The window's rules at a size every build reads in a moment: a 10,000-byte window kept to 50
// lines, read backwards 1,000 bytes at a time, so the reads cross many line and chunk boundaries.
TEST(ReadTailLines, CutWindowDropsTheFirstLine) {
    // Small reading parameters replace the defaults so the cases stay fast.
    const TailReading reading{.window_bytes = 10'000, .line_limit = 50, .chunk_bytes = 1'000};
    const std::size_t w = reading.window_bytes;
    const std::size_t extra = 1000;  // bytes before the window
    struct Row {
        const char* name;
        std::string contents;
        std::string first_expected;
        std::size_t expected_count;
    };
    // Window lines of 100 bytes each: 100 of them fill the window exactly.
    std::string window;
    for (int i = 0; i < 100; ++i) {
        std::string line = "w" + std::to_string(i);
        window += line + std::string(99 - line.size(), ' ') + "\n";
    }
    // Only a few non-blank lines, so the limit does not hide the first line.
    const std::string sparse = "first\n" + std::string(w - 6 - 7, '\n') + "second\n";
    // Each text adds up to exactly the window: 3 bytes for the invalid line, 6 for first, 7 for
    // second, and the rest line feeds.
    std::string invalid_first = "\xFF\xFE\n" "first\n" + std::string(w - 3 - 6 - 7, '\n') + "second\n";
    std::string blank_first = " \n" "first\n" + std::string(w - 2 - 6 - 7, '\n') + "second\n";
    // Every row puts 1,000 bytes before the window. A cut on a line start still drops that line,
    // leaving second. A cut 500 bytes into the x run drops only that partial run. An invalid first
    // line is skipped, and the cut still drops first. A blank first line is itself the one
    // dropped. With 100 lines of 100 bytes, w0 is dropped and the limit keeps w50 to w99.
    const std::vector<Row> rows = {
        {"cut exactly at a line start still drops it", std::string(extra - 1, 'x') + "\n" + sparse, "second", 1},
        {"cut inside a line drops the partial line", std::string(extra + 500, 'x') + "\nfirst\n" +
             std::string(w - 6 - 7 - 501, '\n') + "second\n",
         "first", 2},
        {"an invalid first line does not take the place", std::string(extra - 1, 'x') + "\n" + invalid_first,
         "second", 1},
        {"a blank first line is the dropped one", std::string(extra - 1, 'x') + "\n" + blank_first, "first", 2},
        {"many lines: the limit keeps the last 50", window_file(extra, window), "w50", reading.line_limit},
    };
    for (const auto& row : rows) {
        test::AgentFolder folder;
        const Lines lines = read_tail_lines(folder.write("f.jsonl", row.contents), reading);
        ASSERT_EQ(lines.size(), row.expected_count) << row.name;
        EXPECT_EQ(lines.front(), row.first_expected) << row.name;
    }
}

TEST(ZeroTrustEngine, EmptyRecordWithoutFile) {
    test::AgentFolder folder;
    ZeroTrustEngine engine(folder / "data");
    // With no zero_trust.json the record is all zeros, including the overall score, and has no
    // last_analysis key.
    EXPECT_EQ(compact(to_json(engine.get_info())),
              R"({"overall_trust_score":0,"users_monitored":0,"endpoints_analyzed":0,"anomalies_detected":0,"entities":[]})");
    // Neither construction nor get_info creates the data folder.
    EXPECT_FALSE(std::filesystem::exists(folder / "data"));
}

TEST(ZeroTrustEngine, AnalyzeWritesAndReloads) {
    test::AgentFolder folder;
    const auto data = folder / "data";
    log::CapturingSink sink;
    {
        ZeroTrustEngine engine(data, fixed_now);
        // Even with no input files, analyze writes a record: score 100 and zero counts,
        // pretty-printed with two-space indents.
        const auto summary = engine.analyze();
        EXPECT_EQ(summary.entities, 0u);
        auto text = read_file(data / "zero_trust.json");
        ASSERT_TRUE(text.has_value());
        EXPECT_EQ(*text, R"({
  "overall_trust_score": 100,
  "users_monitored": 0,
  "endpoints_analyzed": 0,
  "anomalies_detected": 0,
  "last_analysis": "2026-03-02T12:00:00+00:00",
  "entities": []
})");
    }
    // One high threat for host h, so the next analysis gives one endpoint scoring 100 − 12 = 88.
    folder.write("data/threats.jsonl", "{\"hostname\":\"h\",\"rule.severity\":\"high\"}\n");
    ZeroTrustEngine engine(data, fixed_now);
    engine.analyze();
    // A new engine that only reads the file on disk returns the same record as the engine that
    // wrote it.
    EXPECT_EQ(ZeroTrustEngine(data).get_info(), engine.get_info());
    EXPECT_EQ(engine.get_info().entities.size(), 1u);

    const auto done = sink.with_message("Zero Trust analysis completed");
    // One completion message per analyze call; the second one reports the single endpoint, its
    // anomaly and the score 88.
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(*done[1].field("entities"), "1");
    EXPECT_EQ(*done[1].field("anomalies"), "1");
    EXPECT_EQ(*done[1].field("overall_score"), "88");
    // Each analysis persists the file once, including the first one with no input.
    EXPECT_EQ(sink.with_message("Persisting zero_trust.json").size(), 2u);
}

// The engine scans the two files side by side and adds the logs' counts after: the same record,
// entity order included, as the lines read one file after the other.
TEST(ZeroTrustEngine, AnalysisOfBothFilesIsThatOfTheirLinesInTurn) {
    test::AgentFolder folder;
    std::string threats, logs;
    static const char* const kSeverities[] = {"critical", "High", "medium", "low", ""};
    // 3,000 lines each. Hosts cycle over 13 in the threats and 17 in the logs, so four hosts
    // appear only in the logs, and every hundredth log line is followed by a non-JSON line.
    for (int i = 0; i < 3000; ++i) {
        threats += R"({"rule.severity":")" + std::string(kSeverities[i % 5]) + R"(","@timestamp":"2026-03-01T10:)" +
                   std::to_string(10 + i % 50) + R"(:00+02:00","hostname":"H)" + std::to_string(i % 13) +
                   R"(","user.name":"u)" + std::to_string(i % 7) + R"(","rule.name":"R)" + std::to_string(i % 9) +
                   R"(","process.executable":"C:\\p)" + std::to_string(i % 11) + R"(.exe"})" + "\n";
        // Hosts the threats never name come in among the others.
        logs += R"({"level":)" + std::to_string(1 + i % 4) + R"(,"machine_name":"H)" + std::to_string(i % 17) +
                R"(","timestamp":"2026-03-01T09:)" + std::to_string(10 + i % 50) + R"(:00+00:00","event_id":)" +
                (i % 3 ? "4624" : "4625") + "}\n";
        if (i % 100 == 0) logs += "not json\n";
    }
    const auto data = folder / "data";
    folder.write("data/threats.jsonl", threats);
    folder.write("data/logs.jsonl", logs);
    ZeroTrustEngine engine(data, fixed_now);
    engine.analyze();
    // The expected record is also read through read_tail_lines, so both sides see the same trimmed
    // lines under the same tail limits.
    const ZeroTrustInfo expected =
        analyze_lines(read_tail_lines(data / "threats.jsonl"), read_tail_lines(data / "logs.jsonl"), fixed_now());
    EXPECT_EQ(compact(to_json(engine.get_info())), compact(to_json(expected)));
    // 17 endpoints: H0 to H16, since the threats' H0 to H12 are among them.
    EXPECT_EQ(expected.endpoints_analyzed, 17u);
}

TEST(ZeroTrustScoring, ProcessesAreKeptByTheirBaseNames) {
    struct Row {
        std::string path, base;
    };
    // Each row uses a fresh accumulator holding one high threat, so its processes list has exactly
    // one base name.
    const std::vector<Row> rows = {
        {"C:\\Windows\\a.exe", "a.exe"},  // Windows separators
        {"/usr/bin/curl", "curl"},          // POSIX separators
        {"a/b\\c", "c"},                    // the last of either kind
        {"plain.exe", "plain.exe"},         // no folder
        {"/", ""},                          // nothing after the last separator
        {"dir\\", ""},
    };
    for (const Row& row : rows) {
        EntityAccumulator entity("h", "endpoint");
        entity.add_threat("high", "", "", row.path);
        ASSERT_EQ(entity.processes.size(), 1u) << row.path;
        EXPECT_EQ(entity.processes.front(), row.base) << row.path;
    }
}

// Each file is counted on a thread of its own and the logs' hosts join after the threats': the
// record of the lines in turn, entity order included.
TEST(ZeroTrustEngine, LogHostsJoinAfterTheThreats) {
    const auto threat = [](std::string severity, std::string time, std::string host, std::string user,
                           std::string rule, std::string process) {
        // The @timestamp minute comes from time, and the process is appended after a C: prefix.
        return R"({"rule.severity":")" + severity + R"(","@timestamp":"2026-03-01T10:)" + time +
               R"(:00+00:00","hostname":")" + host + R"(","user.name":")" + user + R"(","rule.name":")" + rule +
               R"(","process.executable":"C:\)" + process + R"("})";
    };
    const auto log = [](int level, std::string host, std::string time, int event) {
        return R"({"level":)" + std::to_string(level) + R"(,"machine_name":")" + host +
               R"(","timestamp":"2026-03-01T10:)" + time + R"(:00+00:00","event_id":)" + std::to_string(event) + "}";
    };
    struct Row {
        const char* name;
        Lines threats, logs;
    };
    // Each row is written to the two files and also passed as raw lines, so the engine's per-file
    // threads must reproduce the sequential record exactly, entity order included.
    const std::vector<Row> rows = {
        {"no lines", {}, {}},
        {"one line each", {threat("high", "01", "A", "u", "R", "p.exe")}, {log(1, "A", "02", 4625)}},
        {"hosts only the logs name come after the threats' entities",
         {threat("high", "01", "A", "u", "R1", "p.exe"), threat("low", "02", "B", "v", "R2", "q.exe"),
          threat("critical", "03", "C", "w", "R3", "r.exe"), threat("high", "04", "A", "x", "R4", "s.exe"),
          threat("medium", "05", "D", "u", "R5", "t.exe")},
         {log(2, "E", "01", 1), log(1, "A", "02", 4625), log(1, "F", "03", 4625), log(2, "E", "04", 4625)}},
        {"the latest time of either file, the first rule and the first process",
         {threat("critical", "50", "A", "u", "", ""), threat("critical", "10", "A", "u", "", ""),
          threat("critical", "20", "A", "u", "R9", "z.exe"), threat("high", "30", "A", "u", "R8", "y.exe")},
         {log(1, "A", "59", 4625), log(1, "A", "05", 4625), log(2, "A", "06", 4625)}},
        {"a line that is no JSON about the middle",
         {threat("high", "01", "A", "u", "R1", "p.exe"), "not json", threat("high", "02", "B", "v", "R2", "q.exe")},
         {log(1, "A", "02", 4625), "{", log(1, "B", "03", 4625)}},
    };
    for (const Row& row : rows) {
        test::AgentFolder folder;
        std::string threats, logs;
        for (const std::string& line : row.threats) threats += line + "\n";
        for (const std::string& line : row.logs) logs += line + "\n";
        const auto data = folder / "data";
        folder.write("data/threats.jsonl", threats);
        folder.write("data/logs.jsonl", logs);
        ZeroTrustEngine engine(data, fixed_now);
        engine.analyze();
        // Compared as compact JSON against analyze_lines on the same lines the files were given.
        EXPECT_EQ(compact(to_json(engine.get_info())), compact(to_json(analyze_lines(row.threats, row.logs, fixed_now()))))
            << row.name;
    }
}

TEST(ZeroTrustEngine, ReadingZeroTrustJson) {
    // An entity in array form: the seven fields in the object form's order, with no count fields.
    const std::string entity7 = R"(["endpoint-a","a","endpoint",50,"High","","x"])";
    struct Row {
        const char* name;
        std::string text;
        bool empty;  // reads as the empty record
    };
    // In object form a record parses without the entity's count fields and without
    // overall_trust_score. In array form a null overall score is refused and 50 accepted. A
    // missing ai_recommendation and a counter past 32 bits are refused.
    const std::vector<Row> rows = {
        {"entity without the four counts and no overall score",
         R"({"users_monitored":0,"endpoints_analyzed":1,"anomalies_detected":0,"entities":[{"id":"endpoint-a","name":"a","entity_type":"endpoint","trust_score":50,"risk_level":"High","last_activity":"","ai_recommendation":"x"}]})",
         false},
        {"array forms", "[null, 0, 1, 0, null, [" + entity7 + "]]", true},
        {"array forms with an overall score", "[50, 0, 1, 0, null, [" + entity7 + "]]", false},
        {"entity without ai_recommendation",
         R"({"users_monitored":0,"endpoints_analyzed":1,"anomalies_detected":0,"entities":[{"id":"endpoint-a","name":"a","entity_type":"endpoint","trust_score":50,"risk_level":"High","last_activity":""}]})",
         true},
        {"counter above 32 bits", R"({"users_monitored":4294967296,"endpoints_analyzed":0,"anomalies_detected":0,"entities":[]})",
         true},
    };
    for (const auto& row : rows) {
        auto parsed = parse_zero_trust_info(row.text);
        EXPECT_EQ(!parsed.has_value(), row.empty) << row.name;
        if (parsed && !parsed->entities.empty()) {
            // Count fields absent from the text read as 0.
            EXPECT_EQ(parsed->entities[0].threat_count, 0u) << row.name;
        }
    }

    test::AgentFolder folder;
    // A directory where the file should be makes the read fail; get_info then gives the default
    // record and logs the failure once.
    folder.make_dir("data/zero_trust.json");
    log::CapturingSink sink;
    EXPECT_EQ(ZeroTrustEngine(folder / "data").get_info(), ZeroTrustInfo{});
    EXPECT_EQ(sink.with_message("Failed to read zero_trust.json").size(), 1u);
}

}  // namespace
}  // namespace zelmor

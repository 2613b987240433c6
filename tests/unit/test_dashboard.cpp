// Dashboard figures: line counts, sizes as MiB, the six services and the answer's form.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/agent_folder.h"
#include "ui/commands/agent_info.h"
#include "ui/commands/dashboard.h"

namespace zelmor::ui {
namespace {

TEST(CountLines, LineFeedsPlusAnUnterminatedLastLine) {
    struct Row {
        const char* name;
        std::string contents;
        std::uint64_t expected;
    };
    const std::vector<Row> rows = {
        {"two lines, the last without a line feed", "a\nb", 2},
        {"one terminated line", "a\n", 1},
        {"two line feeds alone", "\n\n", 2},
        {"empty file", "", 0},
        {"lines that are not UTF-8 count like others", "\xFF\n\xFE", 2},
        // Longer than one read buffer, so counting crosses buffer ends.
        {"many lines across reads", std::string(300000, 'x') + "\n" + std::string(700000, '\n') + "y", 700002},
    };
    for (const auto& row : rows) {
        test::AgentFolder folder;
        const auto file = folder.write("f.jsonl", row.contents);
        EXPECT_EQ(count_lines(file), row.expected) << row.name;
        // Cut into pieces anywhere, lines split across pieces included, taken by one or more threads.
        for (const LineCounting counting : {LineCounting{1, 3}, LineCounting{2, 2}, LineCounting{3, 1},
                                            LineCounting{4096, 4}, LineCounting{262145, 7}}) {
            if (counting.piece_bytes < 4096 && row.contents.size() > 100) continue;  // a read a byte
            const std::filesystem::path files[] = {file};
            EXPECT_EQ(count_lines(files, counting).front(), row.expected)
                << row.name << ", pieces of " << counting.piece_bytes << " bytes, " << counting.counters << " threads";
        }
    }
}

TEST(CountLines, UnreadablePlacesCountZero) {
    test::AgentFolder folder;
    folder.make_dir("dir.jsonl");
    // A directory opens but every read fails: the count must give up, not loop.
    EXPECT_EQ(count_lines(folder / "dir.jsonl"), 0u);
    EXPECT_EQ(count_lines(folder / "missing.jsonl"), 0u);
    // Counted beside readable files, an unreadable one spoils only its own count.
    folder.write("a.jsonl", "1\n2\n3");
    const std::filesystem::path files[] = {folder / "dir.jsonl", folder / "a.jsonl", folder / "missing.jsonl"};
    EXPECT_EQ(count_lines(files, {1, 4}), (std::vector<std::uint64_t>{0, 3, 0}));
}

TEST(Dashboard, SizesCountsAndServices) {
    test::AgentFolder folder;
    folder.write("data/logs.jsonl", std::string(1048575, 'x') + "\n");
    folder.write("data/threats.jsonl", std::string(524288, '\n'));
    EXPECT_EQ(compact(to_json(dashboard_for(folder.data(), "host"))),
              R"j({"hostname":"host","logs_file_size_mb":1.0,"threats_file_size_mb":0.5,"logs_count":1,)j"
              R"j("threats_count":524288,"services":[)j"
              R"j({"name":"Zelmor-CollecteThreats","display_name":"Collecte Threats (ETW)","running":false},)j"
              R"j({"name":"Zelmor-CollecteLogs","display_name":"Collecte Logs (Event Log)","running":false},)j"
              R"j({"name":"Zelmor-Quillspur","display_name":"Quillspur","running":false},)j"
              R"j({"name":"Zelmor-CollecteDlp","display_name":"DLP (USB enforcement)","running":false},)j"
              R"j({"name":"Zelmor-Sender","display_name":"Sender (Upload)","running":false},)j"
              R"j({"name":"Zelmor-Heartbeat","display_name":"Heartbeat & Commands","running":false}]})j");
}

TEST(Dashboard, MissingDataFolderGivesZeros) {
    test::AgentFolder folder;
    DashboardInfo info = dashboard_for(folder / "nowhere", "h");
    EXPECT_EQ(info.logs_file_size_mb, 0.0);
    EXPECT_EQ(info.threats_count, 0u);
    EXPECT_EQ(info.services.size(), 6u);
    EXPECT_EQ(compact(OJson(info.logs_file_size_mb)), "0.0");
}

TEST(AgentVersion, VersionAndMinuteStamp) {
    AgentVersionInfo info = get_agent_version();
    EXPECT_EQ(info.version, "2.0.1");
    // "2026-05-18 00:04 UTC": date, hours and minutes, the zone word.
    ASSERT_EQ(info.build_timestamp.size(), 20u) << info.build_timestamp;
    EXPECT_TRUE(info.build_timestamp.ends_with(" UTC")) << info.build_timestamp;
    EXPECT_EQ(info.build_timestamp[4], '-');
    EXPECT_EQ(info.build_timestamp[13], ':');
}

}  // namespace
}  // namespace zelmor::ui

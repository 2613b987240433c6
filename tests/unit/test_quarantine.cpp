// Quarantine store: folder mode, reading rules, release, delete, moves and the week count.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cctype>
#include <cerrno>
#include <csignal>

#include <barrier>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/base/files.h"
#include "common/base/folder_lock.h"
#include "common/base/log.h"
#include "common/base/sha256.h"
#include "common/base/text.h"
#include "common/quarantine.h"
#include "support/agent_folder.h"
#include "support/disk_faults.h"

namespace zelmor {
namespace {

SystemTime fixed_now() { return *to_system_time(*parse_rfc3339("2026-03-10T12:00:00+00:00")); }

std::string entry_json(const std::string& id, const std::string& quarantine_path, const std::string& original_path,
                       const std::string& status = "quarantined", const std::string& item_type = "file",
                       const std::string& date = "2026-03-09T00:00:00+00:00") {
    OJson e = OJson::object();
    e["id"] = id;
    e["name"] = "n";
    e["item_type"] = item_type;
    e["original_path"] = original_path;
    e["quarantine_path"] = quarantine_path;
    e["quarantine_date"] = date;
    e["source"] = "s";
    e["threat_level"] = "high";
    e["detection_reason"] = "r";
    e["detection_engine"] = "yara";
    e["process_id"] = nullptr;
    e["file_hash"] = "abc";
    e["status"] = status;
    return compact(e);
}

std::string info_json(const std::vector<std::string>& entries, int counters = 9) {
    std::string items;
    for (const auto& e : entries) items += (items.empty() ? "" : ",") + e;
    const std::string c = std::to_string(counters);
    return "{\"total_items\":" + c + ",\"files_quarantined\":" + c + ",\"processes_quarantined\":" + c +
           ",\"items_this_week\":" + c + ",\"items\":[" + items + "]}";
}

// The data folder's lock, taken as a command takes it before it changes the store (in these tests
// nobody else holds it).
FolderLock lock_in(const test::AgentFolder& folder) { return *FolderLock::try_take(folder / "data"); }

bool something_at_path(const std::filesystem::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

unsigned mode_of(const std::filesystem::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

TEST(QuarantineStore, OpeningCreatesPrivateFolderAndReadsAsIs) {
    test::AgentFolder folder;
    const auto data = folder / "data";
    EXPECT_EQ(QuarantineStore(data).get_info(), QuarantineInfo{});
    EXPECT_EQ(mode_of(data / "quarantine"), 0700u);
    EXPECT_FALSE(std::filesystem::exists(data / "quarantine.json"));

    std::filesystem::permissions(data / "quarantine", std::filesystem::perms::all);
    folder.write("data/quarantine.json", info_json({entry_json("a", "/q", "/o")}));
    const QuarantineInfo info = QuarantineStore(data).get_info();
    EXPECT_EQ(mode_of(data / "quarantine"), 0700u);
    EXPECT_EQ(info.total_items, 9u) << "counters are answered as the agent wrote them";
    ASSERT_EQ(info.items.size(), 1u);
    EXPECT_EQ(info.items[0].file_hash, "abc");
    EXPECT_EQ(info.items[0].process_id, std::nullopt);
}

TEST(QuarantineStore, ReadingRules) {
    const std::string good = entry_json("a", "/q", "/o");
    std::string no_status = good;
    no_status.replace(no_status.find(",\"status\""), std::string::npos, "}");
    std::string negative_pid = good;
    negative_pid.replace(negative_pid.find("\"process_id\":null"), 17, "\"process_id\":-1");
    std::string with_extra = good;
    with_extra.insert(1, "\"agent_note\":[1],");
    const std::string array_entry =
        R"(["a","n","file","/o","/q","2026-03-09T00:00:00+00:00","s","high","r","yara",7,null,"quarantined"])";
    struct Row {
        const char* name;
        std::string text;
        std::size_t items;  // entries read; 0 with refused = the empty record
        bool refused;
    };
    const std::vector<Row> rows = {
        {"one good entry", info_json({good}), 1, false},
        {"unknown keys ignored", info_json({with_extra}), 1, false},
        {"array forms of all thirteen and all five", "[0,0,0,0,[" + array_entry + "]]", 1, false},
        {"entry without status", info_json({good, no_status}), 0, true},
        {"negative process id", info_json({negative_pid}), 0, true},
        {"twelve-element entry", "[0,0,0,0,[" + array_entry.substr(0, array_entry.rfind(',')) + "]]", 0, true},
        {"counter above 32 bits", R"({"total_items":4294967296,"files_quarantined":0,"processes_quarantined":0,"items_this_week":0,"items":[]})",
         0, true},
        {"repeated key", R"({"total_items":0,"total_items":0,"files_quarantined":0,"processes_quarantined":0,"items_this_week":0,"items":[]})",
         0, true},
    };
    for (const auto& row : rows) {
        auto parsed = parse_quarantine_info(row.text);
        EXPECT_EQ(!parsed.has_value(), row.refused) << row.name;
        if (parsed) {
            EXPECT_EQ(parsed->items.size(), row.items) << row.name;
        }
    }
}

TEST(QuarantineStore, UnreadableFileIsNeverOverwritten) {
    test::AgentFolder folder;
    // One entry of the wrong type makes the whole file unusable, and so it must stay untouched.
    std::string text = info_json({entry_json("a", "/q", "/o"), entry_json("b", "/q", "/o")});
    text.replace(text.find("\"id\":\"b\""), 8, "\"id\":2");
    const auto path = folder.write("data/quarantine.json", text);
    QuarantineStore store(folder / "data");
    EXPECT_EQ(store.release("a", lock_in(folder)).error(), "Item a not found");
    EXPECT_EQ(store.delete_item("a", lock_in(folder)).error(), "Item a not found");
    EXPECT_EQ(*read_file(path), text);

    test::AgentFolder other;
    other.make_dir("data/quarantine.json");
    log::CapturingSink sink;
    EXPECT_EQ(QuarantineStore(other / "data").get_info(), QuarantineInfo{});
    EXPECT_EQ(sink.with_message("Failed to read quarantine.json, starting fresh").size(), 1u);
}

TEST(QuarantineStore, ReleaseMovesBackAndRecounts) {
    test::AgentFolder folder;
    const auto data = folder / "data";
    const auto q1 = folder.write("data/quarantine/q1", "payload");
    const auto q3 = folder.write("data/quarantine/q3", "payload");
    const auto q4 = folder.write("data/quarantine/q4", "payload");
    const auto original = folder / "restored" / "deep" / "file.txt";
    folder.write("data/quarantine.json",
                 info_json({entry_json("dup", q1.string(), original.string()),
                            entry_json("dup", (folder / "data/quarantine/q2").string(), (folder / "o2").string()),
                            entry_json("gone", (folder / "missing").string(), (folder / "nodir" / "x").string()),
                            entry_json("done", "/q", "/o", "released"),
                            entry_json("cap", q3.string(), (folder / "o3").string(), "Released"),
                            entry_json("here", q4.string(), (folder / "data/./quarantine/q4").string())}));
    log::CapturingSink sink;
    QuarantineStore store(data, fixed_now);

    ASSERT_TRUE(store.release("dup", lock_in(folder)).has_value());
    EXPECT_EQ(*read_file(original), "payload");
    EXPECT_FALSE(std::filesystem::exists(q1));
    EXPECT_EQ(store.release("done", lock_in(folder)).error(), "Item already released");
    EXPECT_TRUE(store.release("cap", lock_in(folder)).has_value()) << "only the exact text \"released\" is final";
    EXPECT_FALSE(store.release("gone", lock_in(folder)).has_value()) << "a file that is gone cannot be restored";
    EXPECT_FALSE(std::filesystem::exists(folder / "nodir")) << "no folder is made when nothing is moved";
    EXPECT_EQ(store.release("nope", lock_in(folder)).error(), "Item nope not found");
    ASSERT_TRUE(store.release("here", lock_in(folder)).has_value());
    EXPECT_EQ(*read_file(q4), "payload") << "a file released to where it lies stays";

    const QuarantineInfo info = QuarantineStore(data).get_info();
    EXPECT_EQ(info.items[0].status, "released");
    EXPECT_EQ(info.items[1].status, "quarantined") << "only the first entry of an id is released";
    EXPECT_EQ(info.items[2].status, "quarantined");
    EXPECT_EQ(info.total_items, 2u);
    EXPECT_EQ(info.files_quarantined, 2u);
    EXPECT_EQ(info.items_this_week, 6u);
    EXPECT_EQ(sink.with_message("Item released from quarantine").size(), 3u);
}

TEST(QuarantineStore, ReleaseThatRestoresNothingFailsAndKeepsTheRecord) {
    struct Row {
        const char* name;
        const char* item_type;
        bool file_present;
        bool destination_blocked;  // a non-empty folder stands at the original path
        bool released;
        const char* error_start;
    };
    const std::vector<Row> rows = {
        {"file entry whose file is gone", "file", false, false, false, "Quarantined file is missing: "},
        {"file entry whose file cannot be moved back", "file", true, true, false, "Could not move the file back to "},
        {"process entry without a file has nothing to restore", "process", false, false, true, ""},
        {"file entry restored", "file", true, false, true, ""},
    };
    for (const auto& row : rows) {
        test::AgentFolder folder;
        const auto stored = folder / "data/quarantine/item";
        if (row.file_present) folder.write("data/quarantine/item", "payload");
        const auto original = folder / "restored";
        if (row.destination_blocked) folder.write("restored/inner", "x");
        const std::string before = info_json({entry_json("a", stored.string(), original.string(), "quarantined",
                                                         row.item_type)},
                                             7);
        const auto json_path = folder.write("data/quarantine.json", before);
        QuarantineStore store(folder / "data", fixed_now);
        const auto outcome = store.release("a", lock_in(folder));
        EXPECT_EQ(outcome.has_value(), row.released) << row.name;
        if (row.released) continue;
        EXPECT_TRUE(outcome.error().starts_with(row.error_start)) << row.name << ": " << outcome.error();
        EXPECT_EQ(*read_file(json_path), before) << row.name << ": the record is left as it was";
        EXPECT_EQ(store.get_info().items[0].status, "quarantined") << row.name;
        EXPECT_EQ(std::filesystem::exists(stored), row.file_present) << row.name << ": the quarantined file is kept";
    }
}

TEST(QuarantineStore, DeleteRemovesEntryAndFile) {
    test::AgentFolder folder;
    const auto data = folder / "data";
    const auto q1 = folder.write("data/quarantine/q1", "payload");
    folder.make_dir("data/quarantine/adir");
    folder.write("data/quarantine.json",
                 info_json({entry_json("a", q1.string(), "/o"), entry_json("r", (folder / "none").string(), "/o", "released"),
                            entry_json("d", (folder / "data/quarantine/adir").string(), "/o"),
                            entry_json("keep", "/q", "/o")}));
    log::CapturingSink sink;
    QuarantineStore store(data, fixed_now);
    ASSERT_TRUE(store.delete_item("a", lock_in(folder)).has_value());
    EXPECT_FALSE(std::filesystem::exists(q1));
    ASSERT_TRUE(store.delete_item("r", lock_in(folder)).has_value());
    EXPECT_TRUE(sink.with_message("Failed to delete quarantined file").empty());
    ASSERT_TRUE(store.delete_item("d", lock_in(folder)).has_value());
    EXPECT_EQ(sink.with_message("Failed to delete quarantined file").size(), 1u);
    EXPECT_TRUE(std::filesystem::is_directory(folder / "data/quarantine/adir"));

    const QuarantineInfo info = QuarantineStore(data).get_info();
    ASSERT_EQ(info.items.size(), 1u);
    EXPECT_EQ(info.items[0].id, "keep");
    EXPECT_EQ(info.total_items, 1u);
}

// quarantine.json that cannot be rewritten (a full disk): the record is unchanged, a release leaves
// the file in quarantine alone, a delete has removed the file, the answer says which, and the same
// command succeeds once the disk has room.
TEST(QuarantineStore, RecordThatCannotBeWrittenChangesNothing) {
    using Call = test::ScopedWriteFault::Call;
    struct Row {
        const char* name;
        bool release;  // else delete
        Call call;
        std::string error;
    };
    const std::vector<Row> rows = {
        {"release, disk full", true, Call::pwrite,
         "Could not record the release in quarantine.json: No space left on device (os error 28); the item stays in "
         "quarantine"},
        {"release, flush fails", true, Call::fsync,
         "Could not record the release in quarantine.json: No space left on device (os error 28); the item stays in "
         "quarantine"},
        {"delete, disk full", false, Call::pwrite,
         "Could not record the deletion in quarantine.json: No space left on device (os error 28); its file was "
         "removed, and the item stays listed until it is deleted again"},
    };
    for (const auto& row : rows) {
        test::AgentFolder folder;
        const auto stored = folder.write("data/quarantine/item", "payload");
        const auto original = folder / "restored/item.exe";
        const std::string before = info_json({entry_json("a", stored.string(), original.string())});
        const auto json_path = folder.write("data/quarantine.json", before);
        QuarantineStore store(folder / "data", fixed_now);
        {
            test::ScopedWriteFault full(row.call);
            const auto outcome = row.release ? store.release("a", lock_in(folder)) : store.delete_item("a", lock_in(folder));
            ASSERT_FALSE(outcome) << row.name;
            EXPECT_EQ(outcome.error(), row.error) << row.name;
        }
        EXPECT_EQ(*read_file(json_path), before) << row.name;
        if (row.release) EXPECT_EQ(*read_file(stored), "payload") << row.name << ": the file is in quarantine";
        else EXPECT_FALSE(std::filesystem::exists(stored)) << row.name << ": the file is gone before its entry";
        EXPECT_FALSE(std::filesystem::exists(original)) << row.name;
        EXPECT_EQ(store.get_info(), *parse_quarantine_info(before)) << row.name;

        // With room again the item is there to release or delete, not "missing".
        ASSERT_TRUE(row.release ? store.release("a", lock_in(folder)) : store.delete_item("a", lock_in(folder))) << row.name;
        EXPECT_EQ(std::filesystem::exists(original), row.release) << row.name;
        EXPECT_FALSE(std::filesystem::exists(stored)) << row.name;
    }
}

// Each release and delete works on the record as it is when it acts, not as its store opened it.
TEST(QuarantineStore, ReleaseAndDeleteWorkOnTheRecordAsItIsNow) {
    test::AgentFolder folder;
    const auto stored = folder.write("data/quarantine/item", "payload");
    const auto kept = folder.write("data/quarantine/kept", "payload");
    folder.write("data/quarantine.json",
                 info_json({entry_json("a", stored.string(), (folder / "restored/a").string()),
                            entry_json("b", kept.string(), (folder / "restored/b").string())}));
    // Three commands that opened the store before any of them acted.
    QuarantineStore first(folder / "data", fixed_now);
    QuarantineStore second(folder / "data", fixed_now);
    QuarantineStore third(folder / "data", fixed_now);
    ASSERT_TRUE(first.release("a", lock_in(folder)));
    EXPECT_EQ(second.release("a", lock_in(folder)).error(), "Item already released");
    ASSERT_TRUE(second.delete_item("b", lock_in(folder)));
    // The third one neither brings "b" back nor loses the release of "a".
    EXPECT_EQ(third.release("b", lock_in(folder)).error(), "Item b not found");
    const QuarantineInfo info = QuarantineStore(folder / "data").get_info();
    ASSERT_EQ(info.items.size(), 1u);
    EXPECT_EQ(info.items[0].status, "released");
    EXPECT_EQ(*read_file(folder / "restored/a"), "payload");
}

TEST(QuarantineStore, ConcurrentReleasesOfOneItem) {
    test::AgentFolder folder;
    const auto stored = folder.write("data/quarantine/item", "payload");
    folder.write("data/quarantine.json", info_json({entry_json("a", stored.string(), (folder / "restored/a").string())}));
    constexpr int kRounds = 5;
    for (int round = 0; round < kRounds; ++round) {
        if (round > 0) {
            // Back into quarantine for the next round.
            std::filesystem::rename(folder / "restored/a", stored);
            folder.write("data/quarantine.json",
                         info_json({entry_json("a", stored.string(), (folder / "restored/a").string())}));
        }
        std::barrier opened(2);
        Status outcomes[2];
        const auto release = [&](int i) {
            QuarantineStore store(folder / "data", fixed_now);
            opened.arrive_and_wait();  // both have read the record before either acts
            std::optional<FolderLock> lock;
            while (!(lock = FolderLock::try_take(folder / "data"))) std::this_thread::yield();
            outcomes[i] = store.release("a", *lock);
        };
        std::thread other(release, 1);
        release(0);
        other.join();
        const int successes = (outcomes[0] ? 1 : 0) + (outcomes[1] ? 1 : 0);
        ASSERT_EQ(successes, 1) << "round " << round;
        const Status& refused = outcomes[0] ? outcomes[1] : outcomes[0];
        EXPECT_EQ(refused.error(), "Item already released") << "round " << round;
        EXPECT_EQ(*read_file(folder / "restored/a"), "payload") << "round " << round;
    }
}

TEST(QuarantineStore, MoveFileFallsBackToCopy) {
    test::AgentFolder folder;
    log::CapturingSink sink;
    EXPECT_FALSE(move_file(folder / "missing", folder / "x"));
    EXPECT_TRUE(sink.events().empty());

    // A rename onto a non-empty folder fails and so does the copy: the warning, the source kept.
    const auto src = folder.write("src", "data");
    folder.write("busy/inner", "x");
    EXPECT_FALSE(move_file(src, folder / "busy"));
    EXPECT_EQ(sink.with_message("Failed to move file to quarantine").size(), 1u);
    EXPECT_TRUE(std::filesystem::exists(src));

    std::filesystem::permissions(src, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                          std::filesystem::perms::owner_exec);
    EXPECT_TRUE(move_file(src, folder / "dest"));
    EXPECT_EQ(*read_file(folder / "dest"), "data");
    EXPECT_EQ(mode_of(folder / "dest"), 0700u);
}

TEST(QuarantineCounts, WeekWindow) {
    const SystemTime now = fixed_now();
    struct Row {
        const char* name;
        std::string date;
        std::string status;
        std::string item_type;
        std::uint32_t week, total, files, processes;
    };
    const std::vector<Row> rows = {
        {"exactly 604,800 s before", "2026-03-03T12:00:00+00:00", "q", "file", 1, 1, 1, 0},
        {"one second earlier", "2026-03-03T11:59:59+00:00", "q", "file", 0, 1, 1, 0},
        {"in the future", "2030-01-01T00:00:00+00:00", "q", "process", 1, 1, 0, 1},
        {"past the nanosecond clock: 2263", "2263-01-01T00:00:00+00:00", "q", "file", 1, 1, 1, 0},
        {"past the nanosecond clock: 2300", "2300-06-01T10:00:00+02:00", "q", "file", 1, 1, 1, 0},
        {"the last RFC 3339 second", "9999-12-31T23:59:59-23:59", "q", "file", 1, 1, 1, 0},
        {"before the nanosecond clock: 1600", "1600-06-01T00:00:00Z", "q", "file", 0, 1, 1, 0},
        {"offset honoured: 14:00+02:00 is 12:00 UTC", "2026-03-03T14:00:00+02:00", "q", "file", 1, 1, 1, 0},
        {"offset honoured: 13:59:59+02:00 is outside", "2026-03-03T13:59:59+02:00", "q", "file", 0, 1, 1, 0},
        {"unreadable date", "2026-03-09", "q", "file", 0, 1, 1, 0},
        {"released within the window", "2026-03-09T00:00:00Z", "released", "file", 1, 0, 0, 0},
        {"other item type", "", "q", "File", 0, 1, 0, 0},
    };
    for (const auto& row : rows) {
        QuarantineInfo info;
        QuarantineEntry entry;
        entry.quarantine_date = row.date;
        entry.status = row.status;
        entry.item_type = row.item_type;
        info.items.push_back(entry);
        recalculate_counts(info, now);
        EXPECT_EQ(info.items_this_week, row.week) << row.name;
        EXPECT_EQ(info.total_items, row.total) << row.name;
        EXPECT_EQ(info.files_quarantined, row.files) << row.name;
        EXPECT_EQ(info.processes_quarantined, row.processes) << row.name;
    }
}

// A release or delete killed at its record, just before or just after the new record lands: the
// next command on the item finishes it, and no file is left that the record does not account for.
struct CutOff {
    enum Op { release, remove } first;
    enum Cut { before_record, after_record } cut;
    Op second;
    std::string answer;        // of the second command; empty for success
    bool restored;             // the file lies at the original path afterwards
    std::optional<std::string> status;  // the entry's status afterwards; none when it is gone
};

Status run_op(CutOff::Op op, QuarantineStore& store, const FolderLock& lock) {
    return op == CutOff::release ? store.release("a", lock) : store.delete_item("a", lock);
}

// Runs the row in `folder` (whose "restored" folder may be another file system); what did not hold.
std::string cut_off_outcome(const CutOff& row, const test::AgentFolder& folder) {
    const auto data = folder / "data";
    const auto stored = folder.write("data/quarantine/item", "payload");
    const auto original = folder / "restored/deep/item.exe";
    folder.write("data/quarantine.json", info_json({entry_json("a", stored.string(), original.string())}));
    const pid_t child = ::fork();
    if (child == 0) {
        WriteOps ops = system_write_ops();
        if (row.cut == CutOff::before_record)
            ops.rename = [](int, const char*, int, const char*, unsigned) { return ::raise(SIGKILL); };
        else
            ops.rename = [](int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
                (void)::renameat2(from_dir, from, to_dir, to, flags);
                return ::raise(SIGKILL);
            };
        set_write_ops(ops);
        QuarantineStore store(data, fixed_now);
        (void)run_op(row.first, store, *FolderLock::try_take(data));
        ::_exit(0);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) return "the first command was not killed at its record";

    std::string failures;
    QuarantineStore store(data, fixed_now);
    const Status second = run_op(row.second, store, *FolderLock::try_take(data));
    const std::string answer = second ? "" : second.error();
    if (answer != row.answer) failures += " answered \"" + answer + "\";";
    if (something_at_path(stored)) failures += " the quarantined file is still there;";
    const auto restored = read_file(original);
    if (row.restored != (restored && *restored == "payload")) failures += row.restored ? " not restored;" : " restored;";
    const QuarantineInfo info = QuarantineStore(data).get_info();
    const std::optional<std::string> entry_status =
        info.items.empty() ? std::nullopt : std::optional<std::string>(info.items[0].status);
    if (entry_status != row.status) failures += " the entry is " + entry_status.value_or("gone") + ";";
    if (row.status && info.total_items != 0) failures += " the counters were not recomputed;";
    return failures;
}

const std::vector<std::pair<const char*, CutOff>>& cut_off_rows() {
    static const std::vector<std::pair<const char*, CutOff>> rows = {
        {"release cut before its record, released again",
         {CutOff::release, CutOff::before_record, CutOff::release, "", true, "released"}},
        {"release cut after its record, released again",
         {CutOff::release, CutOff::after_record, CutOff::release, "Item already released", true, "released"}},
        {"release cut after its record, then deleted",
         {CutOff::release, CutOff::after_record, CutOff::remove, "", true, std::nullopt}},
        {"delete cut before its record, deleted again",
         {CutOff::remove, CutOff::before_record, CutOff::remove, "", false, std::nullopt}},
        {"delete cut after its record, deleted again",
         {CutOff::remove, CutOff::after_record, CutOff::remove, "Item a not found", false, std::nullopt}},
        // The original name is the quarantined file's second name then, and goes with it.
        {"release cut before its record, then deleted",
         {CutOff::release, CutOff::before_record, CutOff::remove, "", false, std::nullopt}},
    };
    return rows;
}

TEST(QuarantineStore, CommandKilledAtItsRecordIsFinishedByTheNext) {
    for (const auto& [name, row] : cut_off_rows()) {
        test::AgentFolder folder;
        EXPECT_EQ(cut_off_outcome(row, folder), "") << name;
    }
}

// The original path on another file system: the file is copied back, the quarantined one kept until
// the record lands.
TEST(QuarantineStore, CommandKilledAtItsRecordIsFinishedByTheNextAcrossFileSystems) {
    const int status = test::run_in_child([] {
        test::ChildChecks check("across file systems");
        for (const auto& [name, row] : cut_off_rows()) {
            // A copy is not the quarantined file: a delete after a cut-off release cannot tell it.
            if (row.first == CutOff::release && row.cut == CutOff::before_record && row.second == CutOff::remove)
                continue;
            test::AgentFolder folder;
            folder.make_dir("restored");
            test::PrivateTmpfs other(folder / "restored", 1 << 20);
            if (!other.ok()) return test::kChildSkipped;
            const std::string failures = cut_off_outcome(row, folder);
            check(failures.empty(), std::string(name) + ":" + failures);
        }
        return check.status();
    });
    if (status == test::kChildSkipped) GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(status, 0);
}

// A release that moved the file back and was cut off before its record (as consoles before this one
// did): the agent's digest of the file tells that the file at the original path is the item's.
TEST(QuarantineStore, ReleaseFinishesAMoveItsRecordMissed) {
    struct Row {
        const char* name;
        std::optional<std::string> file_hash;
        bool released;
    };
    const std::string digest = sha256_hex("payload");
    std::string capitals = digest;
    for (char& c : capitals) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::vector<Row> rows = {
        {"the item's digest", digest, true},
        {"the item's digest in capitals", capitals, true},
        {"another file's digest", sha256_hex("other"), false},
        {"no digest recorded", std::nullopt, false},
    };
    for (const auto& row : rows) {
        test::AgentFolder folder;
        const auto stored = folder / "data/quarantine/item";
        const auto original = folder.write("restored/item.exe", "payload");
        auto entry = OJson::parse(entry_json("a", stored.string(), original.string()));
        entry["file_hash"] = row.file_hash ? OJson(*row.file_hash) : OJson(nullptr);
        const std::string before = info_json({compact(entry)});
        const auto json_path = folder.write("data/quarantine.json", before);
        QuarantineStore store(folder / "data", fixed_now);
        const Status outcome = store.release("a", lock_in(folder));
        EXPECT_EQ(outcome.has_value(), row.released) << row.name;
        EXPECT_EQ(*read_file(original), "payload") << row.name;
        if (row.released) {
            EXPECT_EQ(QuarantineStore(folder / "data").get_info().items[0].status, "released") << row.name;
        } else {
            EXPECT_TRUE(outcome.error().starts_with("Quarantined file is missing: ")) << row.name;
            EXPECT_EQ(*read_file(json_path), before) << row.name;
        }
    }
}

TEST(QuarantineStore, WrittenFormKeepsEveryKey) {
    test::AgentFolder folder;
    // A process entry: nothing to move back, so the release goes through without files.
    folder.write("data/quarantine.json", info_json({entry_json("a", "/q", "/o", "quarantined", "process")}));
    QuarantineStore store(folder / "data", fixed_now);
    ASSERT_TRUE(store.release("a", lock_in(folder)).has_value());
    EXPECT_EQ(*read_file(folder / "data/quarantine.json"), R"({
  "total_items": 0,
  "files_quarantined": 0,
  "processes_quarantined": 0,
  "items_this_week": 1,
  "items": [
    {
      "id": "a",
      "name": "n",
      "item_type": "process",
      "original_path": "/o",
      "quarantine_path": "/q",
      "quarantine_date": "2026-03-09T00:00:00+00:00",
      "source": "s",
      "threat_level": "high",
      "detection_reason": "r",
      "detection_engine": "yara",
      "process_id": null,
      "file_hash": "abc",
      "status": "released"
    }
  ]
})");
}

}  // namespace
}  // namespace zelmor

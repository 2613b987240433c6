// Quarantine store: folder mode, reading rules, release, delete, moves and the week count.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>

#include <barrier>
#include <functional>
#include <iterator>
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

// Fixed clock for the stores below: the entries' default quarantine date falls within a week of
// it, so the week count is known without the real time.
SystemTime fixed_now() { return *to_system_time(*parse_rfc3339("2026-03-10T12:00:00+00:00")); }

// Builds the text of one record entry with all thirteen keys, a null process id and the digest
// "abc". Only the id, both paths, status, item type and date vary between tests.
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

// Joins the entries with commas and writes all four counters with the same value (9 by default). A
// recomputed record then shows different numbers from the text written here.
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

// Uses lstat, so a dangling link or a link to a folder still counts as something at the path.
bool something_at_path(const std::filesystem::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// stat follows links; the mask keeps permission and set-id bits. The result of stat is ignored, so
// a missing path reads as mode 0 from the zeroed struct.
unsigned mode_of(const std::filesystem::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// A store opened on an empty data folder answers an empty record, makes the quarantine folder
// 0700, and writes no record file until a command changes it.
TEST(QuarantineStore, OpeningCreatesPrivateFolderAndReadsAsIs) {
    test::AgentFolder folder;
    const auto data = folder / "data";
    EXPECT_EQ(QuarantineStore(data).get_info(), QuarantineInfo{});
    EXPECT_EQ(mode_of(data / "quarantine"), 0700u);
    EXPECT_FALSE(std::filesystem::exists(data / "quarantine.json"));

    // Widens the folder to 0777 so that the next open has to tighten it again.
    std::filesystem::permissions(data / "quarantine", std::filesystem::perms::all);
    folder.write("data/quarantine.json", info_json({entry_json("a", "/q", "/o")}));
    const QuarantineInfo info = QuarantineStore(data).get_info();
    EXPECT_EQ(mode_of(data / "quarantine"), 0700u);
    // The record holds 9 in every counter, and opening does not recompute them.
    EXPECT_EQ(info.total_items, 9u) << "counters are answered as the agent wrote them";
    ASSERT_EQ(info.items.size(), 1u);
    EXPECT_EQ(info.items[0].file_hash, "abc");
    EXPECT_EQ(info.items[0].process_id, std::nullopt);
}

// Each row is parsed alone. A refused text makes parse_quarantine_info answer nothing, never a
// partial record.
TEST(QuarantineStore, ReadingRules) {
    const std::string good = entry_json("a", "/q", "/o");
    std::string no_status = good;
    // Cuts from the status key (the last key) to the end and closes the object, leaving an entry
    // without status.
    no_status.replace(no_status.find(",\"status\""), std::string::npos, "}");
    std::string negative_pid = good;
    // 17 is the length of "process_id":null, the exact span swapped for a negative id.
    negative_pid.replace(negative_pid.find("\"process_id\":null"), 17, "\"process_id\":-1");
    std::string with_extra = good;
    // Inserts an unknown key right after the opening brace; the row expects it to be ignored.
    with_extra.insert(1, "\"agent_note\":[1],");
    // The positional form lists the thirteen fields in the object's key order, here with process
    // id 7 and a null digest.
    const std::string array_entry =
        R"(["a","n","file","/o","/q","2026-03-09T00:00:00+00:00","s","high","r","yara",7,null,"quarantined"])";
    struct Row {
        const char* name;
        std::string text;
        // items is only checked for texts that parse.
        std::size_t items;  // entries read; 0 with refused = the empty record
        bool refused;
    };
    // The twelve-element row drops everything after the last comma, which is the status. The
    // counter row uses 4294967296, one past the largest 32-bit value.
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

// Every entry here is well formed except the second, and that one entry is enough to refuse the
// whole file.
TEST(QuarantineStore, UnreadableFileIsNeverOverwritten) {
    test::AgentFolder folder;
    // One entry of the wrong type makes the whole file unusable, and so it must stay untouched.
    std::string text = info_json({entry_json("a", "/q", "/o"), entry_json("b", "/q", "/o")});
    // 8 is the length of "id":"b", swapped for a numeric id so the entry has the wrong type.
    text.replace(text.find("\"id\":\"b\""), 8, "\"id\":2");
    const auto path = folder.write("data/quarantine.json", text);
    QuarantineStore store(folder / "data");
    // An unreadable record reads as empty, so even the well-formed id "a" is not found and nothing
    // is rewritten.
    EXPECT_EQ(store.release("a", lock_in(folder)).error(), "Item a not found");
    EXPECT_EQ(store.delete_item("a", lock_in(folder)).error(), "Item a not found");
    EXPECT_EQ(*read_file(path), text);

    test::AgentFolder other;
    // A folder where the record file should be makes the read fail. The store logs once and
    // answers an empty record.
    other.make_dir("data/quarantine.json");
    log::CapturingSink sink;
    EXPECT_EQ(QuarantineStore(other / "data").get_info(), QuarantineInfo{});
    EXPECT_EQ(sink.with_message("Failed to read quarantine.json, starting fresh").size(), 1u);
}

// Six entries: two share the id "dup", "gone" points at a missing file, "done" is already
// released, "cap" has a capitalised status, and the original path of "here" names its own
// quarantined file through "./".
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
    // The fixed clock makes the recount after each release predictable.
    QuarantineStore store(data, fixed_now);

    // The original path's folders do not exist yet; the release makes them and moves the file
    // there.
    ASSERT_TRUE(store.release("dup", lock_in(folder)).has_value());
    EXPECT_EQ(*read_file(original), "payload");
    EXPECT_FALSE(std::filesystem::exists(q1));
    EXPECT_EQ(store.release("done", lock_in(folder)).error(), "Item already released");
    EXPECT_TRUE(store.release("cap", lock_in(folder)).has_value()) << "only the exact text \"released\" is final";
    // The failed release must not create the missing folder of the original path either.
    EXPECT_FALSE(store.release("gone", lock_in(folder)).has_value()) << "a file that is gone cannot be restored";
    EXPECT_FALSE(std::filesystem::exists(folder / "nodir")) << "no folder is made when nothing is moved";
    EXPECT_EQ(store.release("nope", lock_in(folder)).error(), "Item nope not found");
    // With source and destination the same file, the release must neither remove it nor fail.
    ASSERT_TRUE(store.release("here", lock_in(folder)).has_value());
    EXPECT_EQ(*read_file(q4), "payload") << "a file released to where it lies stays";

    // Final statuses: released, quarantined, quarantined, released, released, released. Total and
    // files count the two entries not exactly "released". The week count takes all six, since the
    // week window ignores status.
    const QuarantineInfo info = QuarantineStore(data).get_info();
    EXPECT_EQ(info.items[0].status, "released");
    EXPECT_EQ(info.items[1].status, "quarantined") << "only the first entry of an id is released";
    EXPECT_EQ(info.items[2].status, "quarantined");
    EXPECT_EQ(info.total_items, 2u);
    EXPECT_EQ(info.files_quarantined, 2u);
    EXPECT_EQ(info.items_this_week, 6u);
    // Three successful releases are logged (dup, cap, here); the failed ones are not.
    EXPECT_EQ(sink.with_message("Item released from quarantine").size(), 3u);
}

// Counters of 7 make any rewrite of the record visible, since a recount would change them. Failing
// rows then compare the file byte for byte.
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
        // A file inside "restored" makes the original path a non-empty folder, so the move back
        // cannot land there.
        if (row.destination_blocked) folder.write("restored/inner", "x");
        const std::string before = info_json({entry_json("a", stored.string(), original.string(), "quarantined",
                                                         row.item_type)},
                                             7);
        const auto json_path = folder.write("data/quarantine.json", before);
        QuarantineStore store(folder / "data", fixed_now);
        const auto outcome = store.release("a", lock_in(folder));
        EXPECT_EQ(outcome.has_value(), row.released) << row.name;
        // Successful rows stop here; the checks below are only for refusals.
        if (row.released) continue;
        EXPECT_TRUE(outcome.error().starts_with(row.error_start)) << row.name << ": " << outcome.error();
        EXPECT_EQ(*read_file(json_path), before) << row.name << ": the record is left as it was";
        EXPECT_EQ(store.get_info().items[0].status, "quarantined") << row.name;
        EXPECT_EQ(std::filesystem::exists(stored), row.file_present) << row.name << ": the quarantined file is kept";
    }
}

// Entries: "a" with a real file, "r" already released with no file, "d" whose quarantine path is a
// folder, and "keep", which is left alone.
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
    // A released entry's missing file is not worth a warning; its entry is simply dropped.
    ASSERT_TRUE(store.delete_item("r", lock_in(folder)).has_value());
    EXPECT_TRUE(sink.with_message("Failed to delete quarantined file").empty());
    // A folder at the quarantine path cannot be deleted as a file. The delete still succeeds and
    // drops the entry, logging one warning and leaving the folder.
    ASSERT_TRUE(store.delete_item("d", lock_in(folder)).has_value());
    EXPECT_EQ(sink.with_message("Failed to delete quarantined file").size(), 1u);
    EXPECT_TRUE(std::filesystem::is_directory(folder / "data/quarantine/adir"));

    // Only "keep" remains, and the counters are recomputed from it.
    const QuarantineInfo info = QuarantineStore(data).get_info();
    ASSERT_EQ(info.items.size(), 1u);
    EXPECT_EQ(info.items[0].id, "keep");
    EXPECT_EQ(info.total_items, 1u);
}

// A delete of an item still in quarantine also takes what a release cut off before its record put
// at the original path: a file of the item's bytes, never another file or a link there. One it
// cannot remove is answered, with the item and its files left as they were.
TEST(QuarantineStore, DeleteTakesOnlyTheItemsBytesFromItsOriginalPath) {
    // Each row runs in its own child process, because the mount row changes the mount namespace
    // for the rest of that process.
    struct Row {
        const char* name;
        const char* at_original;  // a file's bytes; nullptr for a link to a file of the item's bytes
        bool mounted;             // the file is a mount point there, which no unlink takes away
        bool removed;
    };
    const std::vector<Row> rows = {
        {"a copy of the item's bytes", "payload", false, true},
        {"another file of that name", "the user's own", false, false},
        {"a link to a copy of the item's bytes", nullptr, false, false},
        {"a copy that cannot be removed", "payload", true, false},
    };
    for (const Row& row : rows) {
        // The lambda's return value becomes the child's exit status; run_in_child passes it back
        // as `status`.
        const int status = test::run_in_child([&] {
            test::ChildChecks check(row.name);
            test::AgentFolder folder;
            const auto stored = folder.write("data/quarantine/item", "payload");
            const auto original = folder / "restored/item.exe";
            const auto elsewhere = folder.write("elsewhere", "payload");
            // For every row except the link, the file at the original path holds either the item's
            // bytes or other bytes. The link row points at `elsewhere`, which holds the item's
            // bytes.
            if (row.at_original) {
                folder.write("restored/item.exe", row.at_original);
            } else {
                folder.make_dir("restored");
                std::filesystem::create_symlink(elsewhere, original);
            }
            // The mount row needs root and its own mount namespace. Propagation is made private so
            // the bind mount stays out of the host's mounts. Binding `elsewhere` onto the original
            // path makes it a mount point, so removing it fails.
            if (row.mounted && (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0 ||
                                ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                                ::mount(elsewhere.c_str(), original.c_str(), nullptr, MS_BIND, nullptr) != 0))
                return test::kChildSkipped;
            const std::string before = info_json({entry_json("a", stored.string(), original.string())});
            const auto json_path = folder.write("data/quarantine.json", before);
            const Status outcome = QuarantineStore(folder / "data", fixed_now).delete_item("a", lock_in(folder));
            struct stat st {};
            // lstat, so a link left at the original path counts as left.
            const bool left = ::lstat(original.c_str(), &st) == 0;
            // Only the copy of the item's bytes is expected to go. Another file, a link or a
            // mounted copy stays.
            check(left != row.removed, row.removed ? "the copy is still there" : "the file at the original path went");
            if (row.mounted) {
                // The refusal names the path it could not clear, and the record and quarantined
                // file stay as they were.
                check(!outcome && outcome.error().starts_with("Could not delete the copy of item a at " +
                                                              original.string() + ": ") &&
                          outcome.error().ends_with("; it is still there, and the item stays in quarantine"),
                      "answered " + (outcome ? std::string("success") : outcome.error()));
                check(*read_file(json_path) == before && something_at_path(stored), "the item changed");
                (void)::umount2(original.c_str(), MNT_DETACH);
            } else {
                // Without the mount, the delete succeeds and removes the quarantined file, whether
                // or not it left something at the original path.
                check(outcome.has_value(), "answered " + (outcome ? std::string() : outcome.error()));
                check(!something_at_path(stored), "the quarantined file is still there");
            }
            return check.status();
        });
        // The skip covers all rows, since only the mount row returns kChildSkipped.
        if (status == test::kChildSkipped) GTEST_SKIP() << "no private mount namespace here";
        EXPECT_EQ(status, 0) << row.name;
    }
}

// quarantine.json that cannot be rewritten (a full disk): the record is unchanged, a release leaves
// the file in quarantine alone, a delete has removed the file, the answer says which, and the same
// command succeeds once the disk has room.
TEST(QuarantineStore, RecordThatCannotBeWrittenChangesNothing) {
    using Call = test::ScopedWriteFault::Call;
    // Each row injects ENOSPC into one kind of write call, either the data write or the flush,
    // while the record is rewritten.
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
        // The store is opened before the fault, so only the command's own writes meet it.
        QuarantineStore store(folder / "data", fixed_now);
        {
            // The fault lasts only for this block, so the retry below runs with normal writes.
            test::ScopedWriteFault full(row.call);
            const auto outcome = row.release ? store.release("a", lock_in(folder)) : store.delete_item("a", lock_in(folder));
            ASSERT_FALSE(outcome) << row.name;
            EXPECT_EQ(outcome.error(), row.error) << row.name;
        }
        EXPECT_EQ(*read_file(json_path), before) << row.name;
        // The order differs between commands: a release rewrites the record before moving the
        // file, while a delete removes the file first and leaves the entry for another try.
        if (row.release) EXPECT_EQ(*read_file(stored), "payload") << row.name << ": the file is in quarantine";
        else EXPECT_FALSE(std::filesystem::exists(stored)) << row.name << ": the file is gone before its entry";
        EXPECT_FALSE(std::filesystem::exists(original)) << row.name;
        // The store still answers exactly what the untouched text parses to.
        EXPECT_EQ(store.get_info(), *parse_quarantine_info(before)) << row.name;

        // With room again the item is there to release or delete, not "missing".
        ASSERT_TRUE(row.release ? store.release("a", lock_in(folder)) : store.delete_item("a", lock_in(folder))) << row.name;
        EXPECT_EQ(std::filesystem::exists(original), row.release) << row.name;
        EXPECT_FALSE(std::filesystem::exists(stored)) << row.name;
    }
}

// Each release and delete works on the record as it is when it acts, not as its store opened it.
TEST(QuarantineStore, ReleaseAndDeleteWorkOnTheRecordAsItIsNow) {
    // Two items, one for the release and one for the delete, each with a real file.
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
    // The second store opened before the first release, yet it sees that release.
    EXPECT_EQ(second.release("a", lock_in(folder)).error(), "Item already released");
    ASSERT_TRUE(second.delete_item("b", lock_in(folder)));
    // The third one neither brings "b" back nor loses the release of "a".
    EXPECT_EQ(third.release("b", lock_in(folder)).error(), "Item b not found");
    const QuarantineInfo info = QuarantineStore(folder / "data").get_info();
    ASSERT_EQ(info.items.size(), 1u);
    EXPECT_EQ(info.items[0].status, "released");
    EXPECT_EQ(*read_file(folder / "restored/a"), "payload");
}

// Two threads, each with its own store on one record, release the same item under the folder lock.
// Repeating the round gives the race more chances to show.
TEST(QuarantineStore, ConcurrentReleasesOfOneItem) {
    test::AgentFolder folder;
    const auto stored = folder.write("data/quarantine/item", "payload");
    folder.write("data/quarantine.json", info_json({entry_json("a", stored.string(), (folder / "restored/a").string())}));
    constexpr int kRounds = 5;
    for (int round = 0; round < kRounds; ++round) {
        // Later rounds put the file and a fresh record back, so each round starts from the same
        // state.
        if (round > 0) {
            // Back into quarantine for the next round.
            std::filesystem::rename(folder / "restored/a", stored);
            folder.write("data/quarantine.json",
                         info_json({entry_json("a", stored.string(), (folder / "restored/a").string())}));
        }
        // The barrier makes both stores be constructed (and the record read) before either thread
        // takes the lock.
        std::barrier opened(2);
        // Each slot is written by one thread only and read after the join.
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
        // Exactly one release may win; the other must see the first one's record and refuse.
        const int successes = (outcomes[0] ? 1 : 0) + (outcomes[1] ? 1 : 0);
        ASSERT_EQ(successes, 1) << "round " << round;
        const Status& refused = outcomes[0] ? outcomes[1] : outcomes[0];
        EXPECT_EQ(refused.error(), "Item already released") << "round " << round;
        EXPECT_EQ(*read_file(folder / "restored/a"), "payload") << "round " << round;
    }
}

// move_file reports a missing source as false, with no log event at all.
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

    // Mode 0700 on the source; the move has to keep it on the destination.
    std::filesystem::permissions(src, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                          std::filesystem::perms::owner_exec);
    EXPECT_TRUE(move_file(src, folder / "dest"));
    EXPECT_EQ(*read_file(folder / "dest"), "data");
    EXPECT_EQ(mode_of(folder / "dest"), 0700u);
}

// Each row is a single entry whose four counters are recomputed against the fixed clock. One week
// is 604,800 seconds, and the window includes its start.
TEST(QuarantineCounts, WeekWindow) {
    const SystemTime now = fixed_now();
    struct Row {
        const char* name;
        std::string date;
        std::string status;
        std::string item_type;
        std::uint32_t week, total, files, processes;
    };
    // Dates in the future, or in years a signed 64-bit nanosecond count cannot hold, still count
    // for the week. Dates before that range and unreadable dates do not, though the entry still
    // counts in the total.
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

// A release or delete killed at its record, just before or just after the new record lands, or a
// release killed as its file takes the original name: the next command on the item finishes it,
// and no file is left that the record does not account for.
struct CutOff {
    // The command that is killed, and where its rename is cut.
    enum Op { release, remove } first;
    enum Cut { before_record, after_record, at_original_name } cut;
    // The command run afterwards, in the parent, with ordinary writes.
    Op second;
    std::string answer;        // of the second command; empty for success
    bool restored;             // the file lies at the original path afterwards
    std::optional<std::string> status;  // the entry's status afterwards; none when it is gone
};

// Every cut-off row works on the single item "a".
Status run_op(CutOff::Op op, QuarantineStore& store, const FolderLock& lock) {
    return op == CutOff::release ? store.release("a", lock) : store.delete_item("a", lock);
}

constexpr const char* kOriginalName = "item.exe";

// The rename that is cut: the record's, or the one that puts the file at its original name.
template <CutOff::Cut cut>
int cut_rename(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
    const std::string_view name(to);
    // Killed in place of renaming the record, so the old record stays.
    if (cut == CutOff::before_record && name == "quarantine.json") return ::raise(SIGKILL);
    if (cut == CutOff::at_original_name && name == kOriginalName) return ::raise(SIGKILL);
    const int renamed = ::renameat2(from_dir, from, to_dir, to, flags);
    // The record lands and then the process is killed, so its later steps never run.
    return cut == CutOff::after_record && name == "quarantine.json" ? ::raise(SIGKILL) : renamed;
}

// Runs the row in `folder` (whose "restored" folder may be another file system); with `occupied`, a
// link to another file stands at the original path first. What did not hold.
std::string cut_off_outcome(const CutOff& row, const test::AgentFolder& folder, bool occupied) {
    const auto data = folder / "data";
    const auto stored = folder.write("data/quarantine/item", "payload");
    const auto original = folder / "restored/deep" / kOriginalName;
    // A file that an occupying link points at; it must never be written through.
    const auto victim = folder.write("victim", "victim");
    if (occupied) {
        folder.make_dir("restored/deep");
        std::filesystem::create_symlink(victim, original);
    }
    folder.write("data/quarantine.json", info_json({entry_json("a", stored.string(), original.string())}));
    // The write operations are swapped only in the child, so the parent's second command uses the
    // real rename.
    const pid_t child = ::fork();
    if (child == 0) {
        WriteOps ops = system_write_ops();
        ops.rename = row.cut == CutOff::before_record ? cut_rename<CutOff::before_record>
                     : row.cut == CutOff::after_record ? cut_rename<CutOff::after_record>
                                                       : cut_rename<CutOff::at_original_name>;
        set_write_ops(ops);
        QuarantineStore store(data, fixed_now);
        (void)run_op(row.first, store, *FolderLock::try_take(data));
        ::_exit(0);
    }
    int status = 0;
    // Retried on EINTR, so a signal to this process does not lose the child's status.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) return "the first command was not killed where meant";

    // In every row the quarantined file has to be gone afterwards, either restored or deleted.
    std::string failures;
    QuarantineStore store(data, fixed_now);
    const Status second = run_op(row.second, store, *FolderLock::try_take(data));
    const std::string answer = second ? "" : second.error();
    if (answer != row.answer) failures += " answered \"" + answer + "\";";
    if (something_at_path(stored)) failures += " the quarantined file is still there;";
    struct stat at_original {};
    // Only a regular file holding the item's bytes counts as restored, so a link left in place
    // does not.
    const bool file_there = ::lstat(original.c_str(), &at_original) == 0 && S_ISREG(at_original.st_mode);
    if (row.restored != (file_there && *read_file(original) == "payload"))
        failures += row.restored ? " not restored;" : " restored;";
    if (*read_file(victim) != "victim") failures += " written through the link;";
    std::error_code missing;
    // The error_code form ends the loop quietly when "restored/deep" was never made. Any name
    // other than the original one is a leftover, such as a temporary file beside it.
    for (const auto& entry : std::filesystem::directory_iterator(original.parent_path(), missing))
        if (entry.path().filename() != kOriginalName) failures += " left " + entry.path().filename().string() + ";";
    const QuarantineInfo info = QuarantineStore(data).get_info();
    const std::optional<std::string> entry_status =
        info.items.empty() ? std::nullopt : std::optional<std::string>(info.items[0].status);
    if (entry_status != row.status) failures += " the entry is " + entry_status.value_or("gone") + ";";
    // A remaining entry is released, so a recomputed record has a total of 0; the 9 written by
    // info_json would mean no recount.
    if (row.status && info.total_items != 0) failures += " the counters were not recomputed;";
    return failures;
}

const std::vector<std::pair<const char*, CutOff>>& cut_off_rows() {
    // Built once and shared by both cut-off tests.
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
        // What the release put at the original path (a second name, a copy) goes with the item.
        {"release cut before its record, then deleted",
         {CutOff::release, CutOff::before_record, CutOff::remove, "", false, std::nullopt}},
        // The file made under a temporary name beside the original one goes too.
        {"release cut as its file takes the original name, released again",
         {CutOff::release, CutOff::at_original_name, CutOff::release, "", true, "released"}},
        {"release cut as its file takes the original name, then deleted",
         {CutOff::release, CutOff::at_original_name, CutOff::remove, "", false, std::nullopt}},
    };
    return rows;
}

// On one file system a free original name is taken by a second name at once, with no rename to cut.
bool renames_onto_original(const CutOff& row, bool occupied, bool across) {
    // The at_original_name cut fires only if a rename onto the original name happens. With a free
    // name on the same file system there is none, so the child would not be killed there.
    return row.cut != CutOff::at_original_name || occupied || across;
}

// On one file system, each row runs with the original name free and with a link occupying it.
TEST(QuarantineStore, CommandKilledAtItsRecordIsFinishedByTheNext) {
    for (const bool occupied : {false, true})
        for (const auto& [name, row] : cut_off_rows()) {
            // Rows whose cut cannot happen here are skipped rather than reported as not killed.
            if (!renames_onto_original(row, occupied, false)) continue;
            test::AgentFolder folder;
            EXPECT_EQ(cut_off_outcome(row, folder, occupied), "") << name << (occupied ? ", over a link" : "");
        }
}

// The original path on another file system: the file is copied back, the quarantined one kept until
// the record lands.
TEST(QuarantineStore, CommandKilledAtItsRecordIsFinishedByTheNextAcrossFileSystems) {
    // In a child, because the tmpfs mount on "restored" lasts for the process. Across file systems
    // every row renames onto the original name, so none is skipped.
    const int status = test::run_in_child([] {
        test::ChildChecks check("across file systems");
        for (const bool occupied : {false, true})
            for (const auto& [name, row] : cut_off_rows()) {
                test::AgentFolder folder;
                folder.make_dir("restored");
                // A 1 MiB tmpfs, so the original path is on another file system than the
                // quarantine folder.
                test::PrivateTmpfs other(folder / "restored", 1 << 20);
                if (!other.ok()) return test::kChildSkipped;
                const std::string failures = cut_off_outcome(row, folder, occupied);
                check(failures.empty(), std::string(name) + (occupied ? ", over a link" : "") + ":" + failures);
            }
        return check.status();
    });
    if (status == test::kChildSkipped) GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(status, 0);
}

// The user a file was quarantined from owns the folder it goes back to, and may have put links
// there. The release never writes through them: a link at the original name is replaced; a link of
// theirs on the way to the folder is refused, naming it; one that root made is followed. Across
// file systems, the copy takes the file's owner before its mode, or loses its set-id bits.
constexpr uid_t kFolderOwner = 61001;

// One place a release is asked to put the file, and whether it is refused.
struct Prepared {
    const char* name;
    std::filesystem::path original;  // below the agent folder
    std::filesystem::path lands;     // where the file is put, below the agent folder; empty when refused
    const char* refused_link;        // named in the error, below the agent folder
};

// The user's folder "home/user" and their links in it; a root-only folder "secret" holding a
// root-only file; a folder "elsewhere" that root linked as "home/moved".
void prepare_homes(const test::AgentFolder& folder) {
    // Runs as root; the folder, and later the links, are given to kFolderOwner. The results of
    // chown and chmod are not checked.
    folder.make_dir("home/user");
    ::chown((folder / "home/user").c_str(), kFolderOwner, kFolderOwner);
    folder.write("secret/authorized_keys", "root keys");
    ::chmod((folder / "secret").c_str(), 0700);
    ::chmod((folder / "secret/authorized_keys").c_str(), 0600);
    folder.make_dir("elsewhere");
    // Made by root, so its owner is root; the release may follow it.
    std::filesystem::create_symlink(folder / "elsewhere", folder / "home/moved");
    // lchown gives the link itself, not its target, to the user.
    const auto users_link = [&](const std::filesystem::path& target, const char* at) {
        std::filesystem::create_symlink(target, folder / at);
        ::lchown((folder / at).c_str(), kFolderOwner, kFolderOwner);
    };
    users_link(folder / "secret/authorized_keys", "home/user/item.exe");
    users_link(folder / "secret", "home/user/Downloads");
    // A relative link climbing out of the user's folder to the root-only one.
    users_link("../../secret", "home/user/up");
}

// A free name and a link at the name itself are released. User-owned links on the way are refused,
// naming the link. The root-made link is followed, so the file lands below "elsewhere" and the
// missing "deep" folder is made.
std::vector<Prepared> prepared_rows() {
    return {
        {"a free name in the user's folder", "home/user/fresh.exe", "home/user/fresh.exe", nullptr},
        {"a link of the user's at the original name", "home/user/item.exe", "home/user/item.exe", nullptr},
        {"the original folder is the user's link", "home/user/Downloads/item.exe", "", "home/user/Downloads"},
        {"a user's link higher up, missing folders below it", "home/user/up/new/item.exe", "", "home/user/up"},
        {"a link root made on the way", "home/moved/deep/item.exe", "elsewhere/deep/item.exe", nullptr},
    };
}

// Four octal digits with leading zeros, so 0755 reads "0755" and 04755 reads "4755".
std::string octal(unsigned mode) {
    char text[16];
    std::snprintf(text, sizeof text, "%04o", mode);
    return text;
}

// The owner, group and permission bits expected on the file that lands.
struct Outcome {
    uid_t owner;
    gid_t group;
    mode_t mode;
};

// The release by a console that may not give files away (a child without CAP_CHOWN), its answer
// passed back through a pipe.
Status release_without_chown(const test::AgentFolder& folder) {
    // The child writes its error text, or nothing, to the pipe and signals success by its exit
    // code.
    int answer[2];
    if (::pipe(answer) != 0) return fail("no pipe");
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(answer[0]);
        // Only CAP_CHOWN is dropped, so the release can still do everything else as root but
        // cannot give the copy away.
        test::drop_capabilities({CAP_CHOWN});
        const Status released = QuarantineStore(folder / "data", fixed_now).release("a", lock_in(folder));
        const std::string text = released ? "" : released.error();
        (void)!::write(answer[1], text.data(), text.size());
        ::_exit(released ? 0 : 1);
    }
    ::close(answer[1]);
    // The parent has already closed its write end, so the read loop ends at end of file once the
    // child exits.
    std::string text;
    char piece[512];
    for (ssize_t n; (n = ::read(answer[0], piece, sizeof piece)) > 0;) text.append(piece, static_cast<std::size_t>(n));
    ::close(answer[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // Success comes from the exit code. The pipe text is used only as the error.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    return fail(text);
}

// Releases the item of each row; what did not hold, or "" when all did.
std::string release_into_prepared(const std::function<Outcome(const Prepared&)>& expected,
                                  const std::function<void(const test::AgentFolder&)>& mount_homes,
                                  bool may_give_owners = true) {
    // Each row gets a fresh agent folder, with "home" mounted first when mount_homes does so, so
    // the user's folders lie on the mounted file system.
    std::string failures;
    for (const Prepared& row : prepared_rows()) {
        test::AgentFolder folder;
        folder.make_dir("home");
        mount_homes(folder);
        prepare_homes(folder);
        // The quarantined file belongs to the user and carries the set-user-id bit (04755). These
        // are the owner and mode a release must carry over.
        const auto stored = folder.write("data/quarantine/item", "payload");
        ::chown(stored.c_str(), kFolderOwner, kFolderOwner);
        ::chmod(stored.c_str(), 04755);
        const std::string before =
            info_json({entry_json("a", stored.string(), (folder / row.original).string())});
        const auto json_path = folder.write("data/quarantine.json", before);
        const Status outcome = may_give_owners ? QuarantineStore(folder / "data", fixed_now).release("a", lock_in(folder))
                                               : release_without_chown(folder);
        const std::string label = std::string(" ") + row.name + ":";
        // Whatever the row, the root-only file keeps its bytes and its 0600 mode.
        if (*read_file(folder / "secret/authorized_keys") != "root keys" ||
            mode_of(folder / "secret/authorized_keys") != 0600)
            failures += label + " the root-only file changed;";
        std::error_code ignored;
        // Exactly one entry, the root-only file, may stay in the root-only folder.
        if (std::distance(std::filesystem::directory_iterator(folder / "secret", ignored),
                          std::filesystem::directory_iterator()) != 1)
            failures += label + " something was made in the root-only folder;";
        if (row.lands.empty()) {
            // The refusal names the original path, the link it would not follow and that link's
            // owner uid.
            const std::string expected_error = "Could not move the file back to " + (folder / row.original).string() +
                                               ": symbolic link " + (folder / row.refused_link).string() +
                                               " not followed: its owner (uid 61001) is neither root nor this user; "
                                               "it stays in quarantine";
            if (outcome || outcome.error() != expected_error)
                failures += label + " answered " + (outcome ? std::string("success") : outcome.error()) + ";";
            if (*read_file(json_path) != before) failures += label + " the record changed;";
            // A refused release leaves the quarantined file in place with its set-id mode.
            if (!something_at_path(stored) || mode_of(stored) != 04755) failures += label + " the quarantined file changed;";
            continue;
        }
        if (!outcome) failures += label + " answered " + outcome.error() + ";";
        struct stat st {};
        const auto landed = folder / row.lands;
        // lstat and S_ISREG, so a link at the landing name is not taken for the file.
        if (::lstat(landed.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || *read_file(landed) != "payload") {
            failures += label + " the file is not back;";
            continue;
        }
        const Outcome want = expected(row);
        // The expected owner, group and mode come from the caller, since they depend on whether
        // the file was copied and who may give owners.
        if (st.st_uid != want.owner || st.st_gid != want.group || (st.st_mode & 07777) != want.mode)
            failures += label + " the file is " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " " +
                        octal(st.st_mode & 07777) + ";";
    }
    return failures;
}

// Root is needed to give files and links to kFolderOwner.
TEST(QuarantineStore, ReleaseNeverWritesWhereTheFoldersOwnerPoints) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give folders and links to another user";
    // One file system: a second name of the quarantined file, with its owner and mode.
    EXPECT_EQ(release_into_prepared([](const Prepared&) { return Outcome{kFolderOwner, kFolderOwner, 04755}; },
                                    [](const test::AgentFolder&) {}),
              "");
}

// A tmpfs on "home" puts every user folder on another file system than the quarantine folder,
// while "elsewhere" stays on the same one.
TEST(QuarantineStore, ReleaseAcrossFileSystemsGivesTheCopyItsOwnerBeforeItsMode) {
    const int status = test::run_in_child([] {
        test::ChildChecks check("across file systems");
        std::optional<test::PrivateTmpfs> homes;
        bool mounted = true;
        // The previous folder's tmpfs is unmounted before the next folder's is mounted. `mounted`
        // remembers whether any mount failed.
        const auto mount = [&](const test::AgentFolder& folder) {
            homes.reset();
            homes.emplace(folder / "home", 1 << 20);
            mounted = mounted && homes->ok();
        };
        std::string failures = release_into_prepared(
            [](const Prepared&) { return Outcome{kFolderOwner, kFolderOwner, 04755}; },
            mount);
        // Checked after the first pass; if any mount failed, the whole run is skipped.
        if (!mounted) return test::kChildSkipped;
        check(failures.empty(), "with the right to give owners:" + failures);
        // A console that may not give files away: the copy stays its own, without set-id bits.
        failures = release_into_prepared(
            [](const Prepared& row) {
                // Rows landing under "home/" were copied across. Without CAP_CHOWN the copy stays
                // owned by the releasing process (root here) and loses the set-user-id bit. The
                // row landing in "elsewhere" is a second name on the same file system and keeps
                // both.
                const bool copied = std::string_view(row.lands.c_str()).starts_with("home/");
                return copied ? Outcome{0, 0, 0755} : Outcome{kFolderOwner, kFolderOwner, 04755};
            },
            mount, false);
        check(failures.empty(), "without the right to give owners:" + failures);
        homes.reset();
        return check.status();
    });
    if (status == test::kChildSkipped) GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(status, 0);
}

// A release that moved the file back and was cut off before its record (as consoles before this one
// did): the agent's digest of the file tells that the file at the original path is the item's, to
// the next release and to a delete.
TEST(QuarantineStore, ReleaseFinishesAMoveItsRecordMissed) {
    // The quarantined file is absent while the original path holds the item's bytes. The recorded
    // digest decides whether that file counts as the item's.
    struct Row {
        const char* name;
        std::optional<std::string> file_hash;
        bool released;
    };
    const std::string digest = sha256_hex("payload");
    std::string capitals = digest;
    // An upper-case copy of the digest; the comparison must ignore case.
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
        // A null digest means no digest was recorded, so nothing can be matched.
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
            // Without a matching digest, the release reports the missing quarantined file and
            // leaves the record as it was.
            EXPECT_TRUE(outcome.error().starts_with("Quarantined file is missing: ")) << row.name;
            EXPECT_EQ(*read_file(json_path), before) << row.name;
        }
        // Deleted instead, the item goes from its original path by the same digest.
        folder.write("data/quarantine.json", before);
        ASSERT_TRUE(QuarantineStore(folder / "data", fixed_now).delete_item("a", lock_in(folder))) << row.name;
        // A delete succeeds in every row, but only removes the file at the original path when its
        // digest matches.
        EXPECT_EQ(something_at_path(original), !row.released) << row.name;
    }
}

// The record is rewritten in full, with two-space indentation and keys in their written order. Its
// counters are recomputed: the released process entry leaves every total at 0, and its date is
// still within the week.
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

// Agent updates: the check's answer, the verified download and the installation with its backup.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "common/base/fd.h"
#include "common/base/files.h"
#include "common/base/log.h"
#include "common/updater.h"
#include "support/await.h"
#include "support/closed_port.h"
#include "support/disk_faults.h"
#include "support/local_https_server.h"

namespace zelmor::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Creates any missing parent folders first, so a test can name a nested path such as
// "src/sub/deeper/b.txt" in one call; the trunc flag makes a second write replace the whole text
// rather than overlay it, which the rewrites of config.toml between rows depend on.
void write(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Reads the whole file as raw bytes through the stream buffer, so comparisons see every byte
// including trailing newlines; a file that cannot be opened comes back as empty text rather than
// as an error.
std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The body gets a shell line before it and a newline after it; the permissions call replaces the
// whole mode with owner read, write and execute (0700), so each helper script can be run directly,
// by its owner alone.
void write_script(const fs::path& path, std::string_view body) {
    write(path, "#!/bin/sh\n" + std::string(body) + "\n");
    fs::permissions(path, fs::perms::owner_all);
}

// lstat describes a symbolic link itself rather than its target, and the 07777 mask keeps the
// permission, set-id and sticky bits; if lstat fails the zeroed struct makes the result 0, which
// matches none of the modes compared against.
mode_t mode_of(const fs::path& path) {
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return info.st_mode & 07777;
}

// The check and the download, waited for.
Result<UpdateInfo> checked(std::string_view base, std::string_view key, bool verify,
                           std::chrono::milliseconds timeout = https::kCheckTimeout) {
    // Turns the callback-based check into a blocking call: test::await hands the lambda a
    // completion, and the platform "linux" and version "2.0.1" fixed here are the values the
    // query-string checks expect.
    return test::await<Result<UpdateInfo>>(
        [&](auto done) { check_update(base, key, "linux", "2.0.1", verify, done, timeout); });
}

// The same blocking wrapper for the download; the defaults are the library's own time-out and size
// limit, which the cut-short test narrows to 1500 ms and 256 KiB.
Result<fs::path> downloaded(const fs::path& folder, const UpdateInfo& info, bool verify,
                            std::chrono::milliseconds timeout = https::kDownloadTimeout,
                            std::uint64_t max_bytes = kUpdateFileLimit) {
    return test::await<Result<fs::path>>(
        [&](auto done) { download_update(folder, info, verify, done, timeout, max_bytes); });
}

// A download's outcome with whether its folder held nothing at the moment the answer came: the
// runner may exit right after it answers, so a clean-up left for later would never happen.
struct Answered {
    // The download's outcome exactly as the callback received it.
    Result<fs::path> file;
    // Sampled inside the callback, before await returns, so a clean-up that happened only after
    // the answer shows up here as false.
    bool folder_empty = false;
};

// Verification is always off here, since with it on the local server's certificate is not
// accepted, as the check-failure rows show; folder is captured by reference, which holds because
// the await blocks until the callback has run.
Answered answered(const fs::path& folder, const UpdateInfo& info, std::chrono::milliseconds timeout = https::kDownloadTimeout,
                  std::uint64_t max_bytes = kUpdateFileLimit) {
    return test::await<Answered>([&](auto done) {
        download_update(
            folder, info, false, [&folder, done](Result<fs::path> file) { done(Answered{std::move(file), fs::is_empty(folder)}); },
            timeout, max_bytes);
    });
}

// Strict means that a wrong type, a repeated key, trailing text or invalid UTF-8 anywhere fails
// the whole answer, while unknown keys and their nested values are skipped.
TEST(UpdateInfo, ReadsTheServerAnswerStrictly) {
    struct Row {
        const char* label;
        std::string body;
        std::optional<UpdateInfo> expected;  // none: "Failed to parse update response"
    };
    // Worked values: 18446744073709551615 is the largest 64-bit unsigned value and is accepted as
    // a size, while -1, 1.5, 1e3 and "10" are not; the array form lists the seven members in the
    // order of UpdateInfo's fields, so [true,null,"3.0",null,null,null,7] sets update_available,
    // latest_version and size_bytes, and two values are too few. A repeated key fails even when
    // its first value is null.
    const std::vector<Row> rows = {
        {"only update_available", R"({"update_available":false})", UpdateInfo{}},
        {"every member",
         R"({"update_available":true,"current_version":"2.0.1","latest_version":"2.1.0","platform":"linux",
             "download_url":"https://h/z.deb","sha256":"AB","size_bytes":18446744073709551615})",
         UpdateInfo{true, "2.0.1", "2.1.0", "linux", "https://h/z.deb", "AB", 18446744073709551615u}},
        {"nulls are absent", R"({"update_available":true,"current_version":null,"size_bytes":null})",
         UpdateInfo{true, {}, {}, {}, {}, {}, {}}},
        {"extra keys skipped", R"({"x":{"y":[1,2]},"update_available":false,"z":1.5})", UpdateInfo{}},
        {"escapes decoded", R"({"update_available":true,"latest_version":"2.\u0031"})",
         UpdateInfo{true, {}, "2.1", {}, {}, {}, {}}},
        {"array form of seven values", R"([true,null,"3.0",null,null,null,7])", UpdateInfo{true, {}, "3.0", {}, {}, {}, 7u}},
        {"update_available missing", R"({"latest_version":"2.1"})", std::nullopt},
        {"update_available null", R"({"update_available":null})", std::nullopt},
        {"update_available as text", R"({"update_available":"true"})", std::nullopt},
        {"negative size", R"({"update_available":true,"size_bytes":-1})", std::nullopt},
        {"fractional size", R"({"update_available":true,"size_bytes":1.5})", std::nullopt},
        {"exponent size", R"({"update_available":true,"size_bytes":1e3})", std::nullopt},
        {"quoted size", R"({"update_available":true,"size_bytes":"10"})", std::nullopt},
        {"key given twice", R"({"update_available":true,"sha256":null,"sha256":"ab"})", std::nullopt},
        {"trailing text", R"({"update_available":true} x)", std::nullopt},
        {"short array form", R"([true,null])", std::nullopt},
        {"empty body", "", std::nullopt},
        {"invalid UTF-8 in a text", "{\"update_available\":true,\"platform\":\"\xff\"}", std::nullopt},
    };
    // A row with an expected value must parse and compare equal field by field; a row without one
    // only has to fail, and its error text is not compared.
    for (const auto& row : rows) {
        auto info = update_info_from_json(row.body);
        if (row.expected) {
            ASSERT_TRUE(info) << row.label << ": " << info.error();
            EXPECT_EQ(*info, *row.expected) << row.label;
        } else {
            EXPECT_FALSE(info) << row.label;
        }
    }
}

// Only absent versions are replaced, both becoming "2.0.1", while empty strings stay empty;
// size_mb is size_bytes divided by 1,048,576, so 1,572,864 bytes gives 1.5, an absent size gives
// null and 0 gives 0.0 rather than null.
TEST(UpdateStatus, DefaultsAbsentVersionsAndConvertsTheSize) {
    struct Row {
        const char* label;
        UpdateInfo info;
        std::string json;
    };
    const std::vector<Row> rows = {
        {"nothing but the flag", UpdateInfo{},
         R"({"update_available":false,"current_version":"2.0.1","latest_version":"2.0.1","size_mb":null})"},
        {"1.5 MiB and no current version", UpdateInfo{true, {}, "2.1.0", {}, {}, {}, 1572864u},
         R"({"update_available":true,"current_version":"2.0.1","latest_version":"2.1.0","size_mb":1.5})"},
        {"size 0 is a number", UpdateInfo{true, "", "", {}, {}, {}, 0u},
         R"({"update_available":true,"current_version":"","latest_version":"","size_mb":0.0})"},
    };
    // Each row goes through both conversions and is compared as exact JSON text, so member order
    // and number formatting are fixed as well.
    for (const auto& row : rows) EXPECT_EQ(update_status_to_json(update_status_from(row.info)), row.json) << row.label;
}

// The name is whatever follows the last "/" anywhere in the address, query included, and
// "zelmor-update" when that part is empty; ".../z.deb?sig=a/b" therefore yields "b".
TEST(UpdateFileName, IsTheLastSegmentOfTheAddress) {
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"https://h/dl/zelmor_2.1.0_amd64.deb", "zelmor_2.1.0_amd64.deb"},
        {"https://h/dl/", "zelmor-update"},                   // empty last segment
        {"https://h/dl/z.deb?sig=a/b", "b"},                  // a "/" in the query counts too
        {"https://h/dl/z.deb?sig=1", "z.deb?sig=1"},          // query part stays in the name
        {"z.bin", "z.bin"},                                   // no "/" at all
    };
    for (const auto& [url, name] : rows) EXPECT_EQ(update_file_name(url), name) << "url: " << url;
}

// Two well-known SHA-256 values, for the empty input and for "abc", expected as lower-case
// hexadecimal text.
TEST(Sha256Hex, KnownDigests) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Each test gets its own local HTTPS server, whose routes it sets itself, and a temporary folder
// for downloads.
class UpdateServerTest : public ::testing::Test {
protected:
    test::LocalHttpsServer server;
    test::TempDir folder;
};

// The base ends in "/api/edr//", yet the request target is "/api/edr/update/check", so trailing
// slashes are dropped before "/update/check" and the query are appended; the key travels as the
// request's API key, and the same full address is logged under the target "common::updater".
TEST_F(UpdateServerTest, CheckSendsKeyPlatformAndVersion) {
    server.route("/api/edr/update/check", test::Route::reply(200, R"({"update_available":true,"latest_version":"2.1.0"})"));
    log::CapturingSink sink;
    auto info = checked(server.url() + "/api/edr//", "key-1", false);
    ASSERT_TRUE(info) << info.error();
    EXPECT_TRUE(info->update_available);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].target, "/api/edr/update/check?platform=linux&version=2.0.1");
    EXPECT_EQ(server.requests()[0].api_key, "key-1");
    auto checking = sink.with_message("Checking for updates");
    ASSERT_EQ(checking.size(), 1u);
    EXPECT_EQ(checking[0].target, "common::updater");
    EXPECT_EQ(*checking[0].field("url"), server.url() + "/api/edr/update/check?platform=linux&version=2.0.1");
}

// Every row runs with a 1500 ms time-out, so a status held back for 10 s fails as a check error,
// while a status that arrives in time with a body stalled for 10 s fails as a parse error; the
// texts tell those two stages apart. A 204 without a body is a parse failure, not a success.
TEST_F(UpdateServerTest, CheckFailuresHaveTheirOwnTexts) {
    server.route("/missing/update/check", test::Route::reply(404, "{}"));
    server.route("/empty/update/check", test::Route::reply(204, ""));
    server.route("/bad/update/check", test::Route::reply(200, R"({"update_available":"yes"})"));
    server.route("/slow/update/check", test::Route::reply(200, R"({"update_available":false})").slow_status(10s));
    server.route("/stall/update/check", test::Route::reply(200, R"({"update_available":false})").stalled_body(10s));
    struct Row {
        const char* label;
        std::string base;
        bool verify;
        std::string error;
    };
    const std::vector<Row> rows = {
        {"404", server.url() + "/missing", false, "Update check returned 404 Not Found"},
        {"204 without body", server.url() + "/empty", false, "Failed to parse update response"},
        {"not an UpdateInfo", server.url() + "/bad", false, "Failed to parse update response"},
        {"status too late", server.url() + "/slow", false, "Failed to check for updates"},
        {"body too late", server.url() + "/stall", false, "Failed to parse update response"},
        {"certificate verified", server.url() + "/empty", true, "Failed to check for updates"},
        {"no scheme", "127.0.0.1/x", false, "Failed to check for updates"},
    };
    for (const auto& row : rows) {
        // The last two rows fail before any status: with verification on the local certificate is
        // not accepted, and an address without a scheme cannot be requested.
        auto info = checked(row.base, "k", row.verify, 1500ms);
        ASSERT_FALSE(info) << row.label;
        EXPECT_EQ(info.error(), row.error) << row.label;
    }
}

// The digest is given in capitals and still matches, so the comparison ignores letter case; the
// file lands one folder below the given folder, that folder 0700 and the file 0600, and the log
// reports the digest in lower case.
TEST_F(UpdateServerTest, DownloadKeepsOnlyAMatchingFileInAPrivateFolder) {
    const std::string body = "#!/bin/sh\nexit 0\n";
    server.route("/dl/agent.run", test::Route::reply(200, body));
    const std::string digest = sha256_hex(body);
    std::string upper = digest;
    // Each byte goes through unsigned char, since passing a negative char to toupper is undefined.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    log::CapturingSink sink;
    UpdateInfo info{true, {}, "2.1.0", {}, server.url() + "/dl/agent.run", upper, {}};
    auto file = downloaded(folder.path(), info, false);
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ(file->filename(), "agent.run");
    EXPECT_EQ(file->parent_path().parent_path(), folder.path());
    EXPECT_EQ(mode_of(file->parent_path()), 0700u);
    EXPECT_EQ(mode_of(*file), 0600u);
    EXPECT_EQ(read(*file), body);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].api_key, std::nullopt);  // the key never goes to the download address

    auto downloading = sink.with_message("Downloading update v2.1.0");
    ASSERT_EQ(downloading.size(), 1u);
    EXPECT_EQ(*downloading[0].field("dest"), file->string());
    EXPECT_EQ(sink.with_message("SHA256 verified: " + digest).size(), 1u);
    auto done = sink.with_message("Update downloaded successfully");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(*done[0].field("size"), std::to_string(body.size()));
    EXPECT_EQ(*done[0].field("path"), file->string());
}

// The requested column records whether the row reached the server: a missing address or digest is
// refused before any request, a digest mismatch only after the body arrived, and the unusable, ftp
// and closed-port addresses never reach this server. Every failure must leave the folder empty
// both when the answer comes and afterwards.
TEST_F(UpdateServerTest, DownloadFailuresWriteNothing) {
    const std::string body = "payload";
    server.route("/dl/z.deb", test::Route::reply(200, body));
    server.route("/dl/", test::Route::reply(200, body));
    const std::string digest = sha256_hex(body);
    const std::string url = server.url() + "/dl/z.deb";
    // closed.url() names a port other than the server's, so its row cannot add to the server's
    // request count.
    const test::ClosedPort closed;
    struct Row {
        const char* label;
        UpdateInfo info;
        std::string error;
        bool requested;
    };
    const std::vector<Row> rows = {
        {"no address", UpdateInfo{true, {}, {}, {}, {}, digest, {}}, "No download URL in update info", false},
        {"no digest", UpdateInfo{true, {}, {}, {}, url, {}, {}},
         "No SHA256 digest in update info: refusing an unverified update", false},
        {"other digest", UpdateInfo{true, {}, {}, {}, url, "ABC", {}},
         "SHA256 mismatch: expected ABC, got " + digest, true},
        {"digest with a blank", UpdateInfo{true, {}, {}, {}, url, digest + " ", {}},
         "SHA256 mismatch: expected " + digest + " , got " + digest, true},
        {"404", UpdateInfo{true, {}, {}, {}, server.url() + "/dl/none", digest, {}},
         "Download returned 404 Not Found", true},
        {"unusable address", UpdateInfo{true, {}, {}, {}, "not a url", digest, {}}, "Failed to download update", false},
        {"ftp address", UpdateInfo{true, {}, {}, {}, "ftp://127.0.0.1/z.deb", digest, {}}, "Failed to download update",
         false},
        {"closed port", UpdateInfo{true, {}, {}, {}, closed.url() + "/dl/z.deb", digest, {}}, "Failed to download update",
         false},
    };
    // The row with a trailing blank fails with both digests in its text, so the expected digest is
    // compared as given, not trimmed.
    for (const auto& row : rows) {
        // The request count before the row, so the comparison below sees only this row's requests.
        const std::size_t before = server.requests().size();
        auto [file, folder_empty] = answered(folder.path(), row.info);
        ASSERT_FALSE(file) << row.label;
        EXPECT_EQ(file.error(), row.error) << row.label;
        EXPECT_EQ(server.requests().size() > before, row.requested) << row.label;
        EXPECT_TRUE(folder_empty) << row.label << ": something was left when the answer came";
        EXPECT_TRUE(fs::is_empty(folder.path())) << row.label;
    }

    // Runs after the loop, with the folder known to be empty; "/dl/" has an empty last segment, so
    // the fallback name is used.
    auto unnamed = downloaded(folder.path(), UpdateInfo{true, {}, {}, {}, server.url() + "/dl/", digest, {}}, false);
    ASSERT_TRUE(unnamed) << unnamed.error();
    EXPECT_EQ(unnamed->filename(), "zelmor-update");
}

// The file is written as the body arrives: the bound counts the bytes written, and a download
// that fails part way leaves no partial file behind.
TEST_F(UpdateServerTest, DownloadsCutShortLeaveNoPartialFile) {
    // 256 KiB is 262,144 bytes: exact.run sends exactly that many and is kept, over.run sends
    // 262,145 and is refused, which shows that the bound itself is allowed.
    constexpr std::uint64_t kBound = 256 * 1024;
    const std::string exact(kBound, 'x');
    server.route("/dl/exact.run", test::Route::reply(200, exact));
    server.route("/dl/over.run", test::Route::reply(200, exact + "y"));
    // without_end starts a body and never finishes it, and stalled.run holds its body past the
    // 1500 ms time-out given below, so both end as read failures.
    server.route("/dl/endless.run", test::Route::reply(200, "#!/bin/sh\n").without_end());
    server.route("/dl/stalled.run", test::Route::reply(200, exact).stalled_body(10s));
    struct Row {
        const char* label;
        const char* path;
        std::optional<test::ScopedWriteFault::Call> fault;
        std::string error;  // empty: the download is kept
    };
    const std::vector<Row> rows = {
        {"exactly the bound", "/dl/exact.run", std::nullopt, ""},
        {"one byte past the bound", "/dl/over.run", std::nullopt, "Failed to read update body"},
        {"a body without end", "/dl/endless.run", std::nullopt, "Failed to read update body"},
        {"the time-out in the body", "/dl/stalled.run", std::nullopt, "Failed to read update body"},
        {"a full disk", "/dl/exact.run", test::ScopedWriteFault::Call::pwrite, "Failed to write update to "},
    };
    for (const auto& row : rows) {
        std::optional<test::ScopedWriteFault> fault;
        // The write fault exists only for the row that names one and only around its download; the
        // empty optional leaves every other row unaffected.
        if (row.fault) fault.emplace(*row.fault);
        log::CapturingSink sink;
        UpdateInfo info{true, {}, "2.1.0", {}, server.url() + row.path, sha256_hex(exact), {}};
        auto [file, folder_empty] = answered(folder.path(), info, 1500ms, kBound);
        // Lifted before the checks, so the reads and removals below run without it.
        fault.reset();
        if (row.error.empty()) {
            ASSERT_TRUE(file) << row.label << ": " << file.error();
            EXPECT_EQ(read(*file), exact) << row.label;
            EXPECT_EQ(*sink.with_message("Update downloaded successfully").at(0).field("size"), std::to_string(kBound))
                << row.label;
            // The kept file's subfolder is removed so that the later rows can demand an empty
            // folder.
            fs::remove_all(file->parent_path());
            continue;
        }
        ASSERT_FALSE(file) << row.label;
        // starts_with because the full-disk text goes on with the destination path; for that row
        // the path is taken from the "Downloading update" log field and the whole text is
        // compared.
        EXPECT_TRUE(file.error().starts_with(row.error)) << row.label << ": " << file.error();
        if (row.fault) {
            const std::string dest = *sink.with_message("Downloading update v2.1.0").at(0).field("dest");
            EXPECT_EQ(file.error(), row.error + dest) << row.label;
        }
        EXPECT_TRUE(folder_empty) << row.label << ": something was left when the answer came";
        EXPECT_TRUE(fs::is_empty(folder.path())) << row.label;
        EXPECT_TRUE(sink.with_message("Update downloaded successfully").empty()) << row.label;
    }
}

// Without a latest_version the log names the version as "v?".
TEST_F(UpdateServerTest, DownloadWithoutVersionNamesItWithAQuestionMark) {
    server.route("/z", test::Route::reply(200, "x"));
    log::CapturingSink sink;
    ASSERT_TRUE(downloaded(folder.path(), UpdateInfo{true, {}, {}, {}, server.url() + "/z", sha256_hex("x"), {}}, false));
    EXPECT_EQ(sink.with_message("Downloading update v?").size(), 1u);
}

// An existing destination file is overwritten, a symbolic link in the source is copied as a plain
// file holding its target's bytes, missing folders are made, and a source that does not exist
// makes the call return false.
TEST(CopyDirRecursive, CopiesTheTreeFollowingLinks) {
    test::TempDir dir;
    write(dir / "src/a.txt", "a");
    write(dir / "src/sub/deeper/b.txt", "b");
    fs::create_symlink(dir / "src/a.txt", dir / "src/link.txt");
    write(dir / "dst/a.txt", "old");
    ASSERT_TRUE(copy_dir_recursive(dir / "src", dir / "dst"));
    EXPECT_EQ(read(dir / "dst/a.txt"), "a");
    EXPECT_EQ(read(dir / "dst/sub/deeper/b.txt"), "b");
    EXPECT_FALSE(fs::is_symlink(dir / "dst/link.txt"));
    EXPECT_EQ(read(dir / "dst/link.txt"), "a");
    EXPECT_FALSE(copy_dir_recursive(dir / "absent", dir / "dst2"));
}

// Fake dpkg and chmod first on PATH; each records its arguments beside itself.
class InstallTest : public ::testing::Test {
protected:
    // backup_root_for gives the backup root for this config folder. The fake dpkg records its
    // arguments one per line, overwrites config.toml with "changed" so that a restore can be seen,
    // and exits with FAKE_DPKG_EXIT or 0; the fake chmod records its arguments and then runs
    // /bin/chmod, so installers still become executable.
    void SetUp() override {
        bin = dir / "bin";
        config = dir / "etc-zelmor";
        backup = backup_root_for(config);
        write_script(bin / "dpkg", "printf '%s\\n' \"$@\" > \"" + (bin / "dpkg.args").string() + "\"\necho changed > \"" +
                                       (config / "config.toml").string() + "\"\nexit ${FAKE_DPKG_EXIT:-0}");
        write_script(bin / "chmod", "printf '%s\\n' \"$@\" > \"" + (bin / "chmod.args").string() + "\"\n/bin/chmod \"$@\"");
        // getenv returns null when PATH is unset; the empty fallback keeps the string construction
        // defined, and TearDown writes it back.
        saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
        ::setenv("PATH", (bin.string() + ":" + saved_path).c_str(), 1);
        // The config text that the tests compare against after a restore, plus a nested data file,
        // so that a backup copies a tree.
        write(config / "config.toml", "[sender]\nserver_url = \"x\"\n");
        write(config / "data/state.json", "{}");
    }
    // PATH must be restored and FAKE_DPKG_EXIT cleared, or later tests in the same process would
    // run the fakes or see dpkg fail.
    void TearDown() override {
        ::setenv("PATH", saved_path.c_str(), 1);
        ::unsetenv("FAKE_DPKG_EXIT");
    }
    // Installers go under download/, outside the config folder that gets backed up and restored.
    fs::path installer(const std::string& name, std::string_view script) {
        const fs::path path = dir / "download" / name;
        write_script(path, script);
        return path;
    }

    // Declared first among the members, so it is built before SetUp derives bin, config and backup
    // from it and destroyed after them.
    test::TempDir dir;
    fs::path bin, config, backup;
    std::string saved_path;
};

// dpkg receives -i, --force-overwrite and the package path; it rewrote config.toml to "changed",
// yet the original text comes back and the backup root is gone, so a successful run restores the
// config and then removes its backup.
TEST_F(InstallTest, PackageGoesToDpkgAndTheConfigIsPutBack) {
    write(dir / "download/z.deb", "package");
    log::CapturingSink sink;
    ASSERT_TRUE(install_update(dir / "download/z.deb", config, backup));
    EXPECT_EQ(read(bin / "dpkg.args"), "-i\n--force-overwrite\n" + (dir / "download/z.deb").string() + "\n");
    EXPECT_EQ(read(config / "config.toml"), "[sender]\nserver_url = \"x\"\n");
    EXPECT_FALSE(fs::exists(backup));
    EXPECT_EQ(sink.with_message("Data backed up to " + (backup / "etc").string()).size(), 1u);
    EXPECT_EQ(sink.with_message("Installing .deb update: " + (dir / "download/z.deb").string()).size(), 1u);
    EXPECT_EQ(sink.with_message("Config restored from backup").size(), 1u);
}

// When dpkg fails the backup stays on disk, private (0700), holding both config.toml and the data
// tree, and the downloaded package is not deleted.
TEST_F(InstallTest, FailedDpkgKeepsTheBackup) {
    write(dir / "download/z.deb", "package");
    ::setenv("FAKE_DPKG_EXIT", "1", 1);
    auto installed = install_update(dir / "download/z.deb", config, backup);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), "dpkg failed with exit code 1");
    EXPECT_EQ(read(backup / "etc/config.toml"), "[sender]\nserver_url = \"x\"\n");
    EXPECT_EQ(read(backup / "etc/data/state.json"), "{}");
    EXPECT_EQ(mode_of(backup), 0700u);
    EXPECT_TRUE(fs::exists(dir / "download/z.deb"));
}

// Only a name that ends in the exact lower-case ".deb" after a non-empty stem goes to dpkg; every
// other name is made executable through chmod +x and then run itself.
TEST_F(InstallTest, OnlyTheExactDebExtensionIsAPackage) {
    const std::vector<std::pair<std::string, bool>> rows = {
        {"agent.deb", true},         // a package
        {"agent.DEB", false},        // capitals: run as an installer
        {"agent.deb?sig=1", false},  // query part in the name
        {".deb", false},             // a leading dot is no extension
        {"agent.run", false},        // any other file
    };
    for (const auto& [name, package] : rows) {
        // The markers of the previous row are removed, so each row's existence checks see its own
        // run alone.
        fs::remove(bin / "dpkg.args");
        fs::remove(dir / "installer-ran");
        const fs::path file = installer(name, "touch \"" + (dir / "installer-ran").string() + "\"");
        ASSERT_TRUE(install_update(file, config, backup)) << name;
        EXPECT_EQ(fs::exists(bin / "dpkg.args"), package) << name;
        EXPECT_EQ(fs::exists(dir / "installer-ran"), !package) << name;
        if (!package) {
            // The fake chmod's record shows +x and the installer's full path as its two arguments.
            EXPECT_EQ(read(bin / "chmod.args"), "+x\n" + file.string() + "\n") << name;
        }
    }
}

// Exit codes and signals both appear in the error text; a signal leaves no exit code, so it reads
// "none" followed by the signal number. Each failure keeps the backup, and each success restores
// config.toml and removes the backup.
TEST_F(InstallTest, InstallerOutcomes) {
    struct Row {
        const char* label;
        std::string script;
        bool executable;
        std::string error;  // empty: success
    };
    const std::vector<Row> rows = {
        {"exit 0 restores the config", "echo changed > \"" + (config / "config.toml").string() + "\"", true, ""},
        {"exit 3", "exit 3", true, "Installer failed with exit code 3"},
        {"ended by a signal", "kill -9 $$", true, "Installer failed with exit code none (ended by signal 9)"},
        {"cannot be started", "exit 0", false, "Failed to launch installer"},
    };
    for (const auto& row : rows) {
        fs::path file = installer("agent.run", row.script);
        if (!row.executable) {
            // chmod does nothing here, so the file stays without execute rights.
            write_script(bin / "chmod", "exit 1");
            // Without execute bits the file cannot be started, so the error comes from the launch
            // itself rather than from an exit code.
            fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
        }
        auto installed = install_update(file, config, backup);
        if (row.error.empty()) {
            ASSERT_TRUE(installed) << row.label << ": " << installed.error();
            EXPECT_EQ(read(config / "config.toml"), "[sender]\nserver_url = \"x\"\n") << row.label;
            EXPECT_FALSE(fs::exists(backup)) << row.label;
        } else {
            ASSERT_FALSE(installed) << row.label;
            EXPECT_EQ(installed.error(), row.error) << row.label;
            EXPECT_TRUE(fs::exists(backup / "etc/config.toml")) << row.label;
        }
    }
}

// PATH now holds only the folder without dpkg, so dpkg cannot be found and the error is the launch
// text, not an exit code.
TEST_F(InstallTest, MissingDpkgCannotBeLaunched) {
    fs::remove(bin / "dpkg");
    ::setenv("PATH", bin.c_str(), 1);
    write(dir / "download/z.deb", "package");
    auto installed = install_update(dir / "download/z.deb", config, backup);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), "Failed to launch dpkg");
}

// An empty config folder still produces the backup log line, but with no config.toml nothing is
// restored and none is created, and the backup root is removed as after any success.
TEST_F(InstallTest, EmptyConfigFolderBacksUpNothingAndRestoresNothing) {
    fs::remove_all(config);
    fs::create_directories(config);
    log::CapturingSink sink;
    ASSERT_TRUE(install_update(installer("agent.run", "exit 0"), config, backup));
    EXPECT_EQ(sink.with_message("Data backed up to " + (backup / "etc").string()).size(), 1u);
    EXPECT_TRUE(sink.with_message("Config restored from backup").empty());
    EXPECT_FALSE(fs::exists(config / "config.toml"));
    EXPECT_FALSE(fs::exists(backup));
}

// A named pipe in the data tree makes backup_data return false; install_update then only warns and
// runs the installer, and config.toml is still restored once, so the failure in the data tree does
// not block the restore of config.toml.
TEST_F(InstallTest, FailedBackupWarnsAndTheInstallationGoesOn) {
    ASSERT_EQ(::mkfifo((config / "data/pipe").c_str(), 0600), 0);
    log::CapturingSink sink;
    EXPECT_FALSE(backup_data(config, backup));
    ASSERT_TRUE(install_update(installer("agent.run", "exit 0"), config, backup));
    auto warned = sink.events();
    bool found = false;
    for (const auto& event : warned)
        if (event.level == log::Level::warn && event.message.starts_with("Config backup failed: ")) found = true;
    EXPECT_TRUE(found);
    EXPECT_EQ(sink.with_message("Config restored from backup").size(), 1u);
}

// A backup root that is not our own private folder is never used, and without one nothing is
// installed: the installer does not run, config.toml and whatever stands there are left alone.
TEST_F(InstallTest, UnusableBackupRootInstallsNothing) {
    struct Row {
        const char* label;
        std::function<void()> plant;
        std::function<void()> check_untouched;
    };
    // Each row plants one kind of unusable root and then checks that what it planted is unchanged
    // after both the installation and the put-back.
    const std::vector<Row> rows = {
        {"a link to another folder",
         [&] {
             fs::create_directories(dir / "elsewhere");
             fs::create_symlink(dir / "elsewhere", backup);
         },
         [&] {
             EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));  // nothing copied through the link
             EXPECT_TRUE(fs::is_symlink(backup));           // and the link is not removed
         }},
        {"a file, not a folder", [&] { write(backup, "plain"); }, [&] { EXPECT_EQ(read(backup), "plain"); }},
        {"a folder of ours that others may enter",
         [&] {
             write(backup / "etc/config.toml", "planted");
             // A marked copy is planted: the mark holds the digest of the planted text, and the
             // folder is then opened to group and others (0777).
             write(backup / "installing", sha256_hex("planted"));
             fs::permissions(backup, fs::perms::owner_all | fs::perms::group_all | fs::perms::others_all);
         },
         [&] { EXPECT_EQ(read(backup / "etc/config.toml"), "planted"); }},
        {"another user's folder",
         [&] {
             write(backup / "etc/config.toml", "planted");
             write(backup / "installing", sha256_hex("planted"));
             fs::permissions(backup, fs::perms::owner_all);
             // Hands the folder to a uid and gid other than root's; this row runs only as root,
             // since chown needs it.
             ASSERT_EQ(::chown(backup.c_str(), 65534, 65534), 0);
         },
         [&] { EXPECT_EQ(read(backup / "etc/config.toml"), "planted"); }},
    };
    for (const auto& row : rows) {
        if (std::string_view(row.label) == "another user's folder" && ::geteuid() != 0) continue;  // needs chown
        // The error_code overload, so a root that is absent does not throw.
        std::error_code ignored;
        fs::remove_all(backup, ignored);
        fs::remove(dir / "installer-ran");
        // config.toml is rewritten for each row, so the comparisons after both calls show that it
        // was never touched.
        write(config / "config.toml", "[sender]\nserver_url = \"x\"\n");
        row.plant();
        const fs::path file = installer("agent.run", "touch \"" + (dir / "installer-ran").string() + "\"");
        auto installed = install_update(file, config, backup);
        ASSERT_FALSE(installed) << row.label;
        EXPECT_EQ(installed.error(), "the backup folder " + backup.string() + " is not a private folder of this user: refused")
            << row.label;
        EXPECT_FALSE(fs::exists(dir / "installer-ran")) << row.label;
        EXPECT_EQ(read(config / "config.toml"), "[sender]\nserver_url = \"x\"\n") << row.label;
        // Nor is a planted backup ever put back, marked or not.
        ASSERT_TRUE(put_back_interrupted(config, backup)) << row.label;
        EXPECT_EQ(read(config / "config.toml"), "[sender]\nserver_url = \"x\"\n") << row.label;
        row.check_untouched();
    }
}

// The texts that put-backs replaced, kept beside config.toml.
std::vector<fs::path> replaced_texts(const fs::path& config_dir) {
    std::vector<fs::path> kept;
    for (const auto& entry : fs::directory_iterator(config_dir))
        if (entry.path().filename().string().starts_with("config.toml.replaced-")) kept.push_back(entry.path());
    return kept;
}

// Keeps only warn-level messages, in the order they were logged, so tests can count them and check
// their order.
std::vector<std::string> warnings_of(const log::CapturingSink& sink) {
    std::vector<std::string> warnings;
    for (const auto& event : sink.events())
        if (event.level == log::Level::warn) warnings.push_back(event.message);
    return warnings;
}

// A config.toml the size of a real agent's: 4,053 bytes.
std::string agent_config() {
    std::string text = "[sender]\nserver_url = \"https://edr.example/api/edr\"\n";
    while (text.size() + 63 <= 4053) text += "# " + std::string(60, 'c') + "\n";
    return text + std::string(4053 - text.size() - 1, '#') + "\n";
}

// A copy of config.toml that cannot be written is never put back, nor is an older run's copy: the
// installation goes on, the warnings say so and config.toml stays as the installer left it.
TEST_F(InstallTest, BackupThatCannotBeWrittenIsNeverPutBack) {
    using Call = test::ScopedWriteFault::Call;
    // The faults cover writing, flushing and putting the copy in place, each failing with the
    // errno given in its row.
    struct Row {
        const char* label;
        Call call;
        int errnum;
        bool earlier_copy;  // a failed run left a config.toml in the backup folder
    };
    const std::vector<Row> rows = {
        {"disk full while writing the copy", Call::pwrite, ENOSPC, false},
        {"the copy cannot be flushed", Call::fsync, EIO, false},
        {"the copy cannot be put in place", Call::rename, EXDEV, false},
        {"disk full, an earlier run's copy in the folder", Call::pwrite, ENOSPC, true},
    };
    const std::string config_text = agent_config();
    for (const auto& row : rows) {
        std::error_code ignored;
        fs::remove_all(backup, ignored);
        if (row.earlier_copy) {
            // A private 0700 folder of this user, so the root is usable, holding an older copy
            // that must never come back.
            ASSERT_EQ(::mkdir(backup.c_str(), 0700), 0) << row.label;
            write(backup / "etc/config.toml", "[sender]\nserver_url = \"an older one\"\n");
        }
        write(config / "config.toml", config_text);
        const fs::path file = installer("agent.run", "echo installed > \"" + (config / "config.toml").string() + "\"");
        log::CapturingSink sink;
        // Assigned inside the block, so the write fault ends before the checks read any file.
        Status installed;
        {
            test::ScopedWriteFault fault(row.call, row.errnum);
            installed = install_update(file, config, backup);
        }
        ASSERT_TRUE(installed) << row.label << ": " << installed.error();
        EXPECT_EQ(read(config / "config.toml"), "installed\n") << row.label;
        const auto warnings = warnings_of(sink);
        // Exactly two warnings, in this order: the failed backup, then the skipped restore.
        ASSERT_EQ(warnings.size(), 2u) << row.label;
        EXPECT_TRUE(warnings[0].starts_with("Config backup failed: Failed to copy " + (config / "config.toml").string()))
            << row.label << ": " << warnings[0];
        EXPECT_EQ(warnings[1], "Config restore skipped: config.toml was not backed up; it stays as the installer left it")
            << row.label;
        EXPECT_TRUE(sink.with_message("Config restored from backup").empty()) << row.label;
        // The backup root is removed even though the restore was skipped, so an older copy cannot
        // be put back later either.
        EXPECT_FALSE(fs::exists(backup)) << row.label;
    }
}

// A backup changed while the installer ran is not put back either.
TEST_F(InstallTest, BackupChangedDuringTheInstallationIsNotPutBack) {
    // The installer writes both config.toml and the backup's copy, so by restore time the copy
    // differs from what was backed up; the restore is refused with one warning and config.toml
    // keeps the installer's text.
    const fs::path file = installer("agent.run", "echo installed > \"" + (config / "config.toml").string() +
                                                     "\"\necho tampered > \"" + (backup / "etc/config.toml").string() + "\"");
    log::CapturingSink sink;
    ASSERT_TRUE(install_update(file, config, backup));
    EXPECT_EQ(read(config / "config.toml"), "installed\n");
    const auto warnings = warnings_of(sink);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "Config restore refused: " + (backup / "etc/config.toml").string() +
                               " no longer holds the backed-up bytes");
}

// The real thing: the disk that holds the backup is a full tmpfs, in a private mount namespace of a
// child process (root only).
TEST_F(InstallTest, AFullDiskUnderTheBackupLeavesConfigAsTheInstallerLeftIt) {
    const std::string config_text = agent_config();
    write(config / "config.toml", config_text);
    const fs::path tmp = dir / "full-tmp";
    fs::create_directories(tmp);
    // The child returns kChildSkipped when the private tmpfs cannot be made; 64 KiB are mounted
    // and then filled, so the copy of config.toml has no room.
    const int status = test::run_in_child([&] {
        const test::PrivateTmpfs disk(tmp, 64 * 1024);
        if (!disk.ok()) return test::kChildSkipped;
        disk.fill();
        log::CapturingSink sink;
        // An installer that leaves config.toml alone: it keeps its 4,053 bytes.
        const Status installed = install_update(installer("agent.run", "exit 0"), config, tmp / ".zelmor_update_backup");
        test::ChildChecks check("full disk");
        // ChildChecks collects failures inside the child, and their result becomes the child's
        // exit status.
        check(installed.has_value(), installed ? "" : installed.error());
        check(read(config / "config.toml") == config_text,
              "config.toml holds " + std::to_string(read(config / "config.toml").size()) + " bytes");
        bool said = false;
        for (const auto& warning : warnings_of(sink)) said = said || warning.starts_with("Config backup failed: ");
        check(said, "no \"Config backup failed\" warning");
        check(sink.with_message("Config restored from backup").empty(), "restored from a failed backup");
        return check.status();
    });
    if (status == test::kChildSkipped) GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(status, 0) << "see the messages above";
    // Checked again in the parent: config.toml lies outside the tmpfs, so the child's outcome
    // stays on disk after the child ends.
    EXPECT_EQ(read(config / "config.toml").size(), 4053u);
}

// One installation at a time: a lock file in the agent configuration folder (made when missing),
// taken without waiting, open to its owner alone and never opened through a link or as anything
// but a file.
TEST_F(InstallTest, OneInstallationAtATimeThroughALockFileThatIsOnlyEverAFile) {
    // path_for only joins the lock name to the folder; the folder need not exist yet.
    const fs::path lock_path = InstallLock::path_for(dir / "not-yet-installed");
    EXPECT_EQ(lock_path, dir / "not-yet-installed/.zelmor_update.lock");
    {
        std::optional<InstallLock> first;
        auto taken = InstallLock::take(lock_path);
        ASSERT_TRUE(taken) << taken.error();
        first.emplace(std::move(*taken));
        // A lock file made by take is open to its owner alone, 0600.
        EXPECT_EQ(mode_of(lock_path), 0600u);
        // A second take while the first is held fails at once instead of waiting.
        auto second = InstallLock::take(lock_path);
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error(), "another installation is running on this machine");
        // Dropping the holder releases the lock, so the next take succeeds.
        first.reset();
        EXPECT_TRUE(InstallLock::take(lock_path)) << "let go with its holder";
    }

    write(dir / "target", "kept");
    // The target is 0664, so a mode change made through a link or hard link would show in the
    // checks after the loop.
    fs::permissions(dir / "target", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                        fs::perms::group_write | fs::perms::others_read);
    struct Row {
        const char* label;
        std::function<void(const fs::path&)> make;
        std::string error;
    };
    const std::vector<Row> rows = {
        {"a link to a file", [&](const fs::path& p) { fs::create_symlink(dir / "target", p); }, "is a symbolic link: refused"},
        {"a link to nothing", [&](const fs::path& p) { fs::create_symlink(dir / "made-through-the-link", p); },
         "is a symbolic link: refused"},
        {"a folder", [](const fs::path& p) { fs::create_directory(p); }, "is not a regular file: refused"},
        {"a pipe", [](const fs::path& p) { ::mkfifo(p.c_str(), 0644); }, "is not a regular file: refused"},
        {"a second name of another file", [&](const fs::path& p) { fs::create_hard_link(dir / "target", p); },
         "is another name of a file that has more (a hard link): refused"},
    };
    for (const auto& row : rows) {
        // Each row gets its own path, named after its label.
        const fs::path path = dir / (std::string(row.label) + ".lock");
        row.make(path);
        auto taken = InstallLock::take(path);
        ASSERT_FALSE(taken) << row.label;
        EXPECT_EQ(taken.error(), "the installation lock " + path.string() + " " + row.error) << row.label;
    }
    // After every refusal the target keeps its bytes and its mode, and the dangling link created
    // nothing at its destination.
    EXPECT_EQ(read(dir / "target"), "kept");
    EXPECT_EQ(mode_of(dir / "target"), 0664u);
    EXPECT_FALSE(fs::exists(dir / "made-through-the-link"));

    // A lock file that was there already is only locked: its mode is its owner's.
    const fs::path existing = dir / "existing.lock";
    write(existing, "");
    fs::permissions(existing, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_TRUE(InstallLock::take(existing));
    EXPECT_EQ(mode_of(existing), 0640u);
}

// The installer keeps the lock open, so that it stays held while the installer runs on after its
// console has ended.
TEST_F(InstallTest, TheInstallerHoldsTheLock) {
    const fs::path lock_path = InstallLock::path_for(config);
    auto lock = InstallLock::take(lock_path);
    ASSERT_TRUE(lock) << lock.error();
    // The script walks its own /proc/$$/fd entries and appends "held" for each descriptor that
    // resolves to the lock path; a single line means the installer was started with the lock open
    // once.
    const std::string finds_it = "for fd in /proc/$$/fd/*; do [ \"$(readlink \"$fd\")\" = \"" + lock_path.string() +
                                 "\" ] && echo held >> \"" + (dir / "held").string() + "\"; done; exit 0";
    // The lock goes in as the last argument, which is how the installer comes to inherit it.
    ASSERT_TRUE(install_update(installer("agent.run", finds_it), config, backup, &*lock));
    EXPECT_EQ(read(dir / "held"), "held\n");
}

// A console that ended while its installer ran leaves its backup on disk, marked: the next one
// puts config.toml back before anything else, once.
TEST_F(InstallTest, ABackupLeftByAConsoleThatEndedIsPutBack) {
    // The administrator's text, which the put-back must bring back.
    const std::string admin = read(config / "config.toml");
    // The installer writes "default", then kills with signal 9 its parent, the child process
    // running install_update, before the restore could happen.
    const fs::path file =
        installer("agent.run", "echo default > \"" + (config / "config.toml").string() + "\"\nkill -9 $PPID\nexit 0");
    // A child ended by a signal is reported by run_in_child as -1.
    EXPECT_EQ(test::run_in_child([&] { return install_update(file, config, backup) ? 0 : 1; }), -1);
    // The installer's text remains, since the killed process never reached its restore.
    ASSERT_EQ(read(config / "config.toml"), "default\n");

    log::CapturingSink sink;
    ASSERT_TRUE(put_back_interrupted(config, backup));
    EXPECT_EQ(read(config / "config.toml"), admin);
    EXPECT_EQ(sink.with_message("Config restored from the backup of an interrupted installation").size(), 1u);
    // The text it replaced is kept beside it, for its owner alone, and the warning names it.
    const auto kept = replaced_texts(config);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(read(kept[0]), "default\n");
    // The replaced text is kept at 0600, open to its owner alone.
    EXPECT_EQ(mode_of(kept[0]), 0600u);
    EXPECT_EQ(warnings_of(sink), std::vector<std::string>{"The config.toml text that the put-back replaced is kept in " +
                                                          kept[0].string()});
    write(config / "config.toml", "edited since");
    // A second put-back changes nothing: the first one used up the mark.
    ASSERT_TRUE(put_back_interrupted(config, backup));
    EXPECT_EQ(read(config / "config.toml"), "edited since") << "put back twice";
    // The next installation backs up the text it finds.
    ASSERT_TRUE(install_update(installer("agent.run", "exit 0"), config, backup));
    EXPECT_EQ(read(config / "config.toml"), "edited since");
}

// What is never put back: a failed run's backup (its console ended normally), a copy changed since
// it was marked; and a copy that cannot be put back stops the installation and stays marked.
TEST_F(InstallTest, OnlyAWholeMarkedBackupIsPutBack) {
    const std::string admin = read(config / "config.toml");
    // Leaves a marked backup behind: the installer kills the child running install_update, and the
    // child's status is ignored.
    const auto interrupted = [&] {
        const fs::path file =
            installer("agent.run", "echo default > \"" + (config / "config.toml").string() + "\"\nkill -9 $PPID");
        (void)test::run_in_child([&] { return install_update(file, config, backup) ? 0 : 1; });
    };

    // An installer that exits 3 returns to its caller, and the put-back below leaves that run's
    // backup alone: config.toml keeps "default".
    ASSERT_FALSE(install_update(installer("agent.run", "echo default > \"" + (config / "config.toml").string() +
                                                           "\"\nexit 3"),
                                config, backup));
    ASSERT_TRUE(put_back_interrupted(config, backup));
    EXPECT_EQ(read(config / "config.toml"), "default\n") << "a failed run's backup was put back";

    write(config / "config.toml", admin);
    interrupted();
    // The copy is changed after it was marked: the put-back keeps the installer's text, warns once
    // and removes the mark.
    write(backup / "etc/config.toml", "changed in the backup");
    log::CapturingSink sink;
    ASSERT_TRUE(put_back_interrupted(config, backup));
    EXPECT_EQ(read(config / "config.toml"), "default\n");
    ASSERT_EQ(warnings_of(sink).size(), 1u);
    EXPECT_FALSE(fs::exists(backup / "installing"));

    write(config / "config.toml", admin);
    interrupted();
    {
        // With pwrite failing during the put-back, config.toml and the kept text are both left
        // unwritten, and the mark stays, so the call without the fault restores the
        // administrator's text and keeps "default" beside it.
        test::ScopedWriteFault fault(test::ScopedWriteFault::Call::pwrite, ENOSPC);
        auto put_back = put_back_interrupted(config, backup);
        ASSERT_FALSE(put_back);
        EXPECT_TRUE(put_back.error().starts_with("the config.toml backed up by an interrupted installation cannot be put back: "))
            << put_back.error();
    }
    EXPECT_EQ(read(config / "config.toml"), "default\n");
    EXPECT_TRUE(replaced_texts(config).empty()) << "a text kept in part";
    ASSERT_TRUE(put_back_interrupted(config, backup));
    EXPECT_EQ(read(config / "config.toml"), admin) << "kept for the next try";
    ASSERT_EQ(replaced_texts(config).size(), 1u);
    EXPECT_EQ(read(replaced_texts(config)[0]), "default\n");
}

// A backup that an installation's console left is put back at the next start, once no installer
// runs (the lock free): never while one does, and a single look when there is nothing to put back.
TEST_F(InstallTest, AtStartTheBackupIsPutBackOnceNoInstallerRuns) {
    const std::string admin = read(config / "config.toml");
    put_back_when_no_installer_runs(config);  // nothing marked: nothing made either
    // With nothing marked, the start-up call does not even create the lock file.
    EXPECT_FALSE(fs::exists(InstallLock::path_for(config)));
    const fs::path file =
        installer("agent.run", "echo default > \"" + (config / "config.toml").string() + "\"\nkill -9 $PPID\nexit 0");
    ASSERT_EQ(test::run_in_child([&] { return install_update(file, config, backup) ? 0 : 1; }), -1);
    {
        // The test holds the lock in place of a running installer, so the start-up call must leave
        // config.toml alone.
        auto installer_lock = InstallLock::take(InstallLock::path_for(config));
        ASSERT_TRUE(installer_lock) << installer_lock.error();
        put_back_when_no_installer_runs(config);
        EXPECT_EQ(read(config / "config.toml"), "default\n") << "put back while an installer runs";
    }
    // Once the lock is released, the start-up call puts back the text and removes the mark.
    put_back_when_no_installer_runs(config);
    EXPECT_EQ(read(config / "config.toml"), admin);
    EXPECT_FALSE(fs::exists(backup / "installing"));
}

// A config.toml saved while an installation's backup is marked becomes the backup: neither the
// installation's own restore nor the put-back after a console that ended brings the older text back.
TEST_F(InstallTest, ASaveWhileTheBackupIsMarkedIsWhatComesBack) {
    // Routes a write of config.toml through write_config_beside_installation, with write_file as
    // the actual writer.
    const auto save = [&](const std::string& text) {
        const fs::path target = config / "config.toml";
        return write_config_beside_installation(config, target, text, [&] { return write_file(target, text); });
    };
    // Saved while this console's installer runs: its restore puts the saved text back.
    const std::string during = "[agent]\nname = \"saved during the installation\"\n";
    fs::remove(dir / "saved");
    const fs::path waits = installer("agent.run", "echo default > \"" + (config / "config.toml").string() +
                                                      "\"\nwhile [ ! -e \"" + (dir / "saved").string() +
                                                      "\" ]; do sleep 0.01; done");
    // The saver waits until the backup is marked and the installer has written "default", then
    // saves and creates "saved", which is what lets the waiting installer end; the installation's
    // own restore then brings back the saved text.
    std::thread saver([&] {
        while (!fs::exists(backup / "installing") || read(config / "config.toml") != "default\n")
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_TRUE(save(during));
        write(dir / "saved", "");
    });
    ASSERT_TRUE(install_update(waits, config, backup));
    // Joined only after install_update returns, since the installer waits for the saver's "saved"
    // file.
    saver.join();
    EXPECT_EQ(read(config / "config.toml"), during);

    // Saved after a console ended during its installation: the put-back brings back the saved text.
    const std::string after = "[agent]\nname = \"saved after the installation was cut off\"\n";
    const fs::path killed =
        installer("agent.run", "echo default > \"" + (config / "config.toml").string() + "\"\nkill -9 $PPID\nexit 0");
    ASSERT_EQ(test::run_in_child([&] { return install_update(killed, config, backup) ? 0 : 1; }), -1);
    {
        auto installer_lock = InstallLock::take(InstallLock::path_for(config));  // the orphan runs on
        ASSERT_TRUE(installer_lock) << installer_lock.error();
        // Another file of that name elsewhere is not the agent's: the backup does not follow it.
        const fs::path other = dir / "elsewhere/config.toml";
        write(other, "x");
        ASSERT_TRUE(write_config_beside_installation(config, other, "elsewhere", [&] { return write_file(other, "elsewhere"); }));
        // The backup still holds the text saved during the first installation, which the killed
        // one backed up.
        EXPECT_EQ(read(backup / "etc/config.toml"), during);
        ASSERT_TRUE(save(after));
    }
    put_back_when_no_installer_runs(config);
    EXPECT_EQ(read(config / "config.toml"), after);
    // The saved text is already both in config.toml and in the backup, and no replaced-text file
    // appears.
    EXPECT_TRUE(replaced_texts(config).empty()) << "nothing was replaced";
}

// Another console's hold of the backup root is waited for only a moment: held longer (an
// installation copying the agent's files, a console stopped midway), a save is refused saying so,
// with nothing written, and the put-back leaves the copy and its mark for a later try.
TEST_F(InstallTest, AHeldBackupRootIsWaitedForOnlyAMoment) {
    const std::string admin = read(config / "config.toml");
    const fs::path killed =
        installer("agent.run", "echo default > \"" + (config / "config.toml").string() + "\"\nkill -9 $PPID\nexit 0");
    ASSERT_EQ(test::run_in_child([&] { return install_update(killed, config, backup) ? 0 : 1; }), -1);
    const fs::path target = config / "config.toml";
    const auto save = [&](const std::string& text) {
        return write_config_beside_installation(config, target, text, [&] { return write_file(target, text); });
    };
    // The locked text is shared by the put-back's error and the save's refusal.
    const std::string locked = "the backup folder " + backup.string() + " is locked by another process";
    {
        // A second open of the backup folder takes an exclusive flock on it, standing in for
        // another console; Fd closes it at the end of the block, which releases the lock.
        Fd other(::open(backup.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_EQ(::flock(other.get(), LOCK_EX), 0);
        // The put-back gives up with the locked error rather than waiting.
        const auto put_back = put_back_interrupted(config, backup);
        ASSERT_FALSE(put_back);
        EXPECT_EQ(put_back.error(), locked);
        put_back_when_no_installer_runs(config);
        // The save is refused with nothing written: config.toml stays "default" and the mark
        // stays.
        const auto saved = save("[agent]\n");
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error(), "config.toml was not saved, as an installation is backing it up: " + locked);
        EXPECT_EQ(read(target), "default\n");
        EXPECT_TRUE(fs::exists(backup / "installing"));
    }
    // With the hold released, the start-up put-back restores the administrator's text.
    put_back_when_no_installer_runs(config);
    EXPECT_EQ(read(target), admin);
}

}  // namespace
}  // namespace zelmor::updater

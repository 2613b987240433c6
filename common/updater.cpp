// Update check, verified download, backup of the agent configuration and the installer run.
#include "common/updater.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include "common/base/files.h"
#include "common/base/folder_lock.h"
#include "common/base/links.h"
#include "common/base/json.h"
#include "common/base/json_reader.h"
#include "common/base/json_records.h"
#include "common/base/log.h"
#include "common/base/os_error.h"
#include "common/base/process.h"
#include "common/base/rfc3339.h"
#include "common/base/sha256.h"
#include "common/base/text.h"

namespace zelmor::updater {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "common::updater";

Decoded<UpdateInfo> read_update_info(const JsonValue& value, Source source) {
    RecordReader r(value, source, "struct UpdateInfo",
                   {"update_available", "current_version", "latest_version", "platform", "download_url", "sha256",
                    "size_bytes"});
    UpdateInfo info;
    info.update_available = r.required("update_available", decode_bool);
    info.current_version = r.optional("current_version", decode_text);
    info.latest_version = r.optional("latest_version", decode_text);
    info.platform = r.optional("platform", decode_text);
    info.download_url = r.optional("download_url", decode_text);
    info.sha256 = r.optional("sha256", decode_text);
    info.size_bytes = r.optional("size_bytes", decode_u64);
    if (auto done = r.finish(); !done) return std::unexpected(std::move(done.error()));
    return info;
}

std::string exit_code_text(const ProcessResult& result) {
    if (result.exit_code) return std::to_string(*result.exit_code);
    return "none (ended by signal " + std::to_string(result.signal.value_or(0)) + ")";
}

Status copy_one_file(const fs::path& source, const fs::path& destination) {
    std::error_code error;
    fs::copy_file(source, destination, fs::copy_options::overwrite_existing, error);
    if (error) return fail("Failed to copy " + path_text(source) + ": " + os_error_text(error));
    return {};
}

}  // namespace

Result<UpdateInfo> update_info_from_json(std::string_view body) {
    // Strings must be UTF-8 as sent; nothing is replaced.
    if (!is_valid_utf8(body)) return fail("invalid UTF-8 in the update answer");
    auto info = read_text_as(body, read_update_info);
    if (!info) return fail(info.error().text());
    return std::move(*info);
}

UpdateStatus update_status_from(const UpdateInfo& info) {
    UpdateStatus status;
    status.update_available = info.update_available;
    status.current_version = info.current_version.value_or(std::string(kConsoleVersion));
    status.latest_version = info.latest_version.value_or(std::string(kConsoleVersion));
    if (info.size_bytes) status.size_mb = static_cast<double>(*info.size_bytes) / 1048576.0;
    return status;
}

std::string update_status_to_json(const UpdateStatus& status) {
    OJson out = OJson::object();
    out["update_available"] = status.update_available;
    out["current_version"] = status.current_version;
    out["latest_version"] = status.latest_version;
    out["size_mb"] = status.size_mb ? OJson(*status.size_mb) : OJson(nullptr);
    return compact(out);
}

std::string update_check_url(std::string_view server_url, std::string_view platform, std::string_view version) {
    return std::string(https::base_address(server_url)) + "/update/check?platform=" + std::string(platform) +
           "&version=" + std::string(version);
}

// The update record is a handful of short members.
constexpr std::size_t kUpdateInfoLimit = std::size_t{1} << 20;

void check_update(std::string_view server_url, std::string_view api_key, std::string_view platform,
                  std::string_view version, bool verify_tls, CheckDone done, std::chrono::milliseconds timeout,
                  https::Client::Clock::time_point since) {
    auto client = https::Client::build(verify_tls, timeout, since);
    if (!client) return done(fail(client.error().message));
    const std::string url = update_check_url(server_url, platform, version);
    log::info(kTarget, "Checking for updates", {{"url", url}});
    client->send(url, {{std::string(https::kApiKeyHeader), std::string(api_key)}}, kUpdateInfoLimit,
                 [done = std::move(done)](https::Outcome answer) {
                     if (!answer) {
                         if (answer.error().stage == https::Failure::Stage::body)
                             return done(fail("Failed to parse update response"));
                         if (answer.error().stage == https::Failure::Stage::build)
                             return done(fail(answer.error().message));
                         return done(fail("Failed to check for updates"));
                     }
                     if (!answer->success()) return done(fail("Update check returned " + https::status_text(answer->status)));
                     auto info = update_info_from_json(answer->body);
                     if (!info) return done(fail("Failed to parse update response"));
                     done(std::move(*info));
                 });
}

std::string update_file_name(std::string_view download_url) {
    const std::size_t slash = download_url.rfind('/');
    std::string_view name = slash == std::string_view::npos ? download_url : download_url.substr(slash + 1);
    return name.empty() ? std::string("zelmor-update") : std::string(name);
}

namespace {

// One download in progress: its private folder, the file growing in it and the digest of what was
// written. Unless the file is kept, the folder goes with it, so no partial or refused file stays.
struct Download {
    fs::path folder;
    fs::path destination;
    std::optional<NewFile> file;
    Sha256Stream digest;
    bool write_failed = false;
    bool kept = false;

    ~Download() {
        if (!kept) discard();
    }

    // Called before a failure is answered: the process may end as soon as it has answered, before
    // the last reference to the download goes.
    void discard() {
        file.reset();
        if (folder.empty()) return;
        remove_temp_folder(folder);
        folder.clear();
    }

    std::string write_error() const { return "Failed to write update to " + path_text(destination); }
};

Result<fs::path> finish_download(Download& download, const std::string& expected_digest, https::Outcome answer) {
    if (download.write_failed) return fail(download.write_error());
    if (!answer) {
        if (answer.error().stage == https::Failure::Stage::body) return fail("Failed to read update body");
        // A client the network could not set up answers in the client's own words.
        if (answer.error().stage == https::Failure::Stage::build) return fail(answer.error().message);
        return fail("Failed to download update");
    }
    if (!answer->success()) return fail("Download returned " + https::status_text(answer->status));

    const std::string digest = hex_text(download.digest.finish());
    // Hexadecimal digits have only ASCII case forms, so ASCII lower-casing decides equality.
    if (ascii_lower(expected_digest) != digest)
        return fail("SHA256 mismatch: expected " + expected_digest + ", got " + digest);
    log::info(kTarget, "SHA256 verified: " + digest);

    const std::uint64_t size = download.file->size();
    if (auto kept = download.file->keep(); !kept) return fail(download.write_error());
    download.kept = true;
    log::info(kTarget, "Update downloaded successfully",
              {{"size", std::to_string(size)}, {"path", path_text(download.destination)}});
    return download.destination;
}

}  // namespace

void download_update(const fs::path& folder, const UpdateInfo& info, bool verify_tls, DownloadDone done,
                     std::chrono::milliseconds timeout, std::uint64_t max_bytes) {
    if (!info.download_url) return done(fail("No download URL in update info"));
    if (!info.sha256) return done(fail("No SHA256 digest in update info: refusing an unverified update"));
    const std::string& url = *info.download_url;
    const std::string file_name = update_file_name(url);

    // The digest library is loaded first: when it cannot be, nothing is made.
    auto download = std::make_shared<Download>();
    // A new private folder per download, so the file that is later executed cannot be swapped.
    auto private_dir = create_temp_folder(folder, "zelmor_update");
    if (!private_dir) return done(fail("Failed to write update to " + path_text(folder / file_name)));
    download->folder = *private_dir;
    download->destination = *private_dir / file_name;
    const auto give_up = [&](std::string message) {
        download->discard();
        done(fail(std::move(message)));
    };

    log::info(kTarget, "Downloading update v" + info.latest_version.value_or("?"),
              {{"url", url}, {"dest", path_text(download->destination)}});

    auto client = https::Client::build(verify_tls, timeout);
    if (!client) return give_up(client.error().message);
    auto file = NewFile::create(download->destination);
    if (!file) return give_up(download->write_error());
    download->file.emplace(std::move(*file));

    // The body goes to the file as it arrives, and into the digest on the way: memory stays flat
    // whatever the size, and the bound counts the bytes written.
    auto sink = [download](std::string_view piece) -> Status {
        download->digest.update(piece);
        auto written = download->file->append(piece);
        if (!written) download->write_failed = true;
        return written;
    };
    client->stream(url, {}, max_bytes, sink,
                   [download, expected = *info.sha256, done = std::move(done)](https::Outcome answer) mutable {
                       Result<fs::path> result = finish_download(*download, expected, std::move(answer));
                       if (!result) download->discard();
                       download.reset();
                       done(std::move(result));
                   });
}

Status copy_dir_recursive(const fs::path& source, const fs::path& destination) {
    std::error_code error;
    fs::create_directories(destination, error);
    if (error) return fail("Failed to create " + path_text(destination) + ": " + os_error_text(error));
    fs::directory_iterator it(source, error);
    if (error) return fail("Failed to list " + path_text(source) + ": " + os_error_text(error));
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error) return fail("Failed to list " + path_text(source) + ": " + os_error_text(error));
        const fs::path target = destination / it->path().filename();
        std::error_code kind;
        Status copied = fs::is_directory(it->path(), kind) ? copy_dir_recursive(it->path(), target)
                                                           : copy_one_file(it->path(), target);
        if (!copied) return copied;
    }
    if (error) return fail("Failed to list " + path_text(source) + ": " + os_error_text(error));
    return {};
}

namespace {

// Written into the backup root once the backup is on disk, removed when the installation has
// ended here: found by a later console, it means this one ended while its installer ran. It holds
// the digest of the copy of config.toml that is to be put back.
constexpr const char* kInstallingMark = "installing";
constexpr std::string_view kBackupRootName = ".zelmor_update_backup";
// How long an installation waits for another holder of the backup root (a save or a put-back of
// another console, for a moment).
constexpr std::chrono::milliseconds kInstallationWait{10000};

std::string not_private(const fs::path& root) {
    return "the backup folder " + path_text(root) + " is not a private folder of this user: refused";
}

// The backup root held open, and locked for what one console does with the copies and the mark
// (back up, restore, put back, follow a save), so that two consoles never interleave them. The
// files in it are reached through the descriptor: a folder put in the root's place meanwhile (the
// agent's folder may be writable by its group) is never read or written.
class HeldRoot {
public:
    struct Refusal {
        std::string text;
        bool locked = false;  // another console held it for longer than the patience given
    };

    // Waits up to `patience` for another holder. Refused unless the root is a folder of this user
    // that nobody else may enter.
    static std::expected<HeldRoot, Refusal> open(const fs::path& root, std::chrono::milliseconds patience) {
        Fd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat info {};
        if (!fd.valid() && errno == ENOENT)
            return std::unexpected(Refusal{path_text(root) + ": " + os_error_text(errno)});
        if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() ||
            (info.st_mode & 077) != 0)
            return std::unexpected(Refusal{not_private(root)});
        const auto deadline = std::chrono::steady_clock::now() + patience;
        for (std::chrono::milliseconds pause{1};; pause = std::min(pause * 2, std::chrono::milliseconds(50))) {
            // Where the file system keeps no locks, the console goes on unguarded, as before there was one.
            if (try_exclusive_lock(fd.get()) != EWOULDBLOCK) break;
            const auto left = deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero())
                return std::unexpected(
                    Refusal{"the backup folder " + path_text(root) + " is locked by another process", true});
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, left));
        }
        return HeldRoot(std::move(fd), root);
    }

    // The folder, for the files in it.
    fs::path in() const { return descriptor_path(fd_.get()); }
    // Its name, for messages.
    const fs::path& shown() const { return root_; }

    bool marked() const {
        struct stat info {};
        return ::fstatat(fd_.get(), kInstallingMark, &info, AT_SYMLINK_NOFOLLOW) == 0;
    }
    // The digest the mark holds, when it is one.
    std::optional<std::string> mark_digest() const {
        struct stat info {};
        if (::fstatat(fd_.get(), kInstallingMark, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode) ||
            info.st_size > 64)
            return std::nullopt;
        auto read = read_file(in() / kInstallingMark);
        if (!read) return std::nullopt;
        return std::move(*read);
    }
    Status mark(std::string_view text) const { return write_file(in() / kInstallingMark, sha256_hex(text)); }
    void clear_mark() const {
        if (::unlinkat(fd_.get(), kInstallingMark, 0) == 0) (void)::fsync(fd_.get());
    }
    // Everything copied into the root reaches the disk before the installer may change the originals.
    void sync() const { (void)::syncfs(fd_.get()); }

    fs::path copy_path() const { return in() / "etc" / "config.toml"; }
    fs::path shown_copy() const { return root_ / "etc" / "config.toml"; }

private:
    HeldRoot(Fd fd, fs::path root) : fd_(std::move(fd)), root_(std::move(root)) {}
    Fd fd_;
    fs::path root_;
};

// What a backup holds for the restore: the bytes of config.toml, only when they were written to the
// backup and read back equal to the original.
struct Backup {
    Status status;
    std::optional<std::string> config;
};

// config.toml goes through the one whole-file write and is read back: a full disk leaves either no
// copy or the old one, never a short copy that the restore would put over the agent's file.
Status back_up_config(const fs::path& source, const fs::path& target, std::optional<std::string>& checked) {
    auto original = read_file(source);
    if (!original) return fail("Failed to read " + path_text(source) + ": " + original.error());
    if (auto written = write_file(target, *original); !written)
        return fail("Failed to copy " + path_text(source) + ": " + written.error());
    auto copy = read_file(target);
    if (!copy || *copy != *original) return fail("The copy of " + path_text(source) + " does not hold its bytes");
    checked = std::move(*original);
    return {};
}

Backup back_up(const fs::path& config_dir, const HeldRoot& root) {
    Backup backup;
    const fs::path backup_dir = root.in() / "etc";
    std::error_code error;
    fs::create_directories(backup_dir, error);
    if (error)
        return {fail("Failed to create " + path_text(root.shown() / "etc") + ": " + os_error_text(error)), std::nullopt};

    for (std::string_view name : {"config.toml", "data"}) {
        const fs::path source = config_dir / name;
        const fs::path target = backup_dir / name;
        std::error_code probe;
        Status copied;
        if (fs::is_directory(source, probe)) {
            copied = copy_dir_recursive(source, target);
        } else if (fs::exists(source, probe)) {
            copied = name == "config.toml" ? back_up_config(source, target, backup.config) : copy_one_file(source, target);
        }
        if (!copied) {
            backup.status = copied;
            return backup;
        }
    }
    log::info(kTarget, "Data backed up to " + path_text(root.shown() / "etc"));
    return backup;
}

// A command that saved config.toml after the backup was read left its text there: the copy and
// the mark follow it, so that the restore never brings the older text back (a few tries, as a
// command saving without pause would otherwise hold the installation).
void catch_up_with_saves(const fs::path& config_dir, const HeldRoot& root, std::optional<std::string>& checked) {
    for (int tries = 0; tries < 3; ++tries) {
        auto now = read_file(config_dir / "config.toml");
        if (!now || *now == *checked) return;
        std::optional<std::string> newer;
        if (!back_up_config(config_dir / "config.toml", root.copy_path(), newer) || !root.mark(*newer)) {
            log::warn(kTarget, "Config backup failed: the text saved during the backup could not be copied");
            root.clear_mark();
            checked.reset();
            return;
        }
        checked = std::move(newer);
    }
}

// The copy that the mark names, or nothing when the copy no longer holds the marked bytes.
std::optional<std::string> marked_copy(const HeldRoot& root) {
    const auto digest = root.mark_digest();
    auto text = read_file(root.copy_path());
    if (!digest || !text || sha256_hex(*text) != *digest) return std::nullopt;
    return std::move(*text);
}

// Puts back the copy the mark names, at the end of this console's own installation.
void restore_config(const fs::path& config_dir, const HeldRoot& root) {
    auto text = marked_copy(root);
    if (!text) {
        log::warn(kTarget, "Config restore refused: " + path_text(root.shown_copy()) + " no longer holds the backed-up bytes");
        return;
    }
    // Put back through the one whole-file write: the agent never reads a config.toml cut short.
    if (auto written = write_file(config_dir / "config.toml", *text); !written) {
        log::warn(kTarget, "Config restore failed: " + written.error());
        return;
    }
    log::info(kTarget, "Config restored from backup");
}

// Keeps a text of config.toml that a put-back is about to replace, in a new file beside it that only
// this user may read (it may hold the API key), on disk before the put-back; answers its path.
Result<fs::path> keep_replaced(const fs::path& config_dir, std::string_view text) {
    const std::string stem = "config.toml.replaced-" + format_file_stamp(system_now());
    for (int n = 1; n <= 100; ++n) {
        const fs::path path = config_dir / (n == 1 ? stem : stem + "." + std::to_string(n));
        struct stat taken {};
        if (::lstat(path.c_str(), &taken) == 0) continue;
        auto file = NewFile::create(path);
        if (!file) return fail(file.error());
        if (auto appended = file->append(text); !appended) return fail(appended.error());
        if (auto kept = file->keep(); !kept) return fail(kept.error());
        Fd folder(::open(config_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (folder.valid()) (void)::syncfs(folder.get());
        return path;
    }
    return fail(os_error_text(EEXIST));
}

}  // namespace

fs::path backup_root_for(const fs::path& config_dir) { return config_dir / kBackupRootName; }

Status prepare_backup_root(const fs::path& backup_root) {
    if (::mkdir(backup_root.c_str(), 0700) != 0 && errno != EEXIST)
        return fail("Failed to create " + path_text(backup_root) + ": " + os_error_text(errno));
    return check_backup_root(backup_root);
}

Status check_backup_root(const fs::path& backup_root) {
    struct stat there {};
    if (::lstat(backup_root.c_str(), &there) != 0 && errno == ENOENT) return {};
    Fd fd(::open(backup_root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0)
        return fail(not_private(backup_root));
    return {};
}

fs::path InstallLock::path_for(const fs::path& config_dir) { return config_dir / ".zelmor_update.lock"; }

Result<InstallLock> InstallLock::take(const fs::path& path) {
    constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    const std::string named = "the installation lock " + path_text(path);
    // The installer puts the agent's configuration in this folder; before the first one it may not be there.
    if (::mkdir(path.parent_path().c_str(), 0755) != 0 && errno != EEXIST) {
        return fail(named + " cannot be opened: " + os_error_text(errno));
    }
    // Made here, it is this console's file; a file that is there already is only opened: its mode
    // is its owner's to set.
    Fd fd(::open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0600));
    if (!fd.valid() && errno == EEXIST) fd.reset(::open(path.c_str(), kFlags));
    if (!fd.valid()) {
        if (errno == ELOOP) return fail(named + " is a symbolic link: refused");
        if (errno == EISDIR) return fail(named + " is not a regular file: refused");
        return fail(named + " cannot be opened: " + os_error_text(errno));
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return fail(named + " is not a regular file: refused");
    if (info.st_nlink != 1) return fail(named + " is another name of a file that has more (a hard link): refused");
    if (const int refused = try_exclusive_lock(fd.get()); refused != 0) {
        if (refused == EWOULDBLOCK) return fail("another installation is running on this machine");
        return fail(named + " cannot be taken: " + os_error_text(refused));
    }
    return InstallLock(std::move(fd));
}

Status put_back_interrupted(const fs::path& config_dir, const fs::path& backup_root, std::chrono::milliseconds patience) {
    struct stat info {};
    if (::lstat((backup_root / kInstallingMark).c_str(), &info) != 0) return {};
    // Only a root of this user's own is trusted to say what the administrator's text was.
    auto root = HeldRoot::open(backup_root, patience);
    // Held by another console: the copy is not put back now, nor may anything back up over it.
    if (!root && root.error().locked) return fail(root.error().text);
    if (!root || !root->marked()) return {};
    auto text = marked_copy(*root);
    if (!text) {
        // The mark is written after a checked copy: a copy that no longer matches is not the administrator's.
        log::warn(kTarget, "Interrupted installation found, but " + path_text(root->shown_copy()) +
                               " no longer holds the backed-up bytes: nothing put back");
        root->clear_mark();
        return {};
    }
    const fs::path config = config_dir / "config.toml";
    const std::string cannot = "the config.toml backed up by an interrupted installation cannot be put back: ";
    std::optional<fs::path> kept;
    if (::lstat(config.c_str(), &info) == 0) {
        auto current = read_file(config);
        if (!current) return fail(cannot + "the text it would replace cannot be read: " + current.error());
        if (*current != *text) {
            auto keep = keep_replaced(config_dir, *current);
            if (!keep) return fail(cannot + "the text it would replace cannot be kept: " + keep.error());
            kept = std::move(*keep);
        }
    }
    if (auto written = write_file(config, *text); !written) return fail(cannot + written.error());
    log::info(kTarget, "Config restored from the backup of an interrupted installation");
    if (kept) log::warn(kTarget, "The config.toml text that the put-back replaced is kept in " + path_text(*kept));
    root->clear_mark();
    return {};
}

void put_back_when_no_installer_runs(const fs::path& config_dir) {
    const fs::path root = backup_root_for(config_dir);
    struct stat info {};
    if (::lstat((root / kInstallingMark).c_str(), &info) != 0) return;
    // Held: an installer runs, and its console (or a later start) puts back once it has ended.
    auto lock = InstallLock::take(InstallLock::path_for(config_dir));
    if (!lock) return;
    if (auto put_back = put_back_interrupted(config_dir, root, kMomentaryHold); !put_back)
        log::error(kTarget, put_back.error());
}

namespace {

// True when `target` is the config.toml of `config_dir`: the same file, or, while either is
// missing, a file of the same folder.
bool is_agent_config(const fs::path& config_dir, const fs::path& target) {
    struct stat a {}, b {};
    if (::stat(target.c_str(), &a) == 0 && ::stat((config_dir / "config.toml").c_str(), &b) == 0)
        return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
    if (target.filename() != "config.toml") return false;
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    return ::stat(folder.c_str(), &a) == 0 && ::stat(config_dir.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

// The marked backup takes the saved text, provided the mark is still there.
void follow_save(const HeldRoot& root, std::string_view text) {
    if (!root.marked()) return;
    if (auto copied = write_file(root.copy_path(), text); !copied || !root.mark(text)) {
        // Neither the old text nor a half-followed one may come back over the save.
        log::warn(kTarget, "The backup of the installation could not take the saved config.toml: it will not be put back");
        root.clear_mark();
        return;
    }
    log::info(kTarget, "The backup of the installation holds the saved config.toml");
}

}  // namespace

Status write_config_beside_installation(const fs::path& config_dir, const fs::path& target, std::string_view text,
                                        const std::function<Status()>& write) {
    if (!is_agent_config(config_dir, target)) return write();
    const fs::path root_path = backup_root_for(config_dir);
    const fs::path mark = root_path / kInstallingMark;
    struct stat info {};
    if (::lstat(mark.c_str(), &info) != 0) {
        Status written = write();
        // An installation that marked its backup meanwhile may have read the older text; one that
        // still holds its backup follows the save itself before it lets the root go.
        if (written && ::lstat(mark.c_str(), &info) == 0)
            if (auto root = HeldRoot::open(root_path, kMomentaryHold)) follow_save(*root, text);
        return written;
    }
    // Under the root's lock, so that no restore or put-back lands between the write and the backup's change.
    auto root = HeldRoot::open(root_path, kMomentaryHold);
    if (!root && root.error().locked)
        return fail("config.toml was not saved, as an installation is backing it up: " + root.error().text);
    Status written = write();
    if (written && root) follow_save(*root, text);
    return written;
}

void remove_download(const fs::path& file) { remove_temp_folder(file.parent_path()); }

Status backup_data(const fs::path& config_dir, const fs::path& backup_root) {
    if (auto usable = prepare_backup_root(backup_root); !usable) return usable;
    auto root = HeldRoot::open(backup_root, kInstallationWait);
    if (!root) return fail(root.error().text);
    return back_up(config_dir, *root).status;
}

Status install_update(const fs::path& file, const fs::path& config_dir, const fs::path& backup_root,
                      const InstallLock* lock) {
    const std::string name = file.filename().native();
    const std::size_t dot = name.rfind('.');
    const bool package = dot != std::string::npos && dot != 0 && name.substr(dot + 1) == "deb";

    // A root that another user made (or a link) is never used, and nothing is installed without one.
    if (auto usable = prepare_backup_root(backup_root); !usable) return usable;
    std::error_code probe;
    const bool had_config = fs::exists(fs::symlink_status(config_dir / "config.toml", probe));
    std::optional<std::string> checked_config;
    {
        auto root = HeldRoot::open(backup_root, kInstallationWait);
        if (!root) return fail(root.error().text);
        Backup backup = back_up(config_dir, *root);
        if (!backup.status) log::warn(kTarget, "Config backup failed: " + backup.status.error());
        checked_config = std::move(backup.config);
        root->sync();
        // From here until the installation has ended here, a console that ended midway is told apart.
        if (checked_config) {
            if (auto marked = root->mark(*checked_config); !marked) {
                log::warn(kTarget, "Backup not marked as in use: " + marked.error());
            } else {
                catch_up_with_saves(config_dir, *root, checked_config);
            }
        }
    }

    // The installer keeps the installation lock and the lock of the folder it runs from: that folder
    // is not a dead console's leftover while the installer reads from it.
    std::vector<int> keep_fds;
    if (lock) keep_fds.push_back(lock->fd());
    if (const int folder_lock = held_temp_folder(file.parent_path()); folder_lock >= 0) keep_fds.push_back(folder_lock);
    const std::string file_text = path_text(file);
    const auto ended = [&](std::string failure) -> Status {
        // A failed run keeps its backup unmarked: the next backup goes over it.
        if (auto root = HeldRoot::open(backup_root, kInstallationWait)) root->clear_mark();
        return fail(std::move(failure));
    };
    if (package) {
        log::info(kTarget, "Installing .deb update: " + file_text);
        auto run = run_process(
            {"dpkg", {"-i", "--force-overwrite", file_text}, Output::inherit, Output::inherit, true, keep_fds});
        if (!run) return ended("Failed to launch dpkg");
        if (!run->success()) return ended("dpkg failed with exit code " + exit_code_text(*run));
    } else {
        log::info(kTarget, "Launching update installer: " + file_text);
        (void)run_process({"chmod", {"+x", file_text}, Output::inherit, Output::inherit, true});
        // Started by its path, never looked up on the search path.
        std::error_code ignored;
        const fs::path program = fs::absolute(file, ignored);
        auto run = run_process({program.native(), {}, Output::inherit, Output::inherit, true, keep_fds});
        if (!run) return ended("Failed to launch installer");
        if (!run->success()) return ended("Installer failed with exit code " + exit_code_text(*run));
    }

    auto root = HeldRoot::open(backup_root, kInstallationWait);
    if (!root) {
        log::warn(kTarget, "Config restore refused: " + root.error().text);
        return {};
    }
    if (root->marked()) {
        restore_config(config_dir, *root);
    } else if (had_config) {
        // Whatever the backup folder holds (nothing, a short copy, an older run's) is not put back.
        log::warn(kTarget, "Config restore skipped: config.toml was not backed up; it stays as the installer left it");
    }
    // The mark goes first: a root half removed is never taken for an interrupted installation.
    root->clear_mark();
    std::error_code ignored;
    fs::remove_all(root->in() / "etc", ignored);
    ::rmdir(backup_root.c_str());
    return {};
}

}  // namespace zelmor::updater

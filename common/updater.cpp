// Update check, verified download, backup of the agent configuration and the installer run.
#include "common/updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/base/files.h"
#include "common/base/folder_lock.h"
#include "common/base/json.h"
#include "common/base/json_reader.h"
#include "common/base/json_records.h"
#include "common/base/log.h"
#include "common/base/os_error.h"
#include "common/base/process.h"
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

// The backup root must be a real folder of this user: a link or a stranger's folder in /tmp could
// redirect the copies or feed back a planted config.toml.
Status check_private_root(const fs::path& root) {
    struct stat info {};
    if (::lstat(root.c_str(), &info) != 0) return fail(path_text(root) + ": " + os_error_text(errno));
    if (S_ISLNK(info.st_mode) || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
        return fail("backup folder " + path_text(root) + " is not a folder owned by this user");
    return {};
}

Status prepare_backup_root(const fs::path& root) {
    std::error_code ignored;
    if (root.has_parent_path()) fs::create_directories(root.parent_path(), ignored);
    if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST)
        return fail("Failed to create " + path_text(root) + ": " + os_error_text(errno));
    return check_private_root(root);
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

// What a backup holds for the restore: the bytes of config.toml, only when they were written to the
// backup and read back equal to the original.
struct Backup {
    Status status;
    std::optional<std::string> config;
};

// config.toml goes through the one whole-file write and is read back: a full /tmp leaves either no
// copy or the old one, never a short copy that the restore would put over the agent's file.
Status back_up_config(const fs::path& source, const fs::path& target, std::optional<std::string>& checked) {
    auto original = read_file(source);
    if (!original) return fail("Failed to read " + path_text(source) + ": " + original.error());
    if (auto written = write_file(target, *original); !written)
        return fail("Failed to copy " + path_text(source) + ": " + written.error());
    auto copy = read_file(target);
    if (!copy || *copy != *original)
        return fail("The copy " + path_text(target) + " does not hold the bytes of " + path_text(source));
    checked = std::move(*original);
    return {};
}

Backup back_up(const fs::path& config_dir, const fs::path& backup_root) {
    Backup backup;
    if (auto root = prepare_backup_root(backup_root); !root) return {root, std::nullopt};
    const fs::path backup_dir = backup_root / "etc";
    std::error_code error;
    fs::create_directories(backup_dir, error);
    if (error) return {fail("Failed to create " + path_text(backup_dir) + ": " + os_error_text(error)), std::nullopt};

    for (std::string_view name : {"config.toml", "data"}) {
        const fs::path source = config_dir / name;
        const fs::path target = backup_dir / name;
        std::error_code probe;
        Status copied;
        if (fs::is_directory(source, probe)) {
            copied = copy_dir_recursive(source, target);
        } else if (fs::exists(source, probe)) {
            fs::create_directories(target.parent_path(), error);
            if (error) {
                copied = fail("Failed to create " + path_text(target.parent_path()) + ": " + os_error_text(error));
            } else {
                copied = name == "config.toml" ? back_up_config(source, target, backup.config)
                                               : copy_one_file(source, target);
            }
        }
        if (!copied) {
            backup.status = copied;
            return backup;
        }
    }
    log::info(kTarget, "Data backed up to " + path_text(backup_dir));
    return backup;
}

// Puts the checked config.toml back, provided the backup still holds those bytes.
void restore_config(const fs::path& config_dir, const fs::path& root, const std::string& checked) {
    const fs::path saved_config = root / "etc" / "config.toml";
    auto text = read_file(saved_config);
    if (!text || *text != checked) {
        log::warn(kTarget,
                  "Config restore refused: " + path_text(saved_config) + " no longer holds the backed-up bytes");
        return;
    }
    // Put back through the one whole-file write: the agent never reads a config.toml cut short.
    if (auto written = write_file(config_dir / "config.toml", *text); !written) {
        log::warn(kTarget, "Config restore failed: " + written.error());
        return;
    }
    log::info(kTarget, "Config restored from backup");
}

// Written into the backup root once the backup is on disk, removed when the installation has
// ended here: found by a later console, it means this one ended while its installer ran. It holds
// the digest of the backed-up config.toml.
constexpr std::string_view kInstallingMark = "installing";

void clear_mark(const fs::path& root) {
    if (::unlink((root / kInstallingMark).c_str()) == 0) sync_folder(root);
}

// Everything copied into the root reaches the disk before the installer may change the originals.
void sync_backup(const fs::path& root) {
    Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (dir.valid()) (void)::syncfs(dir.get());
}

}  // namespace

fs::path InstallLock::path_for(const fs::path& config_dir) { return config_dir / ".zelmor_update.lock"; }

Result<InstallLock> InstallLock::take(const fs::path& path) {
    constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    // The installer puts the agent's configuration in this folder; before the first one it may not be there.
    if (::mkdir(path.parent_path().c_str(), 0755) != 0 && errno != EEXIST) {
        return fail("the installation lock " + path_text(path) + " cannot be opened: " + os_error_text(errno));
    }
    Fd fd(::open(path.c_str(), kFlags | O_CREAT, 0600));
    // A file another user made in a sticky folder may be opened, not created over.
    if (!fd.valid() && (errno == EACCES || errno == EEXIST)) fd.reset(::open(path.c_str(), kFlags));
    if (!fd.valid()) {
        if (errno == ELOOP) return fail("the installation lock " + path_text(path) + " is a symbolic link: refused");
        if (errno == EISDIR) return fail("the installation lock " + path_text(path) + " is not a regular file: refused");
        return fail("the installation lock " + path_text(path) + " cannot be opened: " + os_error_text(errno));
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return fail("the installation lock " + path_text(path) + " is not a regular file: refused");
    // Whoever can open it can hold it: nobody but its owner may.
    if (info.st_uid == ::geteuid() && (info.st_mode & 07777) != 0600) (void)::fchmod(fd.get(), 0600);
    if (const int refused = try_exclusive_lock(fd.get()); refused != 0) {
        if (refused == EWOULDBLOCK) return fail("another installation is running on this machine");
        return fail("the installation lock " + path_text(path) + " cannot be taken: " + os_error_text(refused));
    }
    return InstallLock(std::move(fd));
}

Status put_back_interrupted(const fs::path& config_dir, const fs::path& backup_root) {
    // Only a root of this user's own is trusted to say what the administrator's text was.
    if (!check_private_root(backup_root)) return {};
    const fs::path mark = backup_root / kInstallingMark;
    struct stat info {};
    if (::lstat(mark.c_str(), &info) != 0) return {};
    std::optional<std::string> digest;
    if (S_ISREG(info.st_mode) && info.st_size <= 64)
        if (auto read = read_file(mark)) digest = std::move(*read);
    const fs::path saved = backup_root / "etc" / "config.toml";
    auto text = read_file(saved);
    if (!digest || !text || sha256_hex(*text) != *digest) {
        // The mark is written after a checked copy: a copy that no longer matches is not the administrator's.
        log::warn(kTarget, "Interrupted installation found, but " + path_text(saved) +
                               " no longer holds the backed-up bytes: nothing put back");
        clear_mark(backup_root);
        return {};
    }
    if (auto written = write_file(config_dir / "config.toml", *text); !written)
        return fail("the config.toml backed up by an interrupted installation cannot be put back: " + written.error());
    log::info(kTarget, "Config restored from the backup of an interrupted installation");
    clear_mark(backup_root);
    return {};
}

void remove_download(const fs::path& file) { remove_temp_folder(file.parent_path()); }

Status backup_data(const fs::path& config_dir, const fs::path& backup_root) {
    return back_up(config_dir, backup_root).status;
}

Status install_update(const fs::path& file, const fs::path& config_dir, const fs::path& backup_root,
                      const fs::path& fallback_parent, const InstallLock* lock) {
    const std::string name = file.filename().native();
    const std::size_t dot = name.rfind('.');
    const bool package = dot != std::string::npos && dot != 0 && name.substr(dot + 1) == "deb";

    // A fixed root that another user made (or a link) is never used; a fresh private one stands in.
    fs::path root = backup_root;
    if (auto usable = prepare_backup_root(backup_root); !usable) {
        auto fresh = create_private_dir(fallback_parent, backup_root.filename().string());
        if (fresh) {
            root = *fresh;
            log::warn(kTarget, "Backup folder refused (" + usable.error() + "), backing up to " + path_text(root));
        } else {
            root.clear();
            log::warn(kTarget, "Config backup failed: " + usable.error() + "; no private folder in " +
                                   path_text(fallback_parent) + ": " + fresh.error());
        }
    }
    std::error_code probe;
    const bool had_config = fs::exists(fs::symlink_status(config_dir / "config.toml", probe));
    std::optional<std::string> checked_config;
    if (!root.empty()) {
        Backup backup = back_up(config_dir, root);
        if (!backup.status) log::warn(kTarget, "Config backup failed: " + backup.status.error());
        checked_config = std::move(backup.config);
        sync_backup(root);
        // From here until the installation has ended here, a console that ended midway is told apart.
        if (checked_config)
            if (auto marked = write_file(root / kInstallingMark, sha256_hex(*checked_config)); !marked)
                log::warn(kTarget, "Backup not marked as in use: " + marked.error());
    }

    const std::vector<int> keep_fds = lock ? std::vector<int>{lock->fd()} : std::vector<int>{};
    const std::string file_text = path_text(file);
    const auto ended = [&](std::string failure) -> Status {
        // A failed run keeps its backup unmarked: the next backup goes over it.
        if (!root.empty()) clear_mark(root);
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

    if (root.empty()) {
        log::warn(kTarget, "Config restore skipped: no backup was made");
        return {};
    }
    if (auto usable = check_private_root(root); !usable) {
        log::warn(kTarget, "Config restore refused: " + usable.error());
        return {};
    }
    if (checked_config) {
        restore_config(config_dir, root, *checked_config);
    } else if (had_config) {
        // Whatever the backup folder holds (nothing, a short copy, an older run's) is not put back.
        log::warn(kTarget, "Config restore skipped: config.toml was not backed up; it stays as the installer left it");
    }
    // The mark goes first: a root half removed is never taken for an interrupted installation.
    clear_mark(root);
    std::error_code ignored;
    fs::remove_all(root, ignored);
    return {};
}

}  // namespace zelmor::updater

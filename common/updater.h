// Agent updates: the update check, the verified download and the installation with its backup.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/base/fd.h"
#include "common/base/https_client.h"
#include "common/base/result.h"
#include "common/base/sha256.h"

namespace zelmor::updater {

// The console's own version: sent with the check and used for versions the server leaves out.
inline constexpr std::string_view kConsoleVersion = "2.0.1";

// The update server's answer.
struct UpdateInfo {
    bool update_available = false;
    std::optional<std::string> current_version;
    std::optional<std::string> latest_version;
    std::optional<std::string> platform;
    std::optional<std::string> download_url;
    std::optional<std::string> sha256;
    std::optional<std::uint64_t> size_bytes;

    bool operator==(const UpdateInfo&) const = default;
};

// Strict reading: update_available required, optional members null or absent, repeated keys
// refused, unknown keys skipped; also the array form of seven values.
Result<UpdateInfo> update_info_from_json(std::string_view body);

// The answer of the update check command.
struct UpdateStatus {
    bool update_available = false;
    std::string current_version;
    std::string latest_version;
    std::optional<double> size_mb;

    bool operator==(const UpdateStatus&) const = default;
};

UpdateStatus update_status_from(const UpdateInfo& info);
// Compact JSON with the keys update_available, current_version, latest_version, size_mb.
std::string update_status_to_json(const UpdateStatus& status);

// "{base}/update/check?platform={}&version={}"
std::string update_check_url(std::string_view server_url, std::string_view platform, std::string_view version);

using CheckDone = std::function<void(Result<UpdateInfo>)>;
// One GET of the update check with the API key header; `done` gets the record or the check's error
// text, once, on the network thread (or before this returns when nothing can be sent). The time-out
// counts from `since`.
void check_update(std::string_view server_url, std::string_view api_key, std::string_view platform,
                  std::string_view version, bool verify_tls, CheckDone done,
                  std::chrono::milliseconds timeout = https::kCheckTimeout,
                  https::Client::Clock::time_point since = https::Client::Clock::now());

// The file name the download is stored under: the text after the last "/" of the address.
std::string update_file_name(std::string_view download_url);

// The update file is never held in memory, but a server that never stops sending must not fill
// the disk: room for the largest agent packages (a few hundred megabytes).
inline constexpr std::uint64_t kUpdateFileLimit = std::uint64_t{1} << 30;

using DownloadDone = std::function<void(Result<std::filesystem::path>)>;
// Streams the update into a new private folder inside `folder`, its SHA-256 taken on the way, and
// keeps it only when the digest equals the record's; `done` gets the path of the written file.
// A refused or partial file is removed with its folder before `done` is called. At most
// `max_bytes` are written.
void download_update(const std::filesystem::path& folder, const UpdateInfo& info, bool verify_tls,
                     DownloadDone done, std::chrono::milliseconds timeout = https::kDownloadTimeout,
                     std::uint64_t max_bytes = kUpdateFileLimit);

// 64 lowercase hexadecimal digits.
using zelmor::sha256_hex;

// Copies a folder tree, links followed; the first failure ends the copy.
Status copy_dir_recursive(const std::filesystem::path& source, const std::filesystem::path& destination);

// The root of the installation's backup: "{config_dir}/.zelmor_update_backup", beside the
// installation lock, where the next console looks. A name in a shared temporary folder could be
// taken first by any user, and a backup that went elsewhere would be read by no later console.
std::filesystem::path backup_root_for(const std::filesystem::path& config_dir);

// Makes the backup root (0700) when it is missing. Refused when it is a link, not a folder, or not
// a folder of this user that nobody else may enter: then nothing may be installed.
Status prepare_backup_root(const std::filesystem::path& backup_root);
// The same refusal, without making anything: a missing root is made by the installation.
Status check_backup_root(const std::filesystem::path& backup_root);

// Copies config.toml and data of the agent configuration folder into `backup_root`/etc, the root
// prepared as above.
Status backup_data(const std::filesystem::path& config_dir, const std::filesystem::path& backup_root);

// The lock every console of the machine, whoever runs it, takes around an installation: one
// installer at a time, as they share the agent folder and the backup root.
class InstallLock {
public:
    // The lock file in the agent configuration folder, which only those who may install write:
    // "{config_dir}/.zelmor_update.lock". A name in a shared temporary folder would let any user
    // make the file and hold installations back.
    static std::filesystem::path path_for(const std::filesystem::path& config_dir);
    // Takes the lock without waiting. The file is made (0600, never through a link; its folder too,
    // 0755, when there is none yet) or opened as it is, only for locking: its bytes are never read
    // or written, nor its mode changed. A link, anything but a regular file, or a file with another
    // name too (a hard link, which would put the lock on another file) is refused. The error says
    // that another installation holds it, or why the file cannot serve.
    static Result<InstallLock> take(const std::filesystem::path& path);

    // Handed to the installer, so that the lock stays held until it and what it started are gone,
    // even when this console ends first.
    int fd() const { return fd_.get(); }

private:
    explicit InstallLock(Fd fd) : fd_(std::move(fd)) {}
    Fd fd_;
};

// How long a save or a put-back waits for another holder of the backup root. A save or a put-back
// holds it for a moment; an installation holds it while it copies the agent's files, which a save
// does not wait out: it is refused, saying so, rather than saved where the restore could undo it.
inline constexpr std::chrono::milliseconds kMomentaryHold{200};

// Puts back the config.toml that an installation backed up when its console ended before the
// installer's end (its backup root still marked as installing), and clears the mark; called under
// the lock, so that no installer runs. The text it replaces is first kept beside it, in a new file
// "config.toml.replaced-YYYYMMDD-HHMMSS" (0600), and a WARN event names it. Nothing to do for a root
// without the mark, or one that is not a private folder of this user. The error, when the copy is
// whole but cannot be put back (or the text it would replace cannot be kept), or when another
// console holds the root for longer than `patience`: the mark stays, and an installation must not go on.
Status put_back_interrupted(const std::filesystem::path& config_dir, const std::filesystem::path& backup_root,
                            std::chrono::milliseconds patience = kMomentaryHold);

// At a console's start, and before a command rewrites the agent's config.toml: puts back what an
// installation cut off left (put_back_interrupted), once no installer runs. A single look at the
// mark when there is nothing to put back; while an installer runs, the put-back waits for a later start.
void put_back_when_no_installer_runs(const std::filesystem::path& config_dir);

// Writes `text` to `target` through `write`; when `target` is the config.toml of `config_dir` and
// an installation's backup is marked (its installer running, or cut off), the backup then holds
// `text`, so that neither the installation's restore nor a later put-back brings an older text
// back over the one saved. While an installation is making its backup (it holds the backup root
// for longer than a moment), nothing is written and the error says so.
Status write_config_beside_installation(const std::filesystem::path& config_dir, const std::filesystem::path& target,
                                        std::string_view text, const std::function<Status()>& write);

// Backs up, runs dpkg for a .deb or the file itself otherwise, then puts config.toml back and
// removes the backup. Nothing runs when the backup root cannot be had privately. The backup is on
// disk and marked as installing before the installer starts; the installer inherits `lock` when
// one is given, and the lock of the temporary folder the file was downloaded into, so that folder
// stays while the installer runs, even after this console has ended.
Status install_update(const std::filesystem::path& file, const std::filesystem::path& config_dir,
                      const std::filesystem::path& backup_root, const InstallLock* lock = nullptr);

// Removes a downloaded update file with the private folder it was downloaded into.
void remove_download(const std::filesystem::path& file);

}  // namespace zelmor::updater

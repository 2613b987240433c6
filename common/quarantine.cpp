// Quarantine store: reading and writing quarantine.json, counters, release and delete of items.
#include "common/quarantine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

#include "common/base/agent_file.h"
#include "common/base/files.h"
#include "common/base/links.h"
#include "common/base/placed_file.h"
#include "common/base/json_records.h"
#include "common/base/log.h"
#include "common/base/os_error.h"
#include "common/base/sha256.h"
#include "common/base/text.h"

namespace zelmor {

namespace {

constexpr std::string_view kTarget = "quarantine";
constexpr std::string_view kReleased = "released";

Decoded<QuarantineEntry> read_entry(const JsonValue& value, Source source) {
    RecordReader r(value, source, "struct QuarantineEntry",
                   {"id", "name", "item_type", "original_path", "quarantine_path", "quarantine_date", "source",
                    "threat_level", "detection_reason", "detection_engine", "process_id", "file_hash", "status"});
    QuarantineEntry entry;
    entry.id = r.required("id", decode_text);
    entry.name = r.required("name", decode_text);
    entry.item_type = r.required("item_type", decode_text);
    entry.original_path = r.required("original_path", decode_text);
    entry.quarantine_path = r.required("quarantine_path", decode_text);
    entry.quarantine_date = r.required("quarantine_date", decode_text);
    entry.source = r.required("source", decode_text);
    entry.threat_level = r.required("threat_level", decode_text);
    entry.detection_reason = r.required("detection_reason", decode_text);
    entry.detection_engine = r.required("detection_engine", decode_text);
    entry.process_id = r.optional("process_id", decode_u32);
    entry.file_hash = r.optional("file_hash", decode_text);
    entry.status = r.required("status", decode_text);
    if (auto done = r.finish(); !done) return std::unexpected(done.error());
    return entry;
}

Decoded<QuarantineInfo> read_info(const JsonValue& value, Source source) {
    RecordReader r(value, source, "struct QuarantineInfo",
                   {"total_items", "files_quarantined", "processes_quarantined", "items_this_week", "items"});
    QuarantineInfo info;
    info.total_items = r.required("total_items", decode_u32);
    info.files_quarantined = r.required("files_quarantined", decode_u32);
    info.processes_quarantined = r.required("processes_quarantined", decode_u32);
    info.items_this_week = r.required("items_this_week", decode_u32);
    info.items = r.required("items", decode_list(read_entry));
    if (auto done = r.finish(); !done) return std::unexpected(done.error());
    return info;
}

bool something_at(const std::filesystem::path& path) {
    std::error_code ignored;
    return std::filesystem::exists(path, ignored);
}

// The quarantined file as its path names it, links followed as every reader follows them; none
// when nothing is there.
Result<std::optional<LinkEnd>> open_quarantined(const std::filesystem::path& path) {
    auto end = open_link_end(path);
    if (end) return std::optional<LinkEnd>(std::move(*end));
    if (end.error().errnum == ENOENT) return std::optional<LinkEnd>();
    return fail(std::move(end.error().text));
}

// Where an item goes back: its folder, reached through links of root or this user only, and the
// name in it. The user the file was taken from may own that folder and put a link anywhere there.
struct OriginalPlace {
    Fd folder;
    std::string name;
};

Result<OriginalPlace> open_original(const std::filesystem::path& original, bool create) {
    const std::filesystem::path name = original.filename();
    if (name.empty() || name == "." || name == "..") return fail(path_text(original) + " names no file");
    auto folder = open_folder_walked(original.parent_path(), create);
    if (!folder) return fail(std::move(folder.error()));
    return OriginalPlace{std::move(*folder), name.native()};
}

// The regular file that stands at the place's name itself (a link there is not one), as O_PATH.
Fd regular_file_at(const OriginalPlace& place) {
    Fd fd(::openat(place.folder.get(), place.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Fd();
    return fd;
}

struct FileId {
    dev_t device;
    ino_t inode;
    bool operator==(const FileId&) const = default;
};

std::optional<FileId> file_id(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return FileId{st.st_dev, st.st_ino};
}

std::optional<FileId> file_id_at(const OriginalPlace& place) {
    struct stat st {};
    if (::fstatat(place.folder.get(), place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return FileId{st.st_dev, st.st_ino};
}

// True when the quarantined file's own name is the original one: taking one away takes the other.
bool same_name(const LinkEnd& quarantined, const OriginalPlace& place) {
    const auto folder = file_id(quarantined.folder.get());
    return folder && quarantined.path.filename() == place.name && file_id(place.folder.get()) == folder;
}

// The SHA-256 digest (lowercase hexadecimal) of the regular file of `fd`, read piece by piece;
// none when it cannot be read.
std::optional<std::string> content_digest(int fd) {
    const Fd file = reopen_for_reading(fd);
    struct stat st {};
    if (!file.valid() || ::fstat(file.get(), &st) != 0) return std::nullopt;
    try {
        Sha256Stream digest;
        std::string piece(std::size_t{1} << 16, '\0');
        for (off_t at = 0; at < st.st_size;) {
            const auto size = static_cast<std::size_t>(std::min<off_t>(st.st_size - at, static_cast<off_t>(piece.size())));
            if (!read_exact_at(file.get(), piece.data(), size, at)) return std::nullopt;
            digest.update(std::string_view(piece.data(), size));
            at += static_cast<off_t>(size);
        }
        return hex_text(digest.finish());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// True when the file at the original path is the one the agent quarantined by its recorded
// digest: moved back by a release that was cut off before its record.
bool holds_quarantined_content(const std::filesystem::path& original, const std::optional<std::string>& file_hash) {
    if (!file_hash) return false;
    const auto place = open_original(original, false);
    if (!place) return false;
    const Fd file = regular_file_at(*place);
    if (!file.valid()) return false;
    const auto digest = content_digest(file.get());
    return digest && *digest == ascii_lower(*file_hash);
}

// True when what stands at the original place is the quarantined file under another name, or a
// copy of its bytes: put there by a release (or a release cut off before its record).
bool restored_copy(const LinkEnd& quarantined, const OriginalPlace& place) {
    if (same_name(quarantined, place)) return false;
    const Fd there = regular_file_at(place);
    return there.valid() && same_contents(quarantined.fd.get(), there.get());
}

// Removes one name of a deleted item's file; a failure (a folder there, say) is the warning only.
bool remove_quarantined(const std::filesystem::path& path) {
    // unlink, not remove: a folder at the quarantine path is refused, never taken away.
    if (::unlink(path.c_str()) == 0) return true;
    log::warn(kTarget, "Failed to delete quarantined file", {{"error", os_error_text(errno)}, {"path", path_text(path)}});
    return false;
}

}  // namespace

Result<QuarantineInfo> parse_quarantine_info(std::string_view text) {
    auto info = read_text_as(text, read_info);
    if (!info) return fail(info.error().text());
    return std::move(*info);
}

OJson to_json(const QuarantineEntry& entry) {
    OJson out = OJson::object();
    out["id"] = entry.id;
    out["name"] = entry.name;
    out["item_type"] = entry.item_type;
    out["original_path"] = entry.original_path;
    out["quarantine_path"] = entry.quarantine_path;
    out["quarantine_date"] = entry.quarantine_date;
    out["source"] = entry.source;
    out["threat_level"] = entry.threat_level;
    out["detection_reason"] = entry.detection_reason;
    out["detection_engine"] = entry.detection_engine;
    out["process_id"] = entry.process_id ? OJson(*entry.process_id) : OJson(nullptr);
    out["file_hash"] = entry.file_hash ? OJson(*entry.file_hash) : OJson(nullptr);
    out["status"] = entry.status;
    return out;
}

OJson to_json(const QuarantineInfo& info) {
    OJson out = OJson::object();
    out["total_items"] = info.total_items;
    out["files_quarantined"] = info.files_quarantined;
    out["processes_quarantined"] = info.processes_quarantined;
    out["items_this_week"] = info.items_this_week;
    OJson items = OJson::array();
    for (const auto& entry : info.items) items.push_back(to_json(entry));
    out["items"] = std::move(items);
    return out;
}

void recalculate_counts(QuarantineInfo& info, SystemTime now) {
    constexpr std::int64_t kWeekSeconds = 604'800;
    Instant week_start = to_instant(now);
    week_start.seconds -= kWeekSeconds;

    info.total_items = 0;
    info.files_quarantined = 0;
    info.processes_quarantined = 0;
    info.items_this_week = 0;
    for (const auto& entry : info.items) {
        if (entry.status != kReleased) {
            ++info.total_items;
            if (entry.item_type == "file") ++info.files_quarantined;
            if (entry.item_type == "process") ++info.processes_quarantined;
        }
        const auto date = parse_rfc3339(entry.quarantine_date);
        if (date && *date >= week_start) ++info.items_this_week;
    }
}

bool move_file(const std::filesystem::path& src, const std::filesystem::path& dest) {
    if (!something_at(src)) return false;
    const auto warn = [&](const std::string& error) {
        log::warn(kTarget, "Failed to move file to quarantine",
                  {{"error", error}, {"src", path_text(src)}, {"dest", path_text(dest)}});
        return false;
    };
    auto place = open_original(dest, false);
    if (!place) return warn(place.error());
    // The name at dest is replaced as a rename replaces it, never written through.
    if (write_ops().rename(AT_FDCWD, src.c_str(), place->folder.get(), place->name.c_str(), 0) == 0) return true;
    auto held = open_quarantined(src);
    if (!held || !*held) return warn(held ? os_error_text(ENOENT) : held.error());
    if (auto placed = place_file_at((*held)->fd.get(), place->folder.get(), place->name); !placed)
        return warn(placed.error());
    (void)::unlink(src.c_str());
    return true;
}

QuarantineStore::QuarantineStore(std::filesystem::path data_dir, Clock clock)
    : data_dir_(std::move(data_dir)), clock_(std::move(clock)) {
    const auto folder = data_dir_ / "quarantine";
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) log::error(kTarget, "Failed to create quarantine directory", {{"error", os_error_text(error)}});
    std::error_code ignored;
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace,
                                 ignored);
    info_ = load_record(data_dir_);
}

QuarantineInfo QuarantineStore::get_info() const {
    std::lock_guard lock(mutex_);
    return info_;
}

QuarantineInfo QuarantineStore::load_record(const std::filesystem::path& data_dir) {
    const auto path = data_dir / "quarantine.json";
    if (!something_at(path)) return {};
    auto text = read_agent_file(path);
    if (text && !is_valid_utf8(*text)) text = fail("stream did not contain valid UTF-8");
    if (!text) {
        log::warn(kTarget, "Failed to read quarantine.json, starting fresh", {{"error", text.error()}});
        return {};
    }
    auto parsed = parse_quarantine_info(*text);
    return parsed ? std::move(*parsed) : QuarantineInfo{};
}

Status QuarantineStore::write_record(const QuarantineInfo& info) const {
    std::string text;
    try {
        text = pretty(to_json(info));
    } catch (const std::exception& e) {
        log::error(kTarget, "Failed to serialize quarantine data", {{"error", e.what()}});
        return fail(e.what());
    }
    // The agent reads this file too: it must see the old record or the new one, and a failed write keeps the old.
    if (auto written = write_file(data_dir_ / "quarantine.json", text); !written) {
        log::error(kTarget, "Failed to write quarantine.json", {{"error", written.error()}});
        return written;
    }
    return {};
}

// Release and delete read, change and rewrite quarantine.json under the data folder's lock, from
// the record as it is then: a second console (or command) tries again later and sees the first
// one's change. The record is the step that decides: a release cut off before it, or a record that
// cannot be written, leaves the item in quarantine, and a retry finishes whatever was done around it.
Status QuarantineStore::release(std::string_view id, const FolderLock&) {
    std::lock_guard lock(mutex_);
    info_ = load_record(data_dir_);
    auto it = std::find_if(info_.items.begin(), info_.items.end(), [&](const auto& e) { return e.id == id; });
    if (it == info_.items.end()) return fail("Item " + std::string(id) + " not found");
    const std::filesystem::path quarantined(it->quarantine_path);
    const std::filesystem::path original(it->original_path);
    const auto cannot_restore = [&](const std::string& why) {
        return fail("Could not move the file back to " + it->original_path + ": " + why + "; it stays in quarantine");
    };
    auto held = open_quarantined(quarantined);
    if (it->status == kReleased) {
        // A release cut off after its record left the quarantined file beside the restored one
        // (unless the agent has quarantined something there again).
        const bool in_use = std::any_of(info_.items.begin(), info_.items.end(), [&](const auto& e) {
            return e.status != kReleased && e.quarantine_path == it->quarantine_path;
        });
        if (!in_use && held && *held)
            if (const auto place = open_original(original, false); place && restored_copy(**held, *place))
                (void)::unlink(quarantined.c_str());
        return fail("Item already released");
    }
    if (!held) return cannot_restore(held.error());
    const bool has_file = held->has_value();
    // A file entry is released only once its file is back: an error leaves the record as it was.
    if (!has_file && it->item_type == "file" && !holds_quarantined_content(original, it->file_hash))
        return fail("Quarantined file is missing: " + it->quarantine_path + "; nothing was restored");
    std::optional<OriginalPlace> place;
    std::optional<FileId> placed;
    if (has_file) {
        const LinkEnd& file = **held;
        auto opened = open_original(original, true);
        if (!opened) return cannot_restore(opened.error());
        place = std::move(*opened);
        if (!same_name(file, *place)) {
            // The quarantined file stays until the record says "released", so a retry still finds it.
            remove_placement_leftovers(file.fd.get(), place->folder.get(), place->name);
            if (auto put = place_file_at(file.fd.get(), place->folder.get(), place->name); !put) {
                log::warn(kTarget, "Failed to move file to quarantine",
                          {{"error", put.error()}, {"src", path_text(quarantined)}, {"dest", path_text(original)}});
                return cannot_restore(put.error());
            }
            placed = file_id_at(*place);
        }
    }
    QuarantineInfo released = info_;
    released.items[static_cast<std::size_t>(it - info_.items.begin())].status = std::string(kReleased);
    recalculate_counts(released, clock_());
    if (auto written = write_record(released); !written) {
        // A record still saying "quarantined" must not leave the file out of quarantine as well.
        if (placed && file_id_at(*place) == placed && ::unlinkat(place->folder.get(), place->name.c_str(), 0) != 0)
            return fail("Could not record the release in quarantine.json: " + written.error() +
                        "; the item stays in quarantine and its copy at " + it->original_path +
                        " could not be removed");
        return fail("Could not record the release in quarantine.json: " + written.error() +
                    "; the item stays in quarantine");
    }
    info_ = std::move(released);
    if (placed) (void)::unlink(quarantined.c_str());
    log::info(kTarget, "Item released from quarantine", {{"id", std::string(id)}});
    return {};
}

Status QuarantineStore::delete_item(std::string_view id, const FolderLock&) {
    std::lock_guard lock(mutex_);
    info_ = load_record(data_dir_);
    auto it = std::find_if(info_.items.begin(), info_.items.end(), [&](const auto& e) { return e.id == id; });
    if (it == info_.items.end()) return fail("Item " + std::string(id) + " not found");
    const std::filesystem::path quarantined(it->quarantine_path);
    // The files go first, then the entry: a delete cut off in between leaves the entry, which the
    // next delete drops, and never a quarantined file that no entry leads to.
    bool removed = false;
    const auto held = open_quarantined(quarantined);
    const std::filesystem::path original(it->original_path);
    if (it->status != kReleased && held) {
        // A release cut off before its record left the item at its original path too: a second name
        // of the quarantined file or a copy of its bytes (from another file system), perhaps still
        // under a temporary name; or, moved there by an older console, the file of the agent's
        // digest. Never a file that only has the name.
        bool restored = false;
        auto place = open_original(original, false);
        if (place && *held) {
            remove_placement_leftovers((*held)->fd.get(), place->folder.get(), place->name);
            restored = restored_copy(**held, *place);
        } else if (place) {
            restored = holds_quarantined_content(original, it->file_hash);
        }
        if (restored) {
            if (::unlinkat(place->folder.get(), place->name.c_str(), 0) != 0)
                return fail("Could not delete the copy of item " + std::string(id) + " at " + it->original_path + ": " +
                            os_error_text(errno) + "; it is still there, and the item stays in quarantine");
            removed = true;
        }
    }
    if (something_at(quarantined)) removed |= remove_quarantined(quarantined);
    QuarantineInfo remaining = info_;
    remaining.items.erase(remaining.items.begin() + (it - info_.items.begin()));
    recalculate_counts(remaining, clock_());
    if (auto written = write_record(remaining); !written)
        return fail("Could not record the deletion in quarantine.json: " + written.error() +
                    (removed ? "; its file was removed, and the item stays listed until it is deleted again"
                             : "; nothing was deleted"));
    info_ = std::move(remaining);
    log::info(kTarget, "Item deleted from quarantine", {{"id", std::string(id)}});
    return {};
}

void QuarantineStore::persist(const FolderLock&) const {
    std::lock_guard lock(mutex_);
    (void)write_record(info_);
}

}  // namespace zelmor

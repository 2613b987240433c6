// Quarantine store: reading and writing quarantine.json, counters, release and delete of items.
#include "common/quarantine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

#include "common/base/agent_file.h"
#include "common/base/files.h"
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

// Which file a name is (the name itself, not a link's target): two names of one file match.
struct FileId {
    dev_t device;
    ino_t inode;
    bool operator==(const FileId&) const = default;
};

std::optional<FileId> file_id(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return FileId{st.st_dev, st.st_ino};
}

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
    const auto first = file_id(a);
    return first && file_id(b) == first;
}

// True when two paths are one name in one folder: taking one away takes the other.
bool same_name(const std::filesystem::path& a, const std::filesystem::path& b) {
    std::error_code error_a, error_b;
    const auto folder_a = std::filesystem::weakly_canonical(a.parent_path(), error_a);
    const auto folder_b = std::filesystem::weakly_canonical(b.parent_path(), error_b);
    if (error_a || error_b) return a.lexically_normal() == b.lexically_normal();
    return folder_a / a.filename() == folder_b / b.filename();
}

// Copies content and permission bits over dest; the warning names the copy's error.
bool copy_or_warn(const std::filesystem::path& src, const std::filesystem::path& dest) {
    std::error_code error;
    std::filesystem::copy_file(src, dest, std::filesystem::copy_options::overwrite_existing, error);
    if (!error) return true;
    log::warn(kTarget, "Failed to move file to quarantine",
              {{"error", os_error_text(error)}, {"src", path_text(src)}, {"dest", path_text(dest)}});
    return false;
}

// Puts the file at src at dest too, src kept: a second name when dest is free and the file system
// allows one, else a copy over dest. What lies at dest afterwards, or none when nothing was put.
std::optional<FileId> place_file(const std::filesystem::path& src, const std::filesystem::path& dest) {
    if (!same_file(src, dest) && ::link(src.c_str(), dest.c_str()) != 0 && !copy_or_warn(src, dest))
        return std::nullopt;
    return file_id(dest);
}

// The SHA-256 digest (lowercase hexadecimal) of the regular file at path, read piece by piece;
// none for anything else or when it cannot be read.
std::optional<std::string> content_digest(const std::filesystem::path& path) {
    const auto file = open_agent_file(path);
    if (!file) return std::nullopt;
    const off_t length = file->info().st_size;
    try {
        Sha256Stream digest;
        std::string piece(std::size_t{1} << 16, '\0');
        for (off_t at = 0; at < length;) {
            const auto size = static_cast<std::size_t>(std::min<off_t>(length - at, static_cast<off_t>(piece.size())));
            if (!read_exact_at(file->fd(), piece.data(), size, at)) return std::nullopt;
            digest.update(std::string_view(piece.data(), size));
            at += static_cast<off_t>(size);
        }
        return hex_text(digest.finish());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// True when the file at path is the one the agent quarantined by its recorded digest: moved back
// by a release that was cut off before its record.
bool holds_quarantined_content(const std::filesystem::path& path, const std::optional<std::string>& file_hash) {
    if (!file_hash) return false;
    const auto digest = content_digest(path);
    return digest && *digest == ascii_lower(*file_hash);
}

// True when b is the file at a under another name (a hard link), or a copy of a's bytes.
bool second_copy(const std::filesystem::path& a, const std::filesystem::path& b) {
    if (same_name(a, b)) return false;
    if (same_file(a, b)) return true;
    const auto first = content_digest(a);
    return first && content_digest(b) == first;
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
    std::error_code error;
    std::filesystem::rename(src, dest, error);
    if (!error) return true;
    if (!copy_or_warn(src, dest)) return false;
    std::error_code ignored;
    std::filesystem::remove(src, ignored);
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
    if (it->status == kReleased) {
        // A release cut off after its record left the quarantined file beside the restored one
        // (unless the agent has quarantined something there again).
        const bool in_use = std::any_of(info_.items.begin(), info_.items.end(), [&](const auto& e) {
            return e.status != kReleased && e.quarantine_path == it->quarantine_path;
        });
        if (!in_use && something_at(quarantined) && second_copy(quarantined, original))
            (void)::unlink(quarantined.c_str());
        return fail("Item already released");
    }
    const bool has_file = something_at(quarantined);
    // A file entry is released only once its file is back: an error leaves the record as it was.
    if (!has_file && it->item_type == "file" && !holds_quarantined_content(original, it->file_hash))
        return fail("Quarantined file is missing: " + it->quarantine_path + "; nothing was restored");
    std::optional<FileId> placed;
    if (has_file) {
        if (original.has_parent_path()) {
            std::error_code ignored;
            std::filesystem::create_directories(original.parent_path(), ignored);
        }
        // The quarantined file stays until the record says "released", so a retry still finds it.
        placed = place_file(quarantined, original);
        if (!placed) return fail("Could not move the file back to " + it->original_path + "; it stays in quarantine");
    }
    QuarantineInfo released = info_;
    released.items[static_cast<std::size_t>(it - info_.items.begin())].status = std::string(kReleased);
    recalculate_counts(released, clock_());
    if (auto written = write_record(released); !written) {
        // A record still saying "quarantined" must not leave the file out of quarantine as well.
        if (placed && file_id(original) == placed && !same_name(quarantined, original) &&
            ::unlink(original.c_str()) != 0)
            return fail("Could not record the release in quarantine.json: " + written.error() +
                        "; the item stays in quarantine and its copy at " + it->original_path +
                        " could not be removed");
        return fail("Could not record the release in quarantine.json: " + written.error() +
                    "; the item stays in quarantine");
    }
    info_ = std::move(released);
    if (has_file && !same_name(quarantined, original)) (void)::unlink(quarantined.c_str());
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
    // A release cut off before its record left the original name on the quarantined file itself.
    const std::filesystem::path original(it->original_path);
    if (it->status != kReleased && same_file(quarantined, original) && !same_name(quarantined, original))
        removed |= remove_quarantined(original);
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

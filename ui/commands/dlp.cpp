// The DLP commands: the event list, and a decision that rewrites dlp_events.jsonl without losing
// what the agent appends meanwhile.
#include "ui/commands/dlp.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/agent_file.h"
#include "common/files.h"
#include "common/os_error.h"
#include "common/text.h"
#include "ui/commands/config_files.h"
#include "ui/commands/dlp_lines.h"
#include "ui/commands/tail.h"

namespace zelmor::ui {

namespace fs = std::filesystem;

namespace {

// Full re-reads of the events file when it was replaced or rewritten in place while deciding.
constexpr int kDecisionAttempts = 8;
// After the rename, how long an append that went to the replaced file is still looked for.
constexpr auto kTailQuiet = std::chrono::milliseconds(3);
constexpr auto kTailLimit = std::chrono::milliseconds(1000);

std::string text_or_empty(const Json& value, std::string_view key) {
    return member_text(value, key).value_or(std::string());
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

private:
    int fd_;
};

Status write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Reads [offset, offset + length) of an open file; fewer bytes when it is shorter.
Result<EventsText> read_range(int fd, std::size_t offset, std::size_t length) {
    EventsText out(length, '\0');
    std::size_t done = 0;
    while (done < length) {
        ssize_t n = ::pread(fd, out.data() + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    out.resize(done);
    return out;
}

// Events files are mostly ASCII: runs of ASCII bytes are skipped eight at a time, and each run of
// other bytes (where every UTF-8 sequence lies whole) is checked on its own.
bool is_utf8_text(std::string_view text) {
    const char* data = text.data();
    const std::size_t size = text.size();
    std::size_t pos = 0;
    while (pos < size) {
        while (pos + 8 <= size) {
            std::uint64_t word;
            std::memcpy(&word, data + pos, sizeof word);
            if (word & 0x8080808080808080ull) break;
            pos += 8;
        }
        while (pos < size && static_cast<unsigned char>(data[pos]) < 0x80) ++pos;
        const std::size_t run = pos;
        while (pos < size && static_cast<unsigned char>(data[pos]) >= 0x80) ++pos;
        if (pos > run && !is_valid_utf8(text.substr(run, pos - run))) return false;
    }
    return true;
}

// The events file as one decision read it.
struct Snapshot {
    Fd fd;  // invalid when there was no file
    EventsText text;
    struct stat st {};
};

Result<Snapshot> read_snapshot(const fs::path& events) {
    Snapshot snapshot;
    auto opened = open_agent_file(events);
    if (!opened) {
        if (opened.error().errnum == ENOENT) return snapshot;
        return fail(std::move(opened.error().text));
    }
    snapshot.fd = Fd(opened->release());
    struct stat st {};
    std::size_t expected = 0;
    if (::fstat(snapshot.fd.get(), &st) == 0 && S_ISREG(st.st_mode)) expected = static_cast<std::size_t>(st.st_size);
    auto whole = read_range(snapshot.fd.get(), 0, expected);
    if (!whole) return fail(whole.error());
    snapshot.text = std::move(*whole);
    // Whatever was appended since the size was taken, up to the end.
    char buffer[1 << 16];
    for (;;) {
        ssize_t n = ::pread(snapshot.fd.get(), buffer, sizeof buffer, static_cast<off_t>(snapshot.text.size()));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        if (n == 0) break;
        snapshot.text.append(buffer, static_cast<std::size_t>(n));
    }
    if (::fstat(snapshot.fd.get(), &snapshot.st) != 0) return fail(os_error_text(errno));
    // A last line still being written may end inside a character; it is carried over as bytes.
    const std::string_view text = snapshot.text;
    if (!is_utf8_text(text.substr(0, text.rfind('\n') + 1)))
        return fail("stream did not contain valid UTF-8");
    return snapshot;
}

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// True when the file at `events` is still the one read, or has only grown by appends since.
bool unchanged_since(const fs::path& events, const Snapshot& snapshot) {
    struct stat now {};
    if (::stat(events.c_str(), &now) != 0) return errno == ENOENT && !snapshot.fd.valid();
    if (!snapshot.fd.valid()) return false;
    if (now.st_dev != snapshot.st.st_dev || now.st_ino != snapshot.st.st_ino) return false;
    const auto read_size = static_cast<off_t>(snapshot.text.size());
    if (now.st_size == read_size && snapshot.st.st_size == read_size) return same_time(now.st_mtim, snapshot.st.st_mtim);
    if (now.st_size < read_size) return false;
    auto prefix = read_range(snapshot.fd.get(), 0, snapshot.text.size());
    return prefix && std::string_view(*prefix) == std::string_view(snapshot.text);
}

// Writes the new text beside the events file under a unique name, with the events file's mode
// and owner so that the agent keeps its access after the rename.
Result<fs::path> stage_beside(const fs::path& events, std::string_view text, const Snapshot& snapshot) {
    fs::path folder = events.parent_path();
    if (folder.empty()) folder = ".";
    auto staged = create_exclusive_file(folder, events.filename().string() + ".tmp", text);
    if (!staged) return staged;
    Fd fd(::open(staged->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    const auto give_up = [&](int errnum) -> Result<fs::path> {
        ::unlink(staged->c_str());
        return fail(os_error_text(errnum));
    };
    if (!fd.valid()) return give_up(errno);
    const mode_t mode = snapshot.fd.valid() ? (snapshot.st.st_mode & 0777) : 0644;
    if (::fchmod(fd.get(), mode) != 0) return give_up(errno);
    if (snapshot.fd.valid()) {
        struct stat st {};
        if (::fstat(fd.get(), &st) == 0 && (st.st_uid != snapshot.st.st_uid || st.st_gid != snapshot.st.st_gid))
            static_cast<void>(::fchown(fd.get(), snapshot.st.st_uid, snapshot.st.st_gid));
    }
    if (::fsync(fd.get()) != 0) return give_up(errno);
    return staged;
}

// Moves the staged text onto the events file; a file that appeared since an absent one was read
// is not overwritten (EEXIST).
int replace_events(const fs::path& staged, const fs::path& events, bool file_existed) {
    if (!file_existed) {
        if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, events.c_str(), RENAME_NOREPLACE) == 0) return 0;
        if (errno != EINVAL) return errno;
    }
    return ::rename(staged.c_str(), events.c_str()) == 0 ? 0 : errno;
}

Status append_bytes(const fs::path& events, std::string_view bytes) {
    Fd fd(::open(events.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    if (!fd.valid()) return fail(os_error_text(errno));
    return write_all(fd.get(), bytes);
}

// Whether any process still has the replaced file open for writing: a read lease is granted only
// when none has. Unknown where leases are not offered (another owner, some file systems).
enum class Writers { none, some, unknown };

Writers writers_of(int fd) {
    if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
        ::fcntl(fd, F_SETLEASE, F_UNLCK);
        return Writers::none;
    }
    return errno == EAGAIN ? Writers::some : Writers::unknown;
}

// Carries over what the replaced file holds past `from` (a last line still being written, and
// lines appended by writers that opened it before the rename) into the new file, whole lines at
// a time, until no writer has it open any more (or, without leases, it has stayed quiet a moment).
void carry_tail(const Snapshot& snapshot, std::size_t from, const fs::path& events) {
    if (!snapshot.fd.valid()) return;
    using Steady = std::chrono::steady_clock;
    const auto renamed = Steady::now();
    const auto limit = renamed + kTailLimit;
    auto quiet_since = renamed;
    std::size_t offset = from;
    std::string pending;
    const auto carry = [&]() -> bool {
        struct stat st {};
        if (::fstat(snapshot.fd.get(), &st) != 0) return false;
        const auto size = static_cast<std::size_t>(st.st_size);
        if (size <= offset + pending.size()) return true;
        auto more = read_range(snapshot.fd.get(), offset + pending.size(), size - offset - pending.size());
        if (!more) return false;
        pending += std::string_view(*more);
        const std::size_t whole = pending.rfind('\n') + 1;
        if (whole > 0) {
            if (!append_bytes(events, std::string_view(pending).substr(0, whole))) return false;
            offset += whole;
            pending.erase(0, whole);
        }
        quiet_since = Steady::now();
        return true;
    };
    for (;;) {
        if (!carry()) return;
        const Writers writers = writers_of(snapshot.fd.get());
        const auto now = Steady::now();
        // A writer may be between finding the old file and opening it: a short grace either way.
        const bool settled = now - quiet_since >= kTailQuiet && now - renamed >= kTailQuiet;
        if (writers == Writers::none && settled) {
            if (!carry()) return;
            break;
        }
        if ((writers == Writers::unknown && settled) || now >= limit) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!pending.empty()) static_cast<void>(append_bytes(events, pending));
}

// One console decision at a time, in this process and (through the data folder's lock) in others.
std::mutex decision_mutex;

class FolderLock {
public:
    explicit FolderLock(const fs::path& folder)
        : fd_(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (fd_.valid())
            while (::flock(fd_.get(), LOCK_EX) != 0 && errno == EINTR) {
            }
    }

private:
    Fd fd_;
};

void run_follow_ups(const EventsRewrite& rewrite) {
    if (rewrite.file_candidate) {
        if (::unlink(rewrite.file_candidate->c_str()) != 0)
            static_cast<void>(run_elevated(elevated_remove_command(*rewrite.file_candidate)));
    }
    if (rewrite.host_candidate) {
        if (auto host = hosts_file_host(*rewrite.host_candidate))
            static_cast<void>(run_elevated(hosts_unblock_script(escape_hosts_pattern(*host))));
    }
}

// The decision's own text cannot replace the events file: a copy in the temporary folder for
// the elevated write.
Status elevated_replace(const DlpDecisionPaths& paths, std::string_view text) {
    auto copy = create_exclusive_file(paths.temp_dir, "zelmor_dlp_events_update.jsonl", text);
    if (!copy) return fail("write user tmp: " + copy.error());
    auto elevated = run_elevated(elevated_events_copy_command(*copy, paths.events));
    if (!elevated) return fail("elevated write: " + elevated.error());
    std::error_code ignored;
    fs::remove(*copy, ignored);
    return {};
}

}  // namespace

DlpEventEntry dlp_event_entry_from_value(const Json& value) {
    DlpEventEntry entry;
    entry.id = text_or_empty(value, "id");
    entry.timestamp = text_or_empty(value, "timestamp");
    entry.channel = text_or_empty(value, "channel");
    entry.direction = text_or_empty(value, "direction");
    entry.file_path = text_or_empty(value, "file_path");
    entry.file_size = member_u64(value, "file_size").value_or(0);
    entry.drive_label = member_text(value, "drive_label");
    entry.decision = member_text(value, "decision").value_or("pending");
    entry.decided_by = member_text(value, "decided_by");
    entry.decided_at = member_text(value, "decided_at");
    return entry;
}

OJson to_json(const DlpEventEntry& entry) {
    const auto optional = [](const std::optional<std::string>& text) { return text ? OJson(*text) : OJson(nullptr); };
    OJson out = OJson::object();
    out["id"] = entry.id;
    out["timestamp"] = entry.timestamp;
    out["channel"] = entry.channel;
    out["direction"] = entry.direction;
    out["file_path"] = entry.file_path;
    out["file_size"] = entry.file_size;
    out["drive_label"] = optional(entry.drive_label);
    out["decision"] = entry.decision;
    out["decided_by"] = optional(entry.decided_by);
    out["decided_at"] = optional(entry.decided_at);
    return out;
}

OJson to_json(const std::vector<DlpEventEntry>& entries) {
    OJson out = OJson::array();
    for (const DlpEventEntry& entry : entries) out.push_back(to_json(entry));
    return out;
}

std::vector<DlpEventEntry> read_dlp_events(const fs::path& file, std::uint64_t count) {
    std::vector<DlpEventEntry> entries;
    for (const std::string& line : read_last_lines(file, count)) {
        if (auto value = parse_untyped(line)) entries.push_back(dlp_event_entry_from_value(*value));
    }
    std::reverse(entries.begin(), entries.end());
    return entries;
}

std::vector<DlpEventEntry> get_dlp_events_sync(std::uint64_t count) {
    return read_dlp_events(data_dir() / "dlp_events.jsonl", count);
}

std::optional<JsonlLine> next_jsonl_value(std::string_view text, std::size_t& pos) {
    while (pos < text.size()) {
        JsonlLine line;
        line.begin = pos;
        const std::size_t end = text.find('\n', pos);
        line.terminated = end != std::string_view::npos;
        line.raw = text.substr(pos, (line.terminated ? end : text.size()) - pos);
        pos = line.terminated ? end + 1 : text.size();
        if (line.terminated && line.raw.ends_with('\r')) line.raw.remove_suffix(1);
        line.trimmed = trim(line.raw);
        if (!line.trimmed.empty()) return line;
    }
    return std::nullopt;
}

EventsRewrite rewrite_dlp_events(std::string_view text, std::string_view event_id, bool allow,
                                 std::string_view decided_at) {
    EventsRewrite rewrite;
    rewrite.tail_from = text.size();
    rewrite.text.reserve(text.size() + text.size() / 16 + 64);
    const std::string target_id = compact(Json(std::string(event_id)));
    CanonicalLine canonical;
    std::size_t pos = 0;
    while (auto line = next_jsonl_value(text, pos)) {
        // Only a last line may be cut inside a character (the rest of the text was checked).
        if (!line->terminated && !is_valid_utf8(line->trimmed)) {
            rewrite.tail_from = line->begin;
            break;
        }
        const std::size_t before = rewrite.text.size();
        write_canonical_line(line->trimmed, rewrite.text, canonical);
        if (canonical.written && !(canonical.has_id && canonical.id_json == target_id)) {
            rewrite.text += '\n';
            continue;
        }
        rewrite.text.resize(before);
        auto value = parse_untyped(line->trimmed);
        if (!value) {
            if (!line->terminated) {
                rewrite.tail_from = line->begin;
                break;
            }
            rewrite.text += line->raw;
            rewrite.text += '\n';
            continue;
        }
        if (member_text(*value, "id") == event_id) {
            ++rewrite.matched;
            (*value)["decision"] = allow ? "allowed" : "denied";
            (*value)["decided_by"] = "admin";
            (*value)["decided_at"] = std::string(decided_at);
            const bool upload = member_text(*value, "channel") == "network_upload";
            if (allow && upload) rewrite.host_candidate = member_text(*value, "drive_label");
            if (!allow && !upload) rewrite.file_candidate = member_text(*value, "file_path");
        }
        rewrite.text += compact(*value);
        rewrite.text += '\n';
    }
    return rewrite;
}

std::optional<std::string> configured_admin_digest(std::string_view config_text) {
    return section_value(config_text, "[agent]", "admin_password_hash");
}

std::string escape_hosts_pattern(std::string_view host) {
    std::string out;
    out.reserve(host.size() * 2);
    for (char c : host) {
        if (c == '-' || c == '.') out += '\\';
        out += c;
    }
    return out;
}

bool is_valid_host_name(std::string_view host) {
    if (host.empty() || host.size() > 253) return false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = host.find('.', start);
        const std::string_view label = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (char c : label) {
            const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
            if (!allowed) return false;
        }
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

std::optional<std::string> hosts_file_host(std::string_view candidate) {
    std::string host = ascii_lower(trim(candidate));
    if (!is_valid_host_name(host)) return std::nullopt;
    return host;
}

std::string hosts_unblock_script(std::string_view escaped_host) {
    return "$p = 'C:\\Windows\\System32\\drivers\\etc\\hosts'; "
           "$c = Get-Content $p -Raw; "
           "$c = $c -replace \"(?m)^(127\\.0\\.0\\.1|::1)\\s+(www\\.)?" +
           std::string(escaped_host) +
           "\\s*\\r?\\n\", ''; "
           "[System.IO.File]::WriteAllText($p, $c, [System.Text.UTF8Encoding]::new($false)); "
           "ipconfig /flushdns | Out-Null";
}

std::string elevated_remove_command(std::string_view file_path) {
    return "Remove-Item -LiteralPath '" + quote_single(file_path) + "' -Force";
}

std::string elevated_events_copy_command(const fs::path& from, const fs::path& to) {
    return "Copy-Item -LiteralPath '" + quote_single(path_text(from)) + "' -Destination '" +
           quote_single(path_text(to)) + "' -Force";
}

Status decide_dlp_event_at(const DlpDecisionPaths& paths, std::string_view event_id, bool allow,
                           std::string_view password, SystemTime now) {
    auto config = read_text_file(paths.config);
    if (!config) return fail("read config: " + config.error());
    const auto digest = configured_admin_digest(*config);
    if (!digest || digest->empty()) return fail("No admin_password_hash in config");
    if (ascii_lower(sha256_hash(password)) != ascii_lower(*digest)) return fail("Wrong admin password");

    std::lock_guard process_lock(decision_mutex);
    FolderLock folder_lock(paths.events.parent_path());
    const std::string decided_at = format_rfc3339(now);
    for (int attempt = 0; attempt < kDecisionAttempts; ++attempt) {
        auto snapshot = read_snapshot(paths.events);
        if (!snapshot) return fail("read events: " + snapshot.error());
        EventsRewrite rewrite = rewrite_dlp_events(snapshot->text, event_id, allow, decided_at);

        auto staged = stage_beside(paths.events, rewrite.text, *snapshot);
        int replaced = staged ? 0 : -1;
        if (staged) {
            if (!unchanged_since(paths.events, *snapshot)) {
                ::unlink(staged->c_str());
                continue;
            }
            replaced = replace_events(*staged, paths.events, snapshot->fd.valid());
            if (replaced == EEXIST) {
                ::unlink(staged->c_str());
                continue;
            }
            if (replaced != 0) ::unlink(staged->c_str());
        }
        if (replaced != 0) {
            rewrite.text.append(snapshot->text, rewrite.tail_from);
            if (auto elevated = elevated_replace(paths, rewrite.text); !elevated) return elevated;
        } else {
            carry_tail(*snapshot, rewrite.tail_from, paths.events);
        }
        run_follow_ups(rewrite);
        return {};
    }
    return fail("dlp_events.jsonl kept changing while the decision was written; nothing was decided");
}

Status decide_dlp_event_sync(std::string_view event_id, bool allow, std::string_view password) {
    DlpDecisionPaths paths{base_dir() / "config.toml", data_dir() / "dlp_events.jsonl", temp_dir()};
    return decide_dlp_event_at(paths, event_id, allow, password, system_now());
}

}  // namespace zelmor::ui

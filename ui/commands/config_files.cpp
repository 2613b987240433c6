// The agent's directories, config.toml line reading and writing, the password digest and elevation.
#include "ui/commands/config_files.h"

#include <fcntl.h>

#include <cstdio>
#include <mutex>
#include <optional>

#include "common/base/agent_file.h"
#include "common/base/fd.h"
#include "common/base/files.h"
#include "common/base/folder_lock.h"
#include "common/base/program_path.h"
#include "common/base/sha256.h"
#include "common/base/temp_files.h"
#include "common/base/text.h"
#include "common/updater.h"

namespace zelmor::ui {

namespace fs = std::filesystem;

namespace {

// The only error that run_elevated gives on this platform.
constexpr std::string_view kElevationError = "Elevation disponible uniquement sur Windows";

// The error_code overload makes an entry that cannot be checked (for example, denied permission)
// count as absent instead of throwing.
bool entry_exists(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

// The scalar value of `digits` hexadecimal digits at `text[at]`, when they are all there and valid.
std::optional<char32_t> unicode_escape(std::string_view text, std::size_t at, std::size_t digits) {
    if (at + digits > text.size()) return std::nullopt;
    char32_t code = 0;
    for (std::size_t i = 0; i < digits; ++i) {
        int digit = hex_digit(text[at + i]);
        if (digit < 0) return std::nullopt;
        // The digits are accumulated in base 16. For example, "00e9" gives 0*16+0, then 0, then
        // 14, then 14*16+9 = 0xe9.
        code = code * 16 + static_cast<char32_t>(digit);
    }
    // Values beyond the Unicode range and surrogate halves are refused, so only scalar values
    // reach unicode::append.
    if (code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return std::nullopt;
    return code;
}

// The quoted value after the opening quote, or nullopt when no unescaped quote closes it.
std::optional<std::string> read_quoted(std::string_view text) {
    std::string value;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '"') return value;
        // Ordinary characters, and a backslash that is the last character, are copied as they are.
        if (c != '\\' || i + 1 >= text.size()) {
            value += c;
            continue;
        }
        char next = text[i + 1];
        switch (next) {
            case '"': value += '"'; ++i; continue;
            case '\\': value += '\\'; ++i; continue;
            case 'b': value += '\b'; ++i; continue;
            case 't': value += '\t'; ++i; continue;
            case 'n': value += '\n'; ++i; continue;
            case 'f': value += '\f'; ++i; continue;
            case 'r': value += '\r'; ++i; continue;
            case 'u':
            case 'U':
                if (auto code = unicode_escape(text, i + 2, next == 'u' ? 4 : 8)) {
                    unicode::append(value, *code);
                    i += 1 + (next == 'u' ? 4 : 8);
                    continue;
                }
                break;
            default: break;
        }
        // Any other backslash stays, with the character after it.
        value += c;
        value += next;
        ++i;
    }
    return std::nullopt;
}

}  // namespace

fs::path base_dir_for(const std::optional<fs::path>& executable) {
    if (executable) {
        fs::path dir = executable->parent_path();
        // The executable's folder is used only when it visibly holds an installation. For
        // /opt/z/bin/console, /opt/z/bin is used only if it has config.toml or data.
        if (!dir.empty() && (entry_exists(dir / "config.toml") || entry_exists(dir / "data"))) return dir;
    }
    std::error_code error;
    fs::path current = fs::current_path(error);
    // When the current directory cannot be had, the answer is the empty path, so the names joined
    // to it become relative paths.
    if (error) return {};
    return current;
}

fs::path base_dir() {
    auto executable = running_program_path();
    // nullopt passes straight to the current-directory rule.
    if (!executable) return base_dir_for(std::nullopt);
    return base_dir_for(*executable);
}

fs::path config_path() { return base_dir() / "config.toml"; }

void put_back_interrupted_installation() { updater::put_back_when_no_installer_runs(kAgentConfigDir); }

namespace {

// The mark of this running console: a temporary file in its own temporary folder, locked while it
// runs, that holds the folders (each followed by a NUL) where it may leave temporary files.
constexpr std::string_view kRunningMark = "console";

// Guards running_mark between the deferred callback that sets it and unmark_running_console that
// resets it.
std::mutex running_mutex;
std::optional<TempFile>& running_mark() {
    // Allocated once and never freed, so the mark is not destroyed by static destructors at exit.
    static auto* mark = new std::optional<TempFile>();
    return *mark;
}

// The folders that dead consoles' marks in `own` name; the marks themselves go with the clean-up of `own`.
std::vector<fs::path> folders_of_dead_consoles(const fs::path& own) {
    std::vector<fs::path> folders;
    std::error_code error;
    // The error_code form stops at the first error without throwing, so a folder that cannot be
    // listed yields no folders.
    for (fs::directory_iterator it(own, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        // Only temporary files whose names begin ".console." are considered to be console marks.
        if (!is_temp_name(name) || !name.starts_with("." + std::string(kRunningMark) + ".")) continue;
        // O_NOFOLLOW refuses a symbolic link in place of a mark, and O_NONBLOCK keeps the open
        // from waiting on a special file.
        Fd fd(::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        // A running console holds the lock on its mark, so a mark that cannot be locked belongs to
        // a live console and is skipped.
        if (!fd.valid() || try_exclusive_lock(fd.get()) != 0) continue;  // a live console's
        auto text = read_file(it->path());
        if (!text) continue;
        // The mark holds NUL-terminated folder names. "a\0b\0" gives a and b, and a trailing piece
        // with no NUL is ignored.
        for (std::string_view rest = *text; !rest.empty();) {
            const std::size_t end_of = rest.find('\0');
            if (end_of == std::string_view::npos) break;
            folders.emplace_back(std::string(rest.substr(0, end_of)));
            rest.remove_prefix(end_of + 1);
        }
    }
    return folders;
}

}  // namespace

void remove_dead_consoles_files() {
    const fs::path base = base_dir();
    const std::vector<fs::path> mine = {base, data_dir_in(base)};
    auto own = console_temp_dir();
    // With no folder of its own, only the base and data directories are cleaned, and no mark is
    // ever set up.
    if (!own) return remove_dead_temp_files(mine);
    std::vector<fs::path> folders = folders_of_dead_consoles(*own);
    // The console's own folder is always cleaned, along with whatever dead consoles named.
    folders.push_back(*own);
    remove_dead_temp_files(folders);

    // Only a console that makes temporary files can leave any: the mark comes with its first one.
    std::string named;
    // The list written into the mark: each folder followed by a NUL, in the form that
    // folders_of_dead_consoles reads back.
    for (const fs::path& folder : mine) named += folder.native() + '\0';
    // The callback runs later, so it captures copies of the folder and the list, not references.
    before_first_temp_file([own = *own, named] {
        // Written with the system's own calls: the mark is none of the writes that a test's seam counts.
        auto mark = TempFile::create(own, kRunningMark);
        // If the mark cannot be created or written, nothing is kept, and this console runs
        // unmarked.
        if (!mark || write_all_at(system_write_ops(), mark->fd(), named) != 0) return;
        std::lock_guard lock(running_mutex);
        // Held in the static so the file and its lock last until unmark_running_console resets it.
        running_mark().emplace(std::move(*mark));
    });
}

void unmark_running_console() {
    std::lock_guard lock(running_mutex);
    running_mark().reset();
}

fs::path data_dir() { return data_dir_in(base_dir()); }

fs::path data_dir_in(const fs::path& base) {
    auto text = read_text_file(base / "config.toml");
    if (!text) return base / "data";
    for (std::string_view line : split_lines(*text)) {
        std::string_view trimmed = trim(line);
        // A prefix test across the whole file, ignoring sections: a key such as "data_dirs"
        // matches too, and the first match wins.
        if (!trimmed.starts_with("data_dir")) continue;
        auto first = trimmed.find('=');
        if (first == std::string_view::npos) continue;
        std::string_view value = trimmed.substr(first + 1);
        // The value is cut at any second '=' before quotes and space are stripped.
        value = value.substr(0, value.find('='));
        value = strip_quotes(trim(value));
        // An empty value, such as data_dir = "", makes the base directory the data directory.
        if (value.empty()) return base;
        fs::path path{std::string(value)};
        if (path.is_absolute()) return path;
        // A relative value is joined to the base: "logs" gives base/logs, while "/var/z" is used
        // as it is.
        return base / path;
    }
    return base / "data";
}

Result<std::string> read_text_file(const fs::path& path) {
    auto text = read_agent_file(path);
    if (!text) return fail(text.error());
    if (!is_valid_utf8(*text)) return fail("stream did not contain valid UTF-8");
    return text;
}

std::optional<KeyLine> parse_toml_line(std::string_view line) {
    // The caller must pass a trimmed line; otherwise an indented "#" line would not be seen as a
    // comment.
    if (line.empty() || line.front() == '#') return std::nullopt;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    // The key is everything before the first '=', so a quoted key that holds '=' is split there.
    KeyLine result{std::string(trim(line.substr(0, eq))), {}};
    std::string_view raw = trim(line.substr(eq + 1));
    if (raw.starts_with('"')) {
        if (auto quoted = read_quoted(raw.substr(1))) {
            result.value = std::move(*quoted);
        } else {
            // A quoted value with no closing quote falls back to the raw text with its quotes
            // stripped, escapes left undecoded.
            result.value = std::string(strip_quotes(raw));
        }
    } else {
        // An unquoted value ends at the first '#'. "30 # seconds" gives "30".
        result.value = std::string(trim(raw.substr(0, raw.find('#'))));
    }
    return result;
}

std::string toml_basic_string(std::string_view value) {
    std::string out = "\"";
    for (char c : value) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                    char buffer[8];
                    std::snprintf(buffer, sizeof buffer, "\\u%04X", static_cast<unsigned>(static_cast<unsigned char>(c)));
                    out += buffer;
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

// The returned views point into `text`, which must outlive the vector.
std::vector<ConfigLine> config_lines(std::string_view text) {
    std::vector<ConfigLine> lines;
    std::string_view section;
    for (std::string_view raw : split_lines(text)) {
        std::string_view trimmed = trim(raw);
        bool header = !trimmed.empty() && trimmed.front() == '[';
        // A header line takes its own text as its section, so the header belongs to the section it
        // opens.
        if (header) section = trimmed;
        lines.push_back({raw, trimmed, section, header});
    }
    return lines;
}

std::vector<KeyLine> section_key_lines(std::string_view text, std::string_view header) {
    std::vector<KeyLine> keys;
    for (const auto& line : config_lines(text)) {
        // Header lines are skipped, and every block with the same header contributes, in file
        // order.
        if (line.header || line.section != header) continue;
        if (auto key = parse_toml_line(line.trimmed)) keys.push_back(std::move(*key));
    }
    return keys;
}

std::optional<std::string> section_value(std::string_view text, std::string_view header, std::string_view key) {
    std::optional<std::string> value;
    for (auto& line : section_key_lines(text, header))
        if (line.key == key) value = std::move(line.value);
    return value;
}

Result<SenderConfig> read_sender_config(const fs::path& path) {
    auto text = read_text_file(path);
    if (!text) return fail("Cannot read config: " + text.error());
    SenderConfig config;
    for (auto& line : section_key_lines(*text, "[sender]")) {
        if (line.key == "server_url") config.server_url = std::move(line.value);
        else if (line.key == "api_key") config.api_key = std::move(line.value);
        else if (line.key == "verify_tls") config.verify_tls = line.value == "true";
    }
    return config;
}

std::string sha256_hash(std::string_view bytes) { return sha256_hex(bytes); }

// The command is ignored; this platform always answers the elevation error.
Result<std::string> run_elevated(std::string_view) { return fail(std::string(kElevationError)); }

std::string elevated_copy_command(const fs::path& from, const fs::path& to) {
    // Both paths pass through quote_single before being placed between single quotes.
    return "Copy-Item -Path '" + quote_single(path_text(from)) + "' -Destination '" + quote_single(path_text(to)) +
           "' -Force";
}

Status write_config_with_fallback(const fs::path& target, std::string_view text, std::string_view temp_name) {
    return write_config_with_fallback(target, text, temp_name, console_temp_dir());
}

Status write_config_with_fallback(const fs::path& target, std::string_view text, std::string_view temp_name,
                                  const Result<fs::path>& temp_folder) {
    // Beside an installation, its backup follows the saved text (or, while it is being made, nothing is written).
    return updater::write_config_beside_installation(kAgentConfigDir, target, text, [&]() -> Status {
        // The direct write is tried first; the staging below runs only when it fails.
        if (write_file(target, text)) return {};
        // The staged copy gets a fresh private name, so no other user can plant or read it; it goes
        // once the elevated copy has run or failed.
        if (!temp_folder) return fail("Temp write failed: " + temp_folder.error());
        auto staged = create_exclusive_file(*temp_folder, temp_name, text);
        if (!staged) return fail("Temp write failed: " + staged.error());
        auto elevated = run_elevated(elevated_copy_command(staged->path(), target));
        // Since run_elevated always fails here, the fallback ends with its error text.
        if (!elevated) return fail(elevated.error());
        return {};
    });
}

}  // namespace zelmor::ui

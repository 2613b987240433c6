// The agent's directories, config.toml line reading and writing, the password digest and elevation.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/result.h"

namespace zelmor::ui {

// The directory of the running executable when it holds an entry `config.toml` or `data`,
// else the current directory, else the empty path. Resolved afresh on every call.
std::filesystem::path base_dir();
// The same rule for a given executable path (nullopt: no executable path could be had).
std::filesystem::path base_dir_for(const std::optional<std::filesystem::path>& executable);

// The agent configuration folder that an installation keeps; its backup root and lock are in it.
inline const std::filesystem::path kAgentConfigDir = "/etc/zelmor";

// Puts back what an installation cut off left in the agent configuration folder, once no installer
// runs (updater::put_back_when_no_installer_runs): at start, before anything else may write
// config.toml, and before a command rewrites config.toml.
void put_back_interrupted_installation();

// Removes what consoles that are no longer running left in the folders where a console writes
// temporary files (remove_dead_temp_files), and has this console marked as running from its first
// temporary file on (before_first_temp_file). The console's own folder in the system temporary
// folder is cleaned at every start; the base and data directories, shared with others, only when a
// console of this user ended without removing its mark (it was killed), and then the folders that
// console named, so that other users' names there cost a start nothing. Without a folder of its
// own, the base and data directories are cleaned. Run once at start.
void remove_dead_consoles_files();
// Removes this console's mark: called when it ends normally, with nothing left behind.
void unmark_running_console();

// config.toml in the base directory.
std::filesystem::path config_path();

// The data directory from config.toml in base_dir(): the first line starting with data_dir and
// holding "=", or the folder `data` of the base directory.
std::filesystem::path data_dir();
std::filesystem::path data_dir_in(const std::filesystem::path& base);

// Reads a whole agent file as UTF-8 text (read_agent_file: a regular file of at most 16 MiB); a
// file that is not UTF-8 fails like an unreadable one ("stream did not contain valid UTF-8").
// Other errors carry the system's description, or "not a regular file".
Result<std::string> read_text_file(const std::filesystem::path& path);

struct KeyLine {
    std::string key;
    std::string value;

    bool operator==(const KeyLine&) const = default;
};

// Reads one trimmed line "key = value": nothing for blank, comment and "="-less lines; quoted
// values have their escapes decoded, unquoted values end at "#".
std::optional<KeyLine> parse_toml_line(std::string_view line);

// A text as a TOML basic string, quotes included, for writing values into config.toml.
std::string toml_basic_string(std::string_view value);

// One line of config.toml with the section it belongs to (the header line belongs to the section
// it opens). Views point into the text given to config_lines.
struct ConfigLine {
    std::string_view raw;      // the line as written, without its line end
    std::string_view trimmed;  // trimmed of Unicode white space
    std::string_view section;  // the current header text ("[agent]"), empty before the first header
    bool header = false;       // the line is a header line
};

// The lines of a config text in order, following the section rule: a non-empty trimmed line
// beginning with "[" is a header, and the section is that whole trimmed text, compared byte for byte.
std::vector<ConfigLine> config_lines(std::string_view text);

// The key lines of one section (every block with that exact header, header lines left out), in file order.
std::vector<KeyLine> section_key_lines(std::string_view text, std::string_view header);

// The last value of a key in a section, the way readers take it (the last occurrence wins).
std::optional<std::string> section_value(std::string_view text, std::string_view header, std::string_view key);

struct SenderConfig {
    std::string server_url;
    std::string api_key;
    bool verify_tls = true;

    bool operator==(const SenderConfig&) const = default;
};

// The [sender] settings of a configuration file; "Cannot read config: {}" when it cannot be read.
Result<SenderConfig> read_sender_config(const std::filesystem::path& path);

// SHA-256 of the bytes as 64 lowercase hexadecimal digits.
std::string sha256_hash(std::string_view bytes);

// Elevation is not offered on this platform: always "Elevation disponible uniquement sur Windows".
Result<std::string> run_elevated(std::string_view command);

// Writes the whole config text through write_file, so a failed write leaves the old text byte for
// byte and a reader sees the old text or the new one. When that fails, stages a private copy in the
// console's temporary folder (unique name derived from `temp_name`), hands the elevated copy command
// to run_elevated, removes the copy and answers the elevation error ("Temp write failed: {}" when
// even the copy cannot be written).
Status write_config_with_fallback(const std::filesystem::path& target, std::string_view text,
                                  std::string_view temp_name);
Status write_config_with_fallback(const std::filesystem::path& target, std::string_view text,
                                  std::string_view temp_name, const Result<std::filesystem::path>& temp_folder);

// The copy command handed to run_elevated: "Copy-Item -Path '{}' -Destination '{}' -Force".
std::string elevated_copy_command(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace zelmor::ui

// Installation settings: the packager's or administrator's values, read once at start.
#include "ui/commands/installation_settings.h"

#include <sys/stat.h>

#include <cstdio>

#include "common/base/agent_file.h"
#include "common/base/program_path.h"
#include "common/base/text.h"

#ifndef ZELMOR_MANAGEMENT_HOST
#define ZELMOR_MANAGEMENT_HOST ""
#endif
#ifndef ZELMOR_INITIAL_ADMIN_DIGEST
#define ZELMOR_INITIAL_ADMIN_DIGEST ""
#endif

namespace zelmor::ui {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

}  // namespace

InstallationSettings build_installation_settings() { return {ZELMOR_MANAGEMENT_HOST, ZELMOR_INITIAL_ADMIN_DIGEST}; }

InstallationSettings parse_installation_settings(std::string_view text, InstallationSettings settings) {
    // Editors on some systems start a UTF-8 file with a byte-order mark; it is no part of the first key.
    if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
    for (std::string_view line : split_lines(text)) {
        line = trim(line);
        if (line.empty() || line.front() == '#') continue;
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        const std::string_view key = trim(line.substr(0, equals));
        const std::string value(trim(line.substr(equals + 1)));
        if (key == "management_host") settings.management_host = value;
        else if (key == "initial_admin_digest") settings.initial_admin_digest = value;
    }
    return settings;
}

std::optional<std::string> untrusted_settings_reason(uid_t owner, mode_t mode, std::optional<uid_t> program_owner) {
    // The file supplies the accepted password digest: only someone who could already replace the
    // program (root, or the program's owner) may set it, and nobody else may change it.
    if (owner != 0 && owner != program_owner)
        return "it belongs to uid " + std::to_string(owner) + ", neither root nor the program's owner" +
               (program_owner ? " (uid " + std::to_string(*program_owner) + ")" : std::string());
    if ((mode & (S_IWGRP | S_IWOTH)) != 0) return "its group or other users may write it";
    return std::nullopt;
}

InstallationSettings load_installation_settings(const std::optional<std::filesystem::path>& executable,
                                                std::string* ignored) {
    InstallationSettings settings = build_installation_settings();
    if (!executable) return settings;
    const auto path = executable->parent_path() / kInstallationSettingsFile;
    auto file = open_agent_file(path);
    if (!file) return settings;
    // The owner and bits of the file that is read, taken from its descriptor.
    struct stat program {};
    const std::optional<uid_t> program_owner =
        ::stat(executable->c_str(), &program) == 0 ? std::optional(program.st_uid) : std::nullopt;
    if (auto reason = untrusted_settings_reason(file->info().st_uid, file->info().st_mode, program_owner)) {
        if (ignored) *ignored = path_text(path) + " is ignored: " + *reason;
        return settings;
    }
    auto text = read_agent_file(*file);
    if (!text || !is_valid_utf8(*text)) return settings;
    return parse_installation_settings(*text, std::move(settings));
}

const InstallationSettings& installation_settings() {
    static const InstallationSettings settings = [] {
        auto executable = running_program_path();
        std::string ignored;
        InstallationSettings loaded =
            load_installation_settings(executable ? std::optional(*executable) : std::nullopt, &ignored);
        if (!ignored.empty()) std::fprintf(stderr, "%s\n", ignored.c_str());
        return loaded;
    }();
    return settings;
}

}  // namespace zelmor::ui

// A temporary agent folder for tests: files, fake programs and folders below it, removed afterwards.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "support/temp_dir.h"

namespace zelmor::test {

// A private temporary folder (mkdtemp in TMPDIR or /tmp) standing for the agent's base folder.
class AgentFolder {
public:
    AgentFolder() : path_(dir_.path()) {}
    AgentFolder(const AgentFolder&) = delete;
    AgentFolder& operator=(const AgentFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path data() const { return path_ / "data"; }
    std::filesystem::path operator/(const std::filesystem::path& relative) const { return path_ / relative; }

    // Writes a file below the folder (parents created), replacing it; returns its path.
    std::filesystem::path write(const std::filesystem::path& relative, std::string_view contents) const {
        auto target = path_ / relative;
        std::filesystem::create_directories(target.parent_path());
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
        if (!out) throw std::runtime_error("cannot write " + target.string());
        return target;
    }
    // The agent's configuration file.
    std::filesystem::path write_config(std::string_view contents) const { return write("config.toml", contents); }
    // An executable shell script (a fake outside program); returns its path.
    std::filesystem::path write_script(const std::filesystem::path& relative, std::string_view contents) const {
        auto target = write(relative, contents);
        std::filesystem::permissions(target, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                                 std::filesystem::perms::group_exec |
                                                 std::filesystem::perms::others_read |
                                                 std::filesystem::perms::others_exec);
        return target;
    }
    std::filesystem::path make_dir(const std::filesystem::path& relative) const {
        std::filesystem::create_directories(path_ / relative);
        return path_ / relative;
    }
    std::string read(const std::filesystem::path& relative) const {
        std::ifstream in(path_ / relative, std::ios::binary);
        if (!in) throw std::runtime_error("cannot read " + (path_ / relative).string());
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    bool exists(const std::filesystem::path& relative) const {
        std::error_code ignored;
        return std::filesystem::exists(path_ / relative, ignored);
    }

private:
    TempDir dir_;  // removed with everything in it, read-only entries included
    const std::filesystem::path& path_;
};

}  // namespace zelmor::test

// Runs outside programs with argument vectors (posix_spawn), never through a shell.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/base/result.h"

namespace zelmor {

enum class Output { capture, discard, inherit };

struct ProcessSpec {
    std::string program;             // a path, or a name looked up on PATH
    std::vector<std::string> args;   // without argv[0]
    Output out = Output::capture;
    Output err = Output::capture;
    // Standard input is /dev/null unless inherited (installers that may ask the user).
    bool inherit_stdin = false;
    // Descriptors the program keeps open at their numbers (an installation's lock, held until the
    // installer and what it starts are gone); every other one is closed on exec.
    std::vector<int> keep_fds = {};
};

struct ProcessResult {
    std::optional<int> exit_code;  // set when the program exited
    std::optional<int> signal;     // set when a signal ended it
    std::string out;               // captured standard output (empty unless captured)
    std::string err;               // captured standard error (empty unless captured)

    bool success() const { return exit_code && *exit_code == 0; }
};

// Starts the program, waits for it and reaps it, with the start-up environment below. The error is
// the system's description of why it could not be started (e.g. "No such file or directory (os error 2)").
Result<ProcessResult> run_process(const ProcessSpec& spec);

// Keeps a copy of the environment as the process was started, before the window sets variables of
// its own: the programs the console starts get the copy. Called once, before any thread starts.
void keep_start_environment();
// The kept environment ("NAME=value" entries ending with a null), or the current one when none was kept.
char* const* start_environment();

// The first executable entry named `name` in the ':'-separated PATH of the environment.
std::optional<std::filesystem::path> find_on_path(std::string_view name);

}  // namespace zelmor

// The desktop shell: runs the application from its context on the GTK main loop.
#pragma once

#include "common/base/result.h"
#include "ui/bridge_policy.h"
#include "ui/shell/app_context.h"

namespace zelmor::ui {

struct ShellOptions {
    // Lets WebKitWebDriver drive the main window (the program was started with --automation).
    bool automation = false;
};

// Reads the shell's own switches from the command line; other arguments are ignored.
ShellOptions read_shell_options(int argc, char** argv);

// Sets in the environment what GTK and WebKit read for the window: software rendering, no GL in
// GTK, no remote inspector unless automated. Called at start, before any thread exists, and after
// keep_start_environment, so the programs the console starts never get these settings.
void prepare_window_environment(const ShellOptions& options);

// Opens an address with the system's default handler (browser, mail program, telephone handler),
// which gets the environment the console was started with.
void open_with_default_handler(const std::string& url);

// Creates the window "main", the tray icon and the application menu, serves the page files,
// answers the page's bridge requests through the policy and runs until the window closes.
// The error says why the application could not start (no display, for one) or ended badly.
Status run_application(const BridgePolicy& policy, const AppContext& context, const ShellOptions& options);

}  // namespace zelmor::ui

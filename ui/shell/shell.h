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

// Opens an address with the system's default handler (browser, mail program, telephone handler).
void open_with_default_handler(const std::string& url);

// Creates the window "main", the tray icon and the application menu, serves the page files,
// answers the page's bridge requests through the policy and runs until the window closes.
// The error says why the application could not start (no display, for one) or ended badly.
Status run_application(const BridgePolicy& policy, const AppContext& context, const ShellOptions& options);

}  // namespace zelmor::ui

// Start-up of the desktop program: bridge key, shell plugin, dispatcher, context thread, application run.
#include <malloc.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>

#include "common/base/os_error.h"
#include "common/base/process.h"
#include "ui/bridge_policy.h"
#include "ui/commands/config_files.h"
#include "ui/commands/installation_settings.h"
#include "ui/runtime.h"
#include "ui/shell/app_context.h"
#include "ui/shell/embedded.h"
#include "ui/shell/shell.h"

namespace zelmor::ui {

namespace {

constexpr std::size_t context_stack_size = 8388608;
constexpr int failure_exit = 101;

// The shell's settings before the application runs: the per-launch key first.
struct Builder {
    std::string key = make_bridge_key();
    LinkOpener open_link;
    ShellOptions options;
};

struct ContextJob {
    EmbeddedAssets assets;
    std::optional<AppContext> context;
    std::string failure;
};

void* build_context(void* data) {
    auto* job = static_cast<ContextJob*>(data);
    try {
        job->context = inner(job->assets);
    } catch (const std::exception& e) {
        job->failure = e.what();
    } catch (...) {
        job->failure = "unknown failure";
    }
    return nullptr;
}

[[noreturn]] void stop(int status) {
    // Its commands have finished: nothing of this console is left for the next start to look for.
    if (status == 0) unmark_running_console();
    std::fflush(stdout);
    std::fflush(stderr);
    // Task threads may still be running: leave without running static destructors under them.
    std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
    // Programs the console starts get the environment it was started with; the window's own
    // settings go into the environment while no other thread can be reading it.
    keep_start_environment();
    const ShellOptions options = read_shell_options(argc, argv);
    prepare_window_environment(options);
    // The installation's settings are read once, before the window opens.
    installation_settings();
    // Before any command may write config.toml.
    put_back_interrupted_installation();
    remove_dead_consoles_files();
    // A long-lived, mostly idle window process: two heap arenas, and freed memory back to the system early.
    mallopt(M_ARENA_MAX, 2);
    mallopt(M_TRIM_THRESHOLD, 64 * 1024);
    mallopt(M_MMAP_THRESHOLD, 64 * 1024);
    Builder builder;
    builder.options = options;

    // The shell plugin: link opening with the system's handler.
    builder.open_link = open_with_default_handler;

    // The policy checks the key and the permission set, then hands the program's commands to dispatch_command.
    const BridgePolicy policy(builder.key, builder.open_link);

    ContextJob job{embedded_asset_table(), std::nullopt, {}};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, context_stack_size);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, build_context, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", os_error_text(rc).c_str());
        stop(failure_exit);
    }
    pthread_setname_np(thread, "app-context");
    pthread_join(thread, nullptr);
    if (!job.context) {
        std::fprintf(stderr, "thread 'app-context' failed: %s\n", job.failure.c_str());
        std::fprintf(stderr, "the generated application context failed during its creation\n");
        stop(failure_exit);
    }

    const Status ran = run_application(policy, *job.context, builder.options);
    // The window is gone; the writes and the installation it started finish before the process ends.
    TaskRuntime::shared().drain();
    if (!ran) {
        std::fprintf(stderr, "running the application failed: %s\n", ran.error().c_str());
        stop(failure_exit);
    }
    stop(0);
}

}  // namespace zelmor::ui

int main(int argc, char** argv) { return zelmor::ui::main(argc, argv); }

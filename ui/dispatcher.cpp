// The command dispatcher: exact name match, argument decoding, and inline, pool or task runs.
#include "ui/dispatcher.h"

#include <memory>
#include <unordered_map>

#include "ui/runtime.h"

namespace zelmor::ui {

namespace {

const CommandRow* find_row(std::string_view name) {
    static const auto index = [] {
        std::unordered_map<std::string_view, const CommandRow*> rows;
        for (const auto& row : command_table()) rows.emplace(row.name, &row);
        return rows;
    }();
    auto it = index.find(name);
    return it == index.end() ? nullptr : it->second;
}

// Inline commands run on the delivering thread, so a throw must not reach the shell's event loop.
Reply run_inline(const CommandRow& row, const JsonValue& body) {
    try {
        auto job = row.decode(Args(row.name, body));
        if (!job) return fail(job.error());
        return (*job)();
    } catch (...) {
        std::string text = panic_text(0, std::current_exception());
        return fail("command " + std::string(row.name) + text.substr(text.find(" panicked")));
    }
}

}  // namespace

bool dispatch_command(std::string_view name, const JsonValue& args, Resolver resolver) {
    return dispatch_command(name, args, std::move(resolver), TaskRuntime::shared());
}

bool dispatch_command(std::string_view name, const JsonValue& args, Resolver resolver, TaskRuntime& runtime) {
    const CommandRow* row = find_row(name);
    if (!row) return false;

    if (row->runs == Runs::inline_call) {
        resolver(run_inline(*row, args));
        return true;
    }

    Result<std::uint64_t> spawned = fail(std::string());
    try {
        auto body = std::make_shared<const JsonValue>(args);
        spawned = runtime.spawn([row, body, resolver, &runtime](std::uint64_t task) {
            Result<Job> job = fail(std::string());
            try {
                job = row->decode(Args(row->name, *body));
            } catch (...) {
                resolver(fail(panic_text(task, std::current_exception())));
                return;
            }
            if (!job) {
                resolver(fail(job.error()));
                return;
            }
            // The worker is free again as soon as the job is handed over: pool jobs go to the
            // blocking pool, the network and installer waits of task commands to the wait lane.
            auto run = [job = std::move(*job), resolver](std::uint64_t job_task) {
                resolver(run_guarded(job_task, job));
            };
            auto handed = row->runs == Runs::task ? runtime.spawn_waiting(std::move(run))
                                                  : runtime.spawn_blocking(std::move(run));
            if (!handed) resolver(fail(handed.error()));
        });
    } catch (...) {
        spawned = fail(panic_text(0, std::current_exception()));
    }
    if (!spawned) resolver(fail(spawned.error()));
    return true;
}

}  // namespace zelmor::ui

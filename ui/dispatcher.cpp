// The command dispatcher: exact name match, argument decoding, and inline, pool or task runs.
#include "ui/dispatcher.h"

#include <memory>
#include <unordered_map>

#include "ui/command_task.h"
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
        auto work = row.decode(Args(row.name, body));
        if (!work) return fail(work.error());
        return work->job();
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

    // Counted in until its last step is gone, so that the program waits for it on its way out.
    auto in_flight = runtime.take_in();
    if (!in_flight) {
        resolver(fail(in_flight.error()));
        return true;
    }
    resolver = [in_flight = std::move(*in_flight), resolver = std::move(resolver)](Reply reply) {
        resolver(std::move(reply));
    };

    Result<std::uint64_t> spawned = fail(std::string());
    try {
        auto body = std::make_shared<const JsonValue>(args);
        const auto arrival = CommandTask::Clock::now();
        spawned = runtime.spawn([row, body, resolver, &runtime, arrival](std::uint64_t task) {
            Result<Work> work = fail(std::string());
            try {
                work = row->decode(Args(row->name, *body));
            } catch (...) {
                resolver(fail(panic_text(task, std::current_exception())));
                return;
            }
            if (!work) {
                resolver(fail(work.error()));
                return;
            }
            // A task row's work starts here and hands its waits on: network requests to the network
            // thread, file work to the pool, installers to the wait lane.
            if (row->runs == Runs::task) {
                const CommandTask command(task, arrival, resolver, runtime);
                command.run([&] { work->task(command); });
                return;
            }
            // The worker is free again as soon as the job is handed to the blocking pool.
            auto run = [job = std::move(work->job), resolver](std::uint64_t job_task) {
                resolver(run_guarded(job_task, job));
            };
            if (auto handed = runtime.spawn_blocking(std::move(run)); !handed) resolver(fail(handed.error()));
        });
    } catch (...) {
        spawned = fail(panic_text(0, std::current_exception()));
    }
    if (!spawned) resolver(fail(spawned.error()));
    return true;
}

}  // namespace zelmor::ui

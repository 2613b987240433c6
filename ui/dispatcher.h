// The command dispatcher: matches a command name against the table and answers it once.
#pragma once

#include <functional>
#include <string_view>

#include "common/base/json_reader.h"
#include "ui/command.h"

namespace zelmor::ui {

class TaskRuntime;

// Handles a request whose name is one of the table's commands and returns true; returns false
// (without calling the resolver) for any other name. Inline rows answer before it returns; pool
// and task rows answer later from the task runtime, task rows also from the network thread.
// Never blocks on a pool job.
// A request that no thread can be had for is answered with an error.
bool dispatch_command(std::string_view name, const JsonValue& args, Resolver resolver);
// The same on a given runtime instead of the program's shared one.
bool dispatch_command(std::string_view name, const JsonValue& args, Resolver resolver, TaskRuntime& runtime);

}  // namespace zelmor::ui

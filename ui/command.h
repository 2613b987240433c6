// What a command row is: its name, where it runs, and how its arguments become its work.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/json.h"
#include "common/base/json_reader.h"
#include "common/base/result.h"

namespace zelmor::ui {

// An answer: the value as compact JSON text, or the error text.
using Reply = Result<std::string>;
using Job = std::function<Reply()>;
// The one-shot channel back to the page's call; may be called from any thread.
using Resolver = std::function<void(Reply)>;

class CommandTask;
// The work of a task row: it answers through its task, perhaps long after it returned.
using TaskJob = std::function<void(const CommandTask& task)>;

// What a decoded request does: a job whose return is the answer (inline and pool rows), or a task
// job (task rows).
struct Work {
    Job job;
    TaskJob task;

    explicit operator bool() const { return job || task; }
};

enum class Runs { inline_call, pool, task };

// The argument object of one request, decoded key by key with the dispatcher's error texts.
class Args {
public:
    Args(std::string_view command, const JsonValue& body);

    std::string_view command() const { return command_; }

    // Required text: missing -> "command {} missing required key {}", wrong type -> the reader's message.
    Result<std::string> text(std::string_view key) const;
    // Text or null, may be left out.
    Result<std::optional<std::string>> optional_text(std::string_view key) const;
    Result<bool> boolean(std::string_view key) const;
    // Non-negative integer that fits 64 bits.
    Result<std::uint64_t> count(std::string_view key) const;
    // A required member of any JSON type, for record arguments decoded by their command.
    Result<const JsonValue*> value(std::string_view key) const;

    // "invalid args `{key}` for command `{command}`: {message}"
    std::string error(std::string_view key, std::string_view message) const;

private:
    std::string command_;
    const JsonValue& body_;
};

struct CommandRow {
    std::string_view name;
    Runs runs;
    // Decodes the arguments (the error is the full argument error text) and returns the work.
    Result<Work> (*decode)(const Args& args);
};

// The program's command table, in the order of the specification's table.
const std::vector<CommandRow>& command_table();

// Helpers for the rows: a record, a text, null, or a command's own Result.
inline Reply reply_json(const OJson& value) { return compact(value); }
inline Reply reply_text(std::string_view text) { return compact(OJson(std::string(text))); }
inline Reply reply_null() { return std::string("null"); }

}  // namespace zelmor::ui

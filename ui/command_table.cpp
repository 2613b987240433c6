// The program's command table: every command the page may call, where it runs, how it decodes.
#include "ui/command.h"

#include "ui/commands/platform.h"

namespace zelmor::ui {

const std::vector<CommandRow>& command_table() {
    static const std::vector<CommandRow> rows = {
        {"get_host_platform", Runs::inline_call,
         [](const Args&) -> Result<Job> { return Job([] { return reply_text(get_host_platform()); }); }},
    };
    return rows;
}

}  // namespace zelmor::ui

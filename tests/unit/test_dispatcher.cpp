// The dispatcher: exact names, inline answers on the calling thread, tasks that never serialise.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "common/base/json_reader.h"
#include "support/temp_dir.h"
#include "ui/dispatcher.h"
#include "ui/runtime.h"

namespace zelmor::ui {
namespace {

namespace fs = std::filesystem;

// Parses the row's argument text and throws with the reader's own message on a parse error, so a
// malformed literal stops the test at once instead of being dispatched as some other value.
JsonValue body(std::string_view text) {
    auto value = read_json(text);
    if (!value) throw std::runtime_error(value.error().text());
    return *value;
}

// Runs the test in a fresh working directory, which is the base directory of the commands.
class InTempFolder : public ::testing::Test {
protected:
    void SetUp() override {
        // The old working directory is saved before the switch because TearDown restores it;
        // otherwise every later test in the process would run inside a folder that temp_ deletes.
        previous_ = fs::current_path();
        fs::current_path(dir_);
    }
    void TearDown() override {
        fs::current_path(previous_);
    }
    test::TempDir temp_;
    // Binds to the path owned by temp_, which is declared just above; members are built in
    // declaration order, so swapping these two lines would bind the reference to an object not yet
    // constructed.
    const fs::path& dir_ = temp_.path();
    fs::path previous_;
};

TEST(Dispatcher, MatchesNamesExactly) {
    JsonValue args = body("{}");
    // Each name is a near miss of a real command (a shortened name, a trailing or leading blank,
    // upper case), an empty name or a plugin-style name; dispatch must return false and must never
    // call the reply callback.
    for (const char* name : {"get_confi", "get_config ", "GET_CONFIG", " get_config", "", "plugin:shell|open"}) {
        bool called = false;
        EXPECT_FALSE(dispatch_command(name, args, [&](Reply) { called = true; })) << "name: '" << name << "'";
        EXPECT_FALSE(called) << "name: '" << name << "'";
    }
}

TEST(Dispatcher, InlineCommandAnswersOnTheCallingThreadBeforeReturning) {
    std::thread::id answered_on;
    std::optional<Reply> answer;
    ASSERT_TRUE(dispatch_command("get_host_platform", body("{}"), [&](Reply reply) {
        answered_on = std::this_thread::get_id();
        answer = std::move(reply);
    }));
    // The answer is read right after dispatch_command returns, with no waiting, which only works
    // if the callback already ran synchronously on this thread.
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answered_on, std::this_thread::get_id());
    ASSERT_TRUE(*answer);
    EXPECT_EQ(**answer, "\"macos\"");
}

TEST(Dispatcher, ArgumentErrorsAreAnsweredForEveryKindOfRow) {
    struct Row {
        const char* name;
        const char* command;
        const char* args;
        const char* expected;
    };
    const std::vector<Row> rows = {
        // inline row
        {"inline", "check_config_password", "{}",
         "invalid args `password` for command `check_config_password`: command check_config_password missing "
         "required key password"},
        // pool row: decoded in the task, no job is started
        {"pool", "get_recent_logs", R"({"count":-1})",
         "invalid args `count` for command `get_recent_logs`: invalid value: integer `-1`, expected u64"},
        // the first failing key stops decoding
        {"first key", "set_active_response", R"({"enabled":"true","prevention":1})",
         "invalid args `enabled` for command `set_active_response`: invalid type: string \"true\", expected a "
         "boolean"},
    };
    // Pool rows may answer from another thread, so each row waits on a promise instead of reading
    // a local right after dispatch returns.
    for (const auto& row : rows) {
        std::promise<Reply> answer;
        ASSERT_TRUE(dispatch_command(row.command, body(row.args), [&](Reply reply) { answer.set_value(reply); }))
            << "row: " << row.name;
        Reply reply = answer.get_future().get();
        ASSERT_FALSE(reply) << "row: " << row.name;
        EXPECT_EQ(reply.error(), row.expected) << "row: " << row.name;
    }
}

TEST_F(InTempFolder, BackToBackPoolCommandsDoNotWaitForEachOther) {
    // The first command's job waits on its update tool, which ends only once the test lets it.
    const fs::path bin = dir_ / "bin";
    fs::create_directories(bin);
    const fs::path go = dir_ / "go";
    {
        std::ofstream tool(bin / "softwareupdate");
        tool << "#!/bin/sh\nwhile [ ! -e '" << go.string() << "' ]; do sleep 0.05; done\n";
    }
    fs::permissions(bin / "softwareupdate", fs::perms::owner_all);
    // The fake tool's folder is put first in PATH so it is found before any real tool; when PATH
    // is unset, /usr/bin:/bin still lets the script find sleep.
    const std::string path = bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    ::setenv("PATH", path.c_str(), 1);

    std::promise<Reply> first, second;
    auto first_answer = first.get_future();
    ASSERT_TRUE(dispatch_command("scan_patches", body("{}"), [&](Reply reply) { first.set_value(reply); }));
    ASSERT_TRUE(dispatch_command("get_recent_threats", body(R"({"count":10})"),
                                 [&](Reply reply) { second.set_value(reply); }));

    Reply second_reply = second.get_future().get();
    ASSERT_TRUE(second_reply);
    EXPECT_EQ(*second_reply, "[]");
    // A zero-length wait that times out shows the first job is still running while the second has
    // already answered, so the second did not queue behind it.
    EXPECT_EQ(first_answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    // Creating the go file ends the script's loop; without it the get below would block forever.
    std::ofstream(go).put('\n');
    EXPECT_TRUE(first_answer.get());
}

TEST(Dispatcher, RequestsThatCannotGetAThreadAreAnsweredOnceWithAnError) {
    struct Row {
        const char* label;
        int threads_granted;  // the first is the worker's
        const char* command;
    };
    const std::vector<Row> rows = {
        {"no worker: pool row", 0, "get_dashboard"},
        {"no worker: task row", 0, "check_update_cmd"},
        {"no pool thread", 1, "get_dashboard"},
    };
    for (const auto& row : rows) {
        std::atomic<int> answers = 0;
        std::promise<Reply> first;
        {
            // The counter is shared through a shared_ptr captured by value, so the spawner stays
            // valid however long the runtime holds it; each spawn takes one grant and, once none
            // are left, throws EAGAIN instead of starting a thread.
            auto allowed = std::make_shared<std::atomic<int>>(row.threads_granted);
            TaskRuntime runtime(TaskRuntime::Sizes{}, [allowed](std::function<void()> run) {
                // With threads_granted 1 the worker gets its thread and only the pool's spawn
                // fails; with 0 the worker's own spawn fails first, for both a pool row and a task
                // row.
                if (allowed->fetch_sub(1) <= 0) throw std::system_error(EAGAIN, std::system_category());
                return std::thread(std::move(run));
            });
            ASSERT_TRUE(dispatch_command(row.command, body("{}"),
                                         [&](Reply reply) {
                                             // Every answer is counted but only the first fulfils
                                             // the promise, since a second set_value on the same
                                             // promise would throw; the count is checked once the
                                             // runtime has been destroyed.
                                             if (answers++ == 0) first.set_value(reply);
                                         },
                                         runtime))
                << row.label;
            Reply reply = first.get_future().get();
            ASSERT_FALSE(reply) << row.label;
            EXPECT_TRUE(reply.error().starts_with("task ")) << row.label << ": " << reply.error();
            EXPECT_TRUE(reply.error().ends_with(" could not get a thread: Resource temporarily unavailable (os error 11)"))
                << row.label << ": " << reply.error();
            // Inline rows need no thread.
            std::optional<Reply> platform;
            // Inline commands run on the calling thread, so they still answer when the spawner
            // refuses every thread.
            dispatch_command("get_host_platform", body("{}"), [&](Reply r) { platform = r; }, runtime);
            ASSERT_TRUE(platform && *platform) << row.label;
        }  // the runtime has joined its threads: no late second answer
        EXPECT_EQ(answers, 1) << row.label;
    }
}

}  // namespace
}  // namespace zelmor::ui

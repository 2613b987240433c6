// Outside programs: exit codes, signals, captured and discarded output, lookup on PATH, reaping.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/base/process.h"
#include "support/disk_faults.h"
#include "support/temp_dir.h"

namespace zelmor {
namespace {

namespace fs = std::filesystem;

ProcessSpec shell(std::string script, Output out = Output::capture, Output err = Output::capture) {
    return ProcessSpec{"/bin/sh", {"-c", std::move(script)}, out, err};
}

// No child of this process is left, running or as a zombie.
bool no_children_left() { return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

TEST(Process, ReportsExitCodesSignalsAndOutput) {
    struct Row {
        std::string script;
        Output out, err;
        std::optional<int> exit_code, signal;
        std::string stdout_text, stderr_text;
    };
    const std::vector<Row> rows = {
        {"echo out; echo err >&2", Output::capture, Output::capture, 0, {}, "out\n", "err\n"},
        {"echo out; echo err >&2; exit 3", Output::discard, Output::capture, 3, {}, "", "err\n"},
        {"echo out; echo err >&2", Output::capture, Output::discard, 0, {}, "out\n", ""},
        {"cat; echo done", Output::capture, Output::capture, 0, {}, "done\n", ""},  // input is empty
        {"kill -TERM $$", Output::capture, Output::capture, {}, 15, "", ""},         // ended by a signal
        // both pipes filled past their buffers at once: read together, nothing blocks
        {"head -c 300000 /dev/zero >&2; head -c 300000 /dev/zero", Output::capture, Output::capture, 0, {},
         std::string(300000, '\0'), std::string(300000, '\0')},
    };
    for (const auto& row : rows) {
        auto result = run_process(shell(row.script, row.out, row.err));
        ASSERT_TRUE(result) << row.script << ": " << result.error();
        EXPECT_EQ(result->exit_code, row.exit_code) << row.script;
        EXPECT_EQ(result->signal, row.signal) << row.script;
        EXPECT_EQ(result->out, row.stdout_text) << row.script;
        EXPECT_EQ(result->err, row.stderr_text) << row.script;
        EXPECT_EQ(result->success(), row.exit_code == 0) << row.script;
        EXPECT_TRUE(no_children_left()) << row.script;
    }
}

TEST(Process, AChildThatClosesItsOutputEarlyIsStillReaped) {
    auto result = run_process(shell("exec >&- 2>&-; sleep 0.3; exit 4"));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->exit_code, 4);
    EXPECT_TRUE(no_children_left());
}

// The environment kept at start is what programs get: what the process sets for itself afterwards
// (the window's rendering settings) never reaches them. Kept in a child, as it lasts for the process.
TEST(Process, ProgramsGetTheEnvironmentKeptAtStart) {
    const int status = test::run_in_child([] {
        ::setenv("ZELMOR_TEST_SETTING", "the user's", 1);
        ::unsetenv("ZELMOR_TEST_OWN");
        keep_start_environment();
        ::setenv("ZELMOR_TEST_SETTING", "the window's", 1);
        ::setenv("ZELMOR_TEST_OWN", "1", 1);
        auto result = run_process(shell(R"(printf '%s, %s' "$ZELMOR_TEST_SETTING" "${ZELMOR_TEST_OWN-unset}")"));
        test::ChildChecks check("kept environment");
        check(result && result->out == "the user's, unset", result ? result->out : result.error());
        return check.status();
    });
    EXPECT_EQ(status, 0);
}

TEST(Process, ChildrenGetTheDefaultPipeSignalAction) {
    const auto previous = std::signal(SIGPIPE, SIG_IGN);  // as a program that writes to sockets does
    auto result = run_process(shell("kill -PIPE $$"));
    std::signal(SIGPIPE, previous);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->signal, SIGPIPE);
}

class ProcessOnPath : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir_ / "first");
        fs::create_directories(dir_ / "second");
        const char* path = std::getenv("PATH");
        saved_path_ = path ? path : "";
        ::setenv("PATH", ((dir_ / "first").string() + ":" + (dir_ / "second").string() + ":" + saved_path_).c_str(), 1);
    }
    void TearDown() override {
        ::setenv("PATH", saved_path_.c_str(), 1);
    }
    void write_program(const fs::path& path, const std::string& body, mode_t mode = 0755) {
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    }

    test::TempDir temp_;
    const fs::path& dir_ = temp_.path();
    std::string saved_path_;
};

TEST_F(ProcessOnPath, NamesAreLookedUpOnPath) {
    write_program(dir_ / "first" / "zelmor-fake", "echo \"first $*\"", 0644);  // not executable: passed over
    fs::create_directories(dir_ / "first" / "zelmor-dir");                    // a folder is no program
    write_program(dir_ / "second" / "zelmor-fake", "echo \"second $*\"");
    write_program(dir_ / "second" / "zelmor-dir", "true");

    EXPECT_EQ(find_on_path("zelmor-fake"), dir_ / "second" / "zelmor-fake");
    EXPECT_EQ(find_on_path("zelmor-dir"), dir_ / "second" / "zelmor-dir");
    EXPECT_EQ(find_on_path("zelmor-nothing-like-it"), std::nullopt);

    // Arguments arrive one by one, never through a shell.
    auto result = run_process(ProcessSpec{"zelmor-fake", {"a b", "$HOME", "'q'"}});
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->out, "second a b $HOME 'q'\n");
}

TEST_F(ProcessOnPath, StartFailuresAreTheSystemsText) {
    write_program(dir_ / "plain", "true", 0644);
    EXPECT_EQ(run_process(ProcessSpec{"zelmor-nothing-like-it", {}}).error(), "No such file or directory (os error 2)");
    EXPECT_EQ(run_process(ProcessSpec{(dir_ / "plain").string(), {}}).error(), "Permission denied (os error 13)");
    EXPECT_TRUE(no_children_left());
}

}  // namespace
}  // namespace zelmor

// Service control through the headless runner: refusals, the elevation answer and the restart pause.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "support/invoke_client.h"

namespace zelmor::test {
namespace {

// The answer for a known service on this platform, where the commands ask for elevation.
constexpr const char* kElevation = "Elevation disponible uniquement sur Windows";

// Names are matched with exact case: "Zelmor-Sender" is known and "zelmor-sender" is not. A
// missing or non-string serviceName is refused by the argument check before any service lookup.
TEST(ServiceCommands, AnswersOfTheFourCommands) {
    AgentFolder agent;
    Invoker invoker(agent.path());
    Batch batch = invoker.run({
        Request(1, "start_service_cmd", {{"serviceName", "Zelmor-Sender"}}),
        Request(2, "stop_service_cmd", {{"serviceName", "zelmor-sender"}}),
        Request(3, "stop_service_cmd", {{"serviceName", "Spooler"}}),
        Request(4, "start_service_cmd"),
        Request(5, "install_service_cmd", {{"serviceName", "Zelmor-Heartbeat"}}),
        Request(6, "install_service_cmd", {{"serviceName", "Zelmor-CollecteLogs"}}),
        Request(7, "stop_service_cmd", {{"serviceName", 5}}),
    });
    EXPECT_EQ(batch.at(1).error(), kElevation);
    EXPECT_EQ(batch.at(2).error(), "Service inconnu: zelmor-sender");
    EXPECT_EQ(batch.at(3).error(), "Service inconnu: Spooler");
    EXPECT_EQ(batch.at(4).error(),
              "invalid args `serviceName` for command `start_service_cmd`: command start_service_cmd missing required key "
              "serviceName");
    EXPECT_EQ(batch.at(5).error(), "Service inconnu: Zelmor-Heartbeat");
    // Installing Zelmor-CollecteLogs looks for collecte-logs.exe in the folder of the invoke
    // program itself.
    const std::string program_dir = std::filesystem::path(kInvokePath).parent_path().string();
    EXPECT_EQ(batch.at(6).error(), "collecte-logs.exe introuvable dans " + program_dir);
    EXPECT_TRUE(batch.at(7).error().starts_with("invalid args `serviceName` for command `stop_service_cmd`: "))
        << batch.at(7).line;
}

// Which restarts pause is the unit test's; here the pause is real and the runner goes on around it.
TEST(ServiceCommands, RestartPausesOnlyForAKnownService) {
    AgentFolder agent;
    Invoker invoker(agent.path());
    const auto start = std::chrono::steady_clock::now();
    Batch batch = invoker.run({
        Request(1, "restart_service_cmd", {{"serviceName", "Zelmor-Heartbeat"}}),
        Request(2, "restart_service_cmd", {{"serviceName", "Zelmor-Nothing"}}),
        Request(3, "get_host_platform"),
    });
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(batch.at(1).error(), kElevation);
    EXPECT_EQ(batch.at(2).error(), "Service inconnu: Zelmor-Nothing");
    // The known service's restart pauses at least two seconds before answering.
    EXPECT_GE(took, std::chrono::seconds(2));
    // The request after the pause is still answered; the runner names this platform "macos".
    EXPECT_EQ(batch.at(3).text(), "macos");
}

}  // namespace
}  // namespace zelmor::test

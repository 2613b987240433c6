// Service control: the name checks, the sc.exe texts and the install lookup beside the program.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/agent_folder.h"
#include "ui/commands/services.h"

namespace zelmor::ui {
namespace {

namespace fs = std::filesystem;
// Each known service passes the name check and then fails with this text on this platform. Seeing
// it in a row shows that the name was accepted and the call went on to the elevation step.
constexpr const char* kElevation = "Elevation disponible uniquement sur Windows";

// Names must match exactly: other letter case, a trailing blank or an empty name all end in the
// unknown-service error, which repeats the name byte for byte as given.
TEST(ServiceControl, OnlyTheSixServicesReachTheElevation) {
    struct Row {
        const char* name;
        std::string service;
        std::string error;
    };
    const std::vector<Row> rows = {
        {"a known service", "Zelmor-Sender", kElevation},
        {"the scanner service", "Zelmor-Quillspur", kElevation},
        {"other letter case", "zelmor-sender", "Service inconnu: zelmor-sender"},
        {"a trailing blank", "Zelmor-Sender ", "Service inconnu: Zelmor-Sender "},
        {"an unknown name", "Spooler'; rm", "Service inconnu: Spooler'; rm"},
        {"empty", "", "Service inconnu: "},
    };
    for (const auto& row : rows) {
        // Both pointers sit in one braced list, so start and stop share one signature and each row
        // is run through both.
        for (auto* operation : {&start_service_sync, &stop_service_sync}) {
            auto answer = (*operation)(row.service);
            ASSERT_FALSE(answer) << row.name;
            EXPECT_EQ(answer.error(), row.error) << row.name;
        }
    }
}

// The pause is handed in as a callback, so the test records it instead of sleeping. An unknown
// name fails before any pause. A known one records kRestartPause exactly once and still ends in
// the elevation error.
TEST(ServiceControl, OnlyAKnownServicesRestartPauses) {
    std::vector<std::chrono::seconds> pauses;
    const auto record = [&](std::chrono::seconds pause) { pauses.push_back(pause); };
    auto unknown = restart_service_with("Zelmor-Nothing", record);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "Service inconnu: Zelmor-Nothing");
    EXPECT_TRUE(pauses.empty());
    auto known = restart_service_with("Zelmor-Heartbeat", record);
    ASSERT_FALSE(known);
    EXPECT_EQ(known.error(), "Elevation disponible uniquement sur Windows");
    EXPECT_EQ(pauses, std::vector<std::chrono::seconds>{kRestartPause});
}

// Service names are wrapped in single quotes. The binary path sits inside three double quotes on
// each side, all within single quotes, with its own quote doubled ("it's" becomes "it''s"), and is
// followed by the argument "service".
TEST(ServiceControl, CommandTexts) {
    EXPECT_EQ(service_start_command("Zelmor-Sender"), "sc.exe start 'Zelmor-Sender'");
    EXPECT_EQ(service_stop_command("Zelmor-Heartbeat"), "sc.exe stop 'Zelmor-Heartbeat'");
    EXPECT_EQ(service_create_command("Zelmor-Sender", "/opt/it's/sender.exe", "Zelmor Sender"),
              "sc.exe create 'Zelmor-Sender' binPath= '\"\"\"/opt/it''s/sender.exe\"\"\" service' "
              "DisplayName= 'Zelmor Sender' start= auto");
}

// The executable is looked for in the folder of the console program, and that folder's name holds
// a single quote. Sender, CollecteLogs and CollecteThreats are installable. Heartbeat, CollecteDlp
// and Quillspur get the unknown-service error even though they are service names elsewhere.
TEST(ServiceInstall, LooksForTheProgramBesideTheConsole) {
    test::AgentFolder folder;
    const fs::path bin = folder.make_dir("it's bin");
    folder.write("it's bin/sender.exe", "");
    // Only the folder has to exist; no console file is written there.
    const Result<fs::path> program = bin / "zelmor-console";
    struct Row {
        const char* name;
        std::string service;
        Result<fs::path> program;
        std::string error;
    };
    const std::vector<Row> rows = {
        {"present beside the program", "Zelmor-Sender", program, kElevation},
        {"missing beside the program", "Zelmor-CollecteLogs", program,
         "collecte-logs.exe introuvable dans " + bin.string()},
        {"an agent service that is not installable", "Zelmor-Heartbeat", program, "Service inconnu: Zelmor-Heartbeat"},
        {"the DLP service is not installable", "Zelmor-CollecteDlp", program, "Service inconnu: Zelmor-CollecteDlp"},
        {"the scanner service is not installable", "Zelmor-Quillspur", program, "Service inconnu: Zelmor-Quillspur"},
        {"no program path", "Zelmor-Sender", fail("No such file or directory (os error 2)"),
         "Cannot find current exe: No such file or directory (os error 2)"},
        {"a program path without a folder", "Zelmor-CollecteThreats", fs::path("console"),
         "collecte-threats.exe introuvable dans ."},
    };
    for (const auto& row : rows) {
        // A failed program path is passed through behind "Cannot find current exe: ". A bare file
        // name with no folder is reported as searched in ".".
        auto answer = install_service_for(row.service, row.program);
        ASSERT_FALSE(answer) << row.name;
        EXPECT_EQ(answer.error(), row.error) << row.name;
    }
}

}  // namespace
}  // namespace zelmor::ui

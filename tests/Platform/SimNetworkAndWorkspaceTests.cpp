// The simulated network monitor and file manager answer as the real ones do, so tests of the
// application built on them mean something.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "Platform/Sim/SimNetworkMonitor.h"
#include "Platform/Sim/SimPlatform.h"
#include "Platform/Sim/SimWorkspace.h"
#include "TestSupport/TempDir.h"

using namespace quillstar;

// The expected list holds real transitions only. The monitor starts available, so the first true
// is silent, the first false is heard, the repeated false is silent and the next true is heard.
// The last false comes after the disconnect, which leaves {false, true}.
TEST(SimNetworkMonitorTest, ListenersHearOnlyChangesUntilTheirConnectionGoes) {
    SimNetworkMonitor monitor;
    EXPECT_TRUE(monitor.isNetworkAvailable());
    std::vector<bool> heard;
    auto connection = monitor.onChange([&](bool available) { heard.push_back(available); });
    monitor.setNetworkAvailable(true);  // no change
    monitor.setNetworkAvailable(false);
    monitor.setNetworkAvailable(false);
    EXPECT_FALSE(monitor.isNetworkAvailable());
    monitor.setNetworkAvailable(true);
    connection.disconnect();
    monitor.setNetworkAvailable(false);
    EXPECT_EQ(heard, (std::vector<bool>{false, true}));
}

TEST(SimNetworkMonitorTest, TheSimPlatformInstallsItsMonitor) {
    // Declared before the platform, so it is destroyed after it and the directory outlasts the
    // services given its path.
    test::TempDir dir;
    SimPlatform platform{dir.path()};
    // Both sides must be the same object, not just equal state, so that a test can change the
    // network through its own handle and code using Platform::current() sees it.
    ASSERT_EQ(Platform::current().networkMonitor, platform.networkMonitor);
    platform.networkMonitor->setNetworkAvailable(false);
    EXPECT_FALSE(Platform::current().networkMonitor->isNetworkAvailable());
}

TEST(SimWorkspaceTest, SelectFileRecordsEachPathAndAnswersTheScriptedResultOnce) {
    SimWorkspace workspace;
    std::vector<bool> answers;
    workspace.selectFile("/tmp/a b.txt", [&](bool taken) { answers.push_back(taken); });
    // The first call has already been answered with the default true, so this affects only the
    // calls that follow.
    workspace.selectResult = false;
    workspace.selectFile("relative/c", [&](bool taken) { answers.push_back(taken); });
    workspace.selectFile("/d", nullptr);  // nobody waiting is no fault
    EXPECT_EQ(answers, (std::vector<bool>{true, false}));
    // Paths are kept as they were passed: the space survives, the relative path is not made
    // absolute, and the call without a callback is recorded like the others.
    EXPECT_EQ(workspace.selectedFiles(),
              (std::vector<std::filesystem::path>{"/tmp/a b.txt", "relative/c", "/d"}));
}

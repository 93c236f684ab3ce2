// The scripted programs behind the simulated windows: activation must pick the window the real
// desktop would and change the desktop the way the window manager does, or the window checks
// tested on it prove nothing.

#include "Platform/Sim/SimDesktopApplications.h"

#include <gtest/gtest.h>

#include <memory>

#include "Support/ManualLoop.h"

using namespace quillstar;

namespace {

DesktopWindowRow row(std::uint32_t id, std::int32_t pid, int layer) {
    DesktopWindowRow r;
    r.windowId = id;
    r.pid = pid;
    r.layer = layer;
    r.onScreen = true;
    return r;
}

std::vector<std::uint32_t> order(const SimDesktop& desktop) {
    std::vector<std::uint32_t> ids;
    for (const auto& r : desktop.windows()) ids.push_back(r.windowId);
    return ids;
}

}  // namespace

TEST(SimDesktopApplications, ActivationRaisesTheProcesssFirstNormalWindowElseItsFirstAndMakesItFrontmost) {
    ManualLoop loop;
    auto desktop = std::make_shared<SimDesktop>();
    SimDesktopApplications apps(desktop);
    struct Case {
        std::int32_t pid;
        bool sent;
        std::uint32_t window;  // asked for; 0: nothing asked
    };
    desktop->setWindows({row(1, 10, 0), row(2, 20, 3), row(3, 20, 0), row(4, 30, 3), row(5, 30, 20)});
    desktop->setFrontmostPid(10);
    for (const Case& c : {Case{20, true, 3},   // behind its kept-above utility window
                          Case{30, true, 4},   // no normal window: its first
                          Case{40, false, 0},  // no window at all
                          Case{0, false, 0}}) {
        SCOPED_TRACE(c.pid);
        std::size_t before = desktop->activations().size();
        EXPECT_EQ(apps.activate(c.pid), c.sent);
        if (!c.window) {
            EXPECT_EQ(desktop->activations().size(), before);
            continue;
        }
        EXPECT_EQ(desktop->activations().back(), c.window);
        EXPECT_EQ(desktop->frontmostPid(), c.pid);
        EXPECT_EQ(desktop->windows().front().windowId, c.window);
    }
    EXPECT_EQ(order(*desktop), (std::vector<std::uint32_t>{4, 3, 1, 2, 5}));
    EXPECT_EQ(apps.activateCalls(), (std::vector<std::int32_t>{20, 30, 40, 0}));
}

TEST(SimDesktopApplications, RefusedUnsentAndIgnoredActivationsLeaveTheDesktopAsItWas) {
    ManualLoop loop;
    auto desktop = std::make_shared<SimDesktop>();
    SimDesktopApplications apps(desktop);
    desktop->setWindows({row(1, 10, 0), row(2, 20, 0)});
    desktop->setFrontmostPid(10);

    apps.refuseActivation(20);
    EXPECT_FALSE(apps.activate(20));
    EXPECT_TRUE(desktop->activations().empty()) << "refused before anything is sent";
    apps.refuseActivation(20, false);

    desktop->setActivationResult(false);
    EXPECT_FALSE(apps.activate(20));
    EXPECT_EQ(desktop->activations(), std::vector<std::uint32_t>{2});
    desktop->setActivationResult(true);

    apps.setActivationTakesEffect(false);
    EXPECT_TRUE(apps.activate(20)) << "sent, whatever the window manager makes of it";
    EXPECT_EQ(desktop->frontmostPid(), 10);
    EXPECT_EQ(order(*desktop), (std::vector<std::uint32_t>{1, 2}));
}

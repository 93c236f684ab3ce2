// The scripted programs behind the simulated windows: activation must pick the window the real
// desktop would and change the desktop the way the window manager does, or the window checks
// tested on it prove nothing.

#include "Platform/Sim/SimDesktopApplications.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Support/ManualLoop.h"

using namespace quillstar;

namespace {

// Layer 0 stands for a normal window and higher layers for the others. The rows are on screen, so
// a choice between two windows of one process rests on layer and position alone.
DesktopWindowRow row(std::uint32_t id, std::int32_t pid, int layer) {
    DesktopWindowRow r;
    r.windowId = id;
    r.pid = pid;
    r.layer = layer;
    r.onScreen = true;
    return r;
}

// The front window comes first, so a raise shows up as an id moving to the start of the list.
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
    // The cases below share this desktop and run in order, each starting from what the last one
    // left.
    desktop->setWindows({row(1, 10, 0), row(2, 20, 3), row(3, 20, 0), row(4, 30, 3), row(5, 30, 20)});
    desktop->setFrontmostPid(10);
    for (const Case& c : {Case{20, true, 3},   // behind its kept-above utility window
                          Case{30, true, 4},   // no normal window: its first
                          Case{40, false, 0},  // no window at all
                          Case{0, false, 0}}) {
        SCOPED_TRACE(c.pid);
        // The log of activations grows across the cases, so a case that sends nothing is checked
        // against the count from before it.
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
    // From 1, 2, 3, 4, 5, raising 3 gives 3, 1, 2, 4, 5 and raising 4 gives 4, 3, 1, 2, 5. The
    // others keep their relative order, and the two failed cases move nothing.
    EXPECT_EQ(order(*desktop), (std::vector<std::uint32_t>{4, 3, 1, 2, 5}));
    // Attempts that found no window are recorded too, pid 0 included.
    EXPECT_EQ(apps.activateCalls(), (std::vector<std::int32_t>{20, 30, 40, 0}));
}

TEST(SimDesktopApplications, RefusedUnsentAndIgnoredActivationsLeaveTheDesktopAsItWas) {
    ManualLoop loop;
    auto desktop = std::make_shared<SimDesktop>();
    SimDesktopApplications apps(desktop);
    desktop->setWindows({row(1, 10, 0), row(2, 20, 0)});
    desktop->setFrontmostPid(10);

    // Three ways to fail, from the earliest stage to the latest: refused before sending, sent
    // without success, and sent successfully but without effect. Each setting is undone before the
    // next, so that the answer comes from the stage being tested.
    apps.refuseActivation(20);
    EXPECT_FALSE(apps.activate(20));
    EXPECT_TRUE(desktop->activations().empty()) << "refused before anything is sent";
    apps.refuseActivation(20, false);

    desktop->setActivationResult(false);
    EXPECT_FALSE(apps.activate(20));
    // The log tells this failure from the refusal above: the request for window 2 went out,
    // although the answer is false as well.
    EXPECT_EQ(desktop->activations(), std::vector<std::uint32_t>{2});
    desktop->setActivationResult(true);

    apps.setActivationTakesEffect(false);
    EXPECT_TRUE(apps.activate(20)) << "sent, whatever the window manager makes of it";
    // Nothing resets the desktop between the attempts, so these two checks cover the three of them
    // together.
    EXPECT_EQ(desktop->frontmostPid(), 10);
    EXPECT_EQ(order(*desktop), (std::vector<std::uint32_t>{1, 2}));
}

// The preparation tests lean on these answers: an open never answers inside the call, answers
// once, at the scripted time, and what it did to the desktop is there when the answer comes.
TEST(SimDesktopApplications, OpeningAnswersLaterThroughTheLoopByDefaultOrAsScripted) {
    ManualLoop loop;
    auto desktop = std::make_shared<SimDesktop>();
    SimDesktopApplications apps(desktop);
    const std::string editor = "org.example.Editor", location = "/usr/share/applications/org.example.Editor.desktop";
    apps.setInstalled(editor, location);
    desktop->setWindows({row(1, 10, 0)});
    apps.refuseActivation(20);

    struct Case {
        std::string what;
        DesktopOpenRequest request;
        std::optional<SimDesktopApplications::OpenScript> script;
        // 0 is an answer on the loop's next run with no time passing.
        double answeredAfter;  // seconds; negative: never
        DesktopOpenResult result;
    };
    bool started = false;
    // The effect of the late case. It leaves the instance's id empty on purpose, for the last
    // check of the test.
    auto start = [&] {
        started = true;
        apps.setRunning(editor, {{.pid = 30}});
    };
    const std::vector<Case> cases = {
        {"launch", {location, DesktopOpenMode::launch}, std::nullopt, 0, {.id = editor}},
        {"reopen of an unreadable entry", {"/nowhere.desktop", DesktopOpenMode::reopen}, std::nullopt, 0,
         {.error = "no desktop entry at /nowhere.desktop"}},
        {"activate", {location, DesktopOpenMode::activate, 10}, std::nullopt, 0, {.id = editor}},
        {"activate refused", {location, DesktopOpenMode::activate, 20}, std::nullopt, 0,
         {.error = "the instance could not be activated"}},
        {"late, as another program", {location, DesktopOpenMode::launch},
         SimDesktopApplications::OpenScript{.delay = 3, .result = DesktopOpenResult{.id = "org.example.Other"},
                                            .effect = start},
         3, {.id = "org.example.Other"}},
        {"never", {location, DesktopOpenMode::launch}, SimDesktopApplications::OpenScript{.never = true}, -1, {}},
    };
    // The cases share one desktop and one set of applications, and the totals after the loop count
    // over all of them. The flag set by the effect is never cleared, so a second case with a
    // positive delay placed after the late one would fail its check that nothing has started.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.script) apps.queueOpen(*c.script);
        std::vector<DesktopOpenResult> answers;
        bool startedAtAnswer = false;
        // The callback writes to locals of this pass, so an answer has to arrive before the pass
        // ends; the loop is run far enough below for that.
        apps.open(c.request, [&](DesktopOpenResult r) {
            answers.push_back(std::move(r));
            startedAtAnswer = started;
        });
        EXPECT_TRUE(answers.empty()) << "answered inside the call";
        if (c.answeredAfter > 0) {
            // For the 3 s case this stops at 2.99 s, where neither the answer nor the effect may
            // have happened.
            loop.advance(c.answeredAfter - 0.01);
            EXPECT_TRUE(answers.empty());
            EXPECT_FALSE(started);
        }
        // The extra 100 s would expose a second answer, or a first one where none is scripted. A
        // negative time counts as 0 here.
        loop.advance(std::max(c.answeredAfter, 0.0) + 100);
        loop.runUntilIdle();
        if (c.answeredAfter < 0) {
            EXPECT_TRUE(answers.empty());
            continue;
        }
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0], c.result);
        if (c.script && c.script->effect) {
            EXPECT_TRUE(startedAtAnswer) << "the effect comes first";
        }
    }
    EXPECT_EQ(apps.unansweredOpens(), 1u);
    // Window 1 belongs to pid 10, from the activate case. The launches, the reopen and the refused
    // activation add nothing.
    EXPECT_EQ(desktop->activations(), std::vector<std::uint32_t>{1}) << "activated at the call";
    ASSERT_EQ(apps.openCalls().size(), cases.size());
    EXPECT_EQ(apps.openCalls()[2].request.instance, 10);
    ASSERT_EQ(apps.running(editor).size(), 1u);
    EXPECT_EQ(apps.running(editor)[0].pid, 30);
    EXPECT_EQ(apps.running(editor)[0].id, editor) << "filled in by the script";
}

#pragma once
// One scripted application with one window (a button and a text field) on the simulated desktop
// and virtual time, a snapshot of that window as an observation leaves it, and the action
// execution run against it with the session's binding check as a switch. The engine's runtime
// is the driver's node fixture, with the test's home as HOME.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Execution/Support/CuaRuntime.h"
#include "Observation/Support/ObservationFixture.h"
#include "Observation/Support/SimTree.h"
#include "Platform/Sim/SimDesktopApplications.h"
#include "Platform/Sim/SimDesktopInput.h"
#include "Quillstar/Execution/ComputerActionExecution.h"
#include "Quillstar/Observation/ComputerObservationState.h"
#include "TestSupport/TempDir.h"

namespace quillstar::test {

inline constexpr std::int32_t kTargetPid = 720;
inline constexpr std::uint32_t kTargetWindowId = 77;
inline constexpr DesktopRect kTargetFrame{100, 100, 800, 600};
inline const std::string kEditor = "org.example.Editor";
inline const std::string kEditorLocation = "/usr/share/applications/org.example.Editor.desktop";
inline const std::string kSnapshotId = "4F1C2A70-0000-4000-8000-000000000001";

// The target window as a snapshot of `appId` names it, observed as a `width` × `height` image.
inline void describeTarget(ComputerAutomation::Snapshot& s, const std::string& appId, const AXElement& window,
                           std::int64_t width = 800, std::int64_t height = 600) {
    s.id = kSnapshotId;
    s.appId = appId;
    s.pid = kTargetPid;
    s.windowId = kTargetWindowId;
    s.window = window;
    s.frame = kTargetFrame;
    s.width = width;
    s.height = height;
}

class ExecutionTest : public ::testing::Test {
public:
    using Access = ComputerAutomationTestAccess;

    ExecutionTest() {
        desktop->setApplication(kTargetPid, app);
        window = tree.element("AXWindow", kTargetFrame);
        tree.set(window, "AXSubrole", "AXStandardWindow");
        tree.set(window, "AXTitle", "Editor");
        button = tree.add(window, "AXButton", "Save", DesktopRect{150, 180, 80, 30});
        field = tree.add(window, "AXTextField", "Name", DesktopRect{300, 180, 200, 30});
        listWindows({window});
        desktop->setWindows({{kTargetWindowId, kTargetPid, 0, kTargetFrame, 1.0, true}});
        desktop->setFrontmostPid(kTargetPid);
        focusWindow(window);
        runAs(kEditor);
    }

    ComputerAutomation::Services services() {
        ComputerAutomation::Services s{desktop, defaults, cua.locations(), desktop, applications};
        s.homeFolder = home.path();
        s.input = input;
        return s;
    }

    // The target process runs under `id` from its desktop file.
    void runAs(const std::string& id) {
        applications->setRunning(runningId, {});
        runningId = id;
        applications->setRunning(id, {{.pid = kTargetPid, .location = kEditorLocation}});
        applications->setIdentifierAt(kEditorLocation, id);
    }
    void listWindows(const std::vector<AXElement>& windows) {
        AXValue::List list;
        for (const AXElement& w : windows) list.emplace_back(w);
        tree.set(app, "AXWindows", list);
    }
    void focusWindow(const AXElement& w) { tree.set(app, "AXFocusedWindow", w); }

    // What a test adds to the snapshot from the scan's nodes, before the engine keeps it.
    using Extend = std::function<void(ComputerAutomation::Snapshot&, const std::vector<Json>& nodes,
                                      const ComputerObservationState::StepCheck& step)>;

    // The snapshot an observation of `appId`'s window leaves, as the engine keeps it.
    void observe(const std::string& appId = kEditor, const Extend& extend = {}) {
        std::vector<Json> nodes;
        ComputerAutomation::ElementTable elements;
        std::int64_t count = 0;
        const double deadline = loop.uptime() + 60;
        auto scanned = run(engine.readTree(window, appId, kTargetFrame, 1.0, isBound(), deadline, 0, count, elements,
                                           nodes));
        ASSERT_TRUE(scanned.ok()) << scanned.errorDescription();
        auto step = ComputerObservationState::stepCheck(engine, binding(), deadline);
        ComputerAutomation::Snapshot s;
        describeTarget(s, appId, window);
        s.scale = 1;
        s.state = ComputerObservationState::normalizeObservationElements(nodes, step).execution;
        s.modalState = ComputerObservationState::normalizeRespectingModalBarrier(nodes, step);
        s.elements = elements;
        if (extend) extend(s, nodes, step);
        Access::snapshot(engine) = s;
        desktop->clearCalls();
    }
    // The snapshot's id of `e`.
    std::string idOf(const AXElement& e) {
        for (const auto& [id, element] : Access::snapshot(engine)->elements)
            if (element == e) return id;
        ADD_FAILURE() << "the element is not in the snapshot";
        return "";
    }
    Json action(const std::string& type, const std::string& appId = kEditor) {
        return Json{{"type", type}, {"snapshotId", kSnapshotId}, {"appId", appId}};
    }

    // Bound while `bound` holds and, when the session gave one, before its deadline.
    std::function<bool()> isBound() {
        return [this] { return bound && (!sessionDeadline || loop.uptime() < *sessionDeadline); };
    }
    ComputerAutomation::Binding binding() { return {isBound(), cancel}; }
    // Records what the session is told: the started reports, the markers and the panel points.
    ComputerActionCallbacks callbacks() {
        return {isBound(),
                [this] {
                    ++startedCount;
                    if (startedError) throw *startedError;
                },
                [this](const Json& marker) { markers.push_back(marker); },
                [this](DesktopPoint point) { panelPoints.push_back(point); }};
    }

    template <typename T>
    Outcome<T> run(Task<T> task) {
        auto outcome = std::make_shared<std::optional<Outcome<T>>>();
        spawn<T>(std::move(task), [outcome](Outcome<T> o) { *outcome = std::move(o); }, cancel);
        EXPECT_TRUE(CuaRuntime::runUntil(loop, engine.cuaRuntime(), [&] { return outcome->has_value(); }))
            << "the task never ended";
        if (outcome->has_value()) return std::move(**outcome);
        Outcome<T> unfinished;
        unfinished.error = std::make_exception_ptr(TextError("never ended"));
        return unfinished;
    }

    Outcome<void> execute(Json actionObject, std::optional<double> deadline = std::nullopt,
                          std::optional<Json> header = std::nullopt) {
        Access::lastExecution(engine) = Json{{"status", "earlier"}};
        return run(ComputerActionExecution::execute(engine, std::move(actionObject), previewBounds, std::move(header),
                                                    deadline, callbacks()));
    }

    // The entry of `actionObject` (window list, binding, rescan), then `path` on the working state
    // as the dispatch hands it over: the snapshot's element as the target and its point. For
    // the steps of the dispatch and the paths on their own.
    using Path = std::function<Task<void>(ComputerActionExecution&)>;
    Outcome<void> runPath(Json actionObject, Path path, std::optional<double> deadline = std::nullopt) {
        return run(pathTask(this, std::move(actionObject), std::move(path), deadline));
    }
    static Task<void> pathTask(ExecutionTest* self, Json actionObject, Path path, std::optional<double> deadline) {
        ComputerActionExecution execution(self->engine, std::move(actionObject), self->previewBounds, std::nullopt,
                                          self->callbacks());
        auto cancelState = co_await currentCancelState();
        execution.binding = {execution.callbacks.isBound, std::move(cancelState)};
        execution.enter(deadline);
        co_await execution.readWindowList();
        co_await execution.bindAndActivate();
        co_await execution.rescanAndCompare();
        execution.targetElement = execution.element;
        execution.point = execution.targetPoint(execution.action, execution.targetElement);
        co_await path(execution);
    }

    // The ending every refused action shares: its error, the record emptied, the epoch given back.
    void expectRefused(const Outcome<void>& outcome, const Failure& expected, bool snapshotKept) {
        EXPECT_EQ(failureOf(outcome.error), expected);
        EXPECT_EQ(Access::snapshot(engine).has_value(), snapshotKept);
        EXPECT_EQ(engine.lastExecution(), Json::object());
        EXPECT_FALSE(engine.activeInputEpoch().has_value());
    }

    // A usable driver build in the home's tools folder.
    void installDriver(const std::string& entry = "cua-driver-1.2.0-linux-x64", bool executable = true) {
        auto path = home.write(".rovuzu/tools/" + entry + "/cua-driver", "#!/bin/sh\n");
        std::filesystem::permissions(path,
                                     executable ? std::filesystem::perms::owner_all
                                                : std::filesystem::perms::owner_read |
                                                      std::filesystem::perms::owner_write,
                                     std::filesystem::perm_options::replace);
    }

    ManualLoop loop;
    std::shared_ptr<SimDesktop> desktop = std::make_shared<SimDesktop>();
    std::shared_ptr<SimUserDefaults> defaults = std::make_shared<SimUserDefaults>();
    std::shared_ptr<SimDesktopApplications> applications = std::make_shared<SimDesktopApplications>(desktop);
    std::shared_ptr<SimDesktopInput> input = std::make_shared<SimDesktopInput>();
    TempDir home;
    CuaRuntime cua{home.path()};
    ComputerAutomation engine{services()};
    std::shared_ptr<CancelState> cancel = std::make_shared<CancelState>();
    SimTree tree{desktop, kTargetPid, DesktopRect{150, 180, 80, 30}};
    AXElement app = desktop->makeElement(kTargetPid);
    AXElement window, button, field;
    std::string runningId = kEditor;
    bool bound = true;
    std::optional<double> sessionDeadline;
    // The session's side of one action.
    std::optional<Json> previewBounds;               // the request's "preview" "bounds"
    std::optional<ComputerControlError> startedError;  // the started report fails with it
    int startedCount = 0;
    std::vector<Json> markers;
    std::vector<DesktopPoint> panelPoints;
};

}  // namespace quillstar::test

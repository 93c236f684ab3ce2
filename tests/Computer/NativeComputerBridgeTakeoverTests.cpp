// The user taking the controlled window back, on the simulated desktop and virtual time: a
// press into the approved window while its action runs revokes the snapshots, tells the box
// ("paused", both windows) and pauses or clears the panel's preview; presses elsewhere, posted
// by the application, or outside an approved action change nothing, and a takeover that cannot
// be recorded switches control off.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "Computer/Support/PipelineFixture.h"
#include "Quillstar/Computer/ComputerDesktopPointer.h"
#include "Support/Crypto.h"

using namespace quillstar;
using namespace quillstar::test;

namespace {

constexpr std::uint32_t kWindow = 4242;  // the snapshot's window in the engine's script
constexpr std::int32_t kOwner = 311;
constexpr std::uint32_t kTag = 9001;
// Read at run time, so it is const and not constexpr. Rows given this pid stand for windows of the
// application under test itself.
const std::int32_t kOwnPid = static_cast<std::int32_t>(::getpid());
constexpr const char* kPausedText = "目标窗口正在被操作，已撤销旧快照；请重新观察后继续";

// The parameters take the bounds before the layer so that the layer can default to 0, while the
// aggregate wants the layer first; keep the two orders apart when adding a field.
DesktopWindowRow row(std::uint32_t id, std::int32_t pid, DesktopRect bounds, int layer = 0) {
    return {id, pid, layer, bounds, 1.0, true};
}
const DesktopWindowRow kApproved = row(kWindow, kOwner, {100, 100, 800, 600});
const DesktopPoint kInside{400, 400};

// Each case needs an action that is still running when the press arrives. startAction builds that
// state, press delivers the mouse event, and pausedLogs, resets and panel read the three places
// where a takeover shows.
class TakeoverTest : public PipelineFixture {
protected:
    // The set of pointer window numbers is reached through a static call and outlives the fixture,
    // so a tag left in it would change how later tests judge a press.
    ~TakeoverTest() override { ComputerDesktopPointer::pointerWindowNumbers().erase(kTag); }

    // A linked bridge whose approved action on the editor's window is under way (the engine
    // takes 3 s over it), with `front` stacked above that window.
    void startAction(std::vector<DesktopWindowRow> front = {}) {
        // The engine is set before makeBridge so that the new bridge works with it. Its execute
        // reply is due after 3 s of virtual time, and the helper does not advance the clock after
        // sending the request, so the action stays under way.
        engine = std::make_shared<ScriptedComputerEngine>(
            script(Json::array({observed()}), Json::array({Json{{"delay", 3}}})));
        makeBridge();
        // The records of an earlier case would be sent again on the new link.
        std::filesystem::remove_all(outboxFolder());
        // Rows run from front to back. Appending the approved window last puts the caller's rows
        // above it.
        front.push_back(kApproved);
        platform->desktop->setWindows(std::move(front));
        // Turned on again here because a case may have made the list unreadable before starting
        // another action.
        platform->desktop->setWindowListReadable(true);
        link();
        // The execute request must carry a snapshot the bridge has handed out, so the observation
        // comes first.
        auto snapshot = observe("r1");
        send(request("r2", "execute", executeArgs(snapshot, grant("g1"))));
        // A fatal assertion only returns from this helper, not from the test. Callers therefore
        // wrap the call in ASSERT_NO_FATAL_FAILURE, or they would go on without a running action.
        ASSERT_TRUE(Access::hasComputerAction(*bridge));
        ASSERT_EQ(Access::interactionWindow(*bridge), (ComputerTakeoverPolicy::WindowIdentity{kWindow, kOwner}));
    }
    void press(std::optional<DesktopPoint> at, bool own = false) {
        platform->mouseMonitor->deliver({.location = at, .button = 1, .ownInput = own});
    }
    // Reads the frames sent to the box, not the stored records; recordsWithStatus covers those.
    // The defaults in value() let frames without a kind or status pass through unmatched.
    std::vector<Json> pausedLogs() {
        std::vector<Json> out;
        for (const auto& m : frames())
            if (m.value("kind", "") == "log" && m.value("status", "") == "paused") out.push_back(m);
        return out;
    }
    std::size_t resets() const { return engineCalls("resetObservation").size(); }
    // Taken from the back because cases that build several bridges get a journal for each one, and
    // the newest belongs to the current bridge.
    PanelJournal& panel() { return *panels.back(); }
};

}  // namespace

TEST_F(TakeoverTest, UserClickIntoTheApprovedWindowRevokesTheSnapshotsAndPausesTheTask) {
    ASSERT_NO_FATAL_FAILURE(startAction());
    // The browser's snapshot is planted by hand, since the scripted action only concerns the
    // editor. It shows that a takeover of a native window revokes the page snapshot too.
    Access::browserObservation(*bridge) = Json{{"snapshotId", "page-1"}};
    Access::browserSnapshotTask(*bridge) = kTask;
    Access::browserSnapshotSession(*bridge) = kSession;
    // Linking and observing may have reset the engine already, so only the difference is compared.
    const auto resetsBefore = resets();

    press(kInside);

    auto logs = pausedLogs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0]["message"], kPausedText);
    EXPECT_EQ(logs[0]["taskId"], kTask);
    EXPECT_EQ(logs[0]["sessionId"], kSession);
    EXPECT_EQ(logs[0]["appId"], kEditor);
    // Target and clicked window are equal here because the press landed on the approved window
    // itself.
    EXPECT_EQ(logs[0]["targetWindowId"], kWindow);
    EXPECT_EQ(logs[0]["clickedWindowId"], kWindow);
    EXPECT_FALSE(logs[0].contains("code"));
    // The same takeover is checked a second time as a stored record, which has to name both
    // windows just as the frame does.
    auto stored = recordsWithStatus("paused");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].targetWindowId, kWindow);
    EXPECT_EQ(stored[0].clickedWindowId, kWindow);

    EXPECT_EQ(resets(), resetsBefore + 1);
    EXPECT_FALSE(engine->snapshot());
    EXPECT_FALSE(Access::hasComputerAction(*bridge));
    EXPECT_FALSE(Access::interactionWindow(*bridge));
    EXPECT_FALSE(Access::snapshotTask(*bridge));
    EXPECT_FALSE(Access::snapshotSession(*bridge));
    EXPECT_FALSE(Access::browserObservation(*bridge));
    EXPECT_FALSE(Access::browserSnapshotTask(*bridge));
    EXPECT_FALSE(Access::browserSnapshotSession(*bridge));
    // The task goes on once the box has observed again.
    EXPECT_FALSE(bridge->stoppedTasks().contains(kTask));
    EXPECT_TRUE(bridge->isEnabled());
    EXPECT_TRUE(bridge->isConnected());
    EXPECT_TRUE(panel().called("pausePreview:目标窗口已变化 · 等待重新观察"));

    // Revoked once: the next press finds no action under way.
    press(kInside);
    EXPECT_EQ(pausedLogs().size(), 1u);
    EXPECT_EQ(resets(), resetsBefore + 1);
}

TEST_F(TakeoverTest, OnlyAUsersPressOnTheApprovedWindowItselfCounts) {
    // Covers x from 380 to 500 and y from 380 to 412, so kInside at (400, 400) falls in it. Rows
    // with these bounds lie between the press and the approved window.
    const DesktopRect over{380, 380, 120, 32};
    // Takes a pointer to member, so one lambda can empty fields of different types. The row's
    // bounds end at (10, 10), far from the press: it is the missing field, not an overlap, that
    // makes these cases not count.
    auto missing = [](auto field) {
        DesktopWindowRow r = row(77, 500, {0, 0, 10, 10});
        r.*field = std::nullopt;
        return r;
    };
    struct Case {
        const char* name;
        std::vector<DesktopWindowRow> front;  // stacked above the approved window
        std::optional<DesktopPoint> at;
        bool own;
        // True means one "paused" frame, no action left and no snapshot task; false means that all
        // three stay as they were.
        bool counts;
    };
    const std::vector<Case> cases{
        {"into the window", {}, kInside, false, true},
        {"posted by the application", {}, kInside, true, false},
        {"with no location", {}, std::nullopt, false, false},
        {"outside the window", {}, DesktopPoint{50, 50}, false, false},
        {"on the desktop pointer's tag over the window", {row(kTag, kOwnPid, over, 3)}, kInside, false, true},
        // Only this process's tags are passed over.
        {"on another program's window carrying a tag's number", {row(kTag, 500, over)}, kInside, false, false},
        {"on the control panel over the window", {row(9002, kOwnPid, {300, 300, 420, 620}, 3)}, kInside, false,
         false},
        {"on a floating window over the window", {row(9003, 500, over, 3)}, kInside, false, false},
        {"on another window of the same program", {row(4243, kOwner, over)}, kInside, false, false},
        {"with a row lacking its process", {missing(&DesktopWindowRow::pid)}, kInside, false, false},
        {"with a row lacking its bounds", {missing(&DesktopWindowRow::bounds)}, kInside, false, false},
        {"with a row lacking its layer", {missing(&DesktopWindowRow::layer)}, kInside, false, false},
        {"with a row lacking its alpha", {missing(&DesktopWindowRow::alpha)}, kInside, false, false},
    };
    // Registered for the whole table, so the two cases with kTag differ in the owning process and
    // the layer, not in whether the number is known.
    ComputerDesktopPointer::pointerWindowNumbers().insert(kTag);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new bridge and link for each row keeps one case's takeover from ending the action the
        // next one needs.
        ASSERT_NO_FATAL_FAILURE(startAction(c.front));
        press(c.at, c.own);
        EXPECT_EQ(pausedLogs().size(), c.counts ? 1u : 0u);
        EXPECT_EQ(Access::hasComputerAction(*bridge), !c.counts);
        EXPECT_EQ(Access::snapshotTask(*bridge).has_value(), !c.counts);
    }

    ASSERT_NO_FATAL_FAILURE(startAction());
    // Made unreadable only after the action has started. The press would otherwise count, as the
    // first row of the table shows, so the unreadable list alone keeps the action alive.
    platform->desktop->setWindowListReadable(false);
    press(kInside);
    EXPECT_TRUE(pausedLogs().empty()) << "an unreadable window list";
    EXPECT_TRUE(Access::hasComputerAction(*bridge));
}

// Covers both sides of the approved period: before an action is granted and after it has returned.
// startAction is not used because it would leave an action running.
TEST_F(TakeoverTest, APressOutsideAnApprovedActionChangesNothing) {
    engine = std::make_shared<ScriptedComputerEngine>(script());
    makeBridge();
    platform->desktop->setWindows({kApproved});
    link();
    auto snapshot = observe("r1");

    // Observed, nothing approved yet.
    auto resetsBefore = resets();
    press(kInside);
    EXPECT_TRUE(pausedLogs().empty());
    EXPECT_EQ(Access::snapshotTask(*bridge), kTask);
    EXPECT_TRUE(engine->snapshot());
    EXPECT_EQ(resets(), resetsBefore);

    // The action has returned.
    send(request("r2", "execute", executeArgs(snapshot, grant("g1"))));
    // Without a successful answer the second half could be pressing during a running action, which
    // is a different case.
    ASSERT_TRUE(response("r2").value("ok", false));
    // Taken again because the action itself may have reset the engine since the first count.
    resetsBefore = resets();
    press(kInside);
    EXPECT_TRUE(pausedLogs().empty());
    EXPECT_EQ(Access::snapshotTask(*bridge), kTask);
    EXPECT_TRUE(engine->snapshot());
    EXPECT_EQ(resets(), resetsBefore);
}

TEST_F(TakeoverTest, DesktopModeApplicationsPauseThePreviewOthersClearIt) {
    struct Case {
        const char* name;
        // No value means that nothing is stored for the application, which has to act like a
        // stored true.
        std::optional<bool> stored;
        const char* call;
    };
    const std::vector<Case> cases{
        {"desktop mode by default", std::nullopt, "pausePreview:目标窗口已变化 · 等待重新观察"},
        {"desktop mode stored on", true, "pausePreview:目标窗口已变化 · 等待重新观察"},
        {"desktop mode stored off", false, "clearPreview:目标窗口已变化 · 等待重新观察，预览已清除"},
    };
    // The setting is kept per application, with the application's id as the end of the key.
    const std::string key = std::string("FernhillDesktopV2Enabled.") + kEditor;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing the key matters as much as setting it: a value left by an earlier case or run
        // would hide the default.
        if (c.stored) platform->defaults->set(key, PropertyValue(*c.stored));
        else platform->defaults->remove(key);
        ASSERT_NO_FATAL_FAILURE(startAction());
        press(kInside);
        ASSERT_EQ(pausedLogs().size(), 1u);
        EXPECT_TRUE(panel().called(c.call)) << panel().labels.back();
        // The label is what follows the first colon. "pausePreview" and "clearPreview" both have
        // 12 characters, so the text starts at index 13.
        EXPECT_EQ(panel().labels.back(), std::string(c.call).substr(std::string(c.call).find(':') + 1));
    }
}

TEST_F(TakeoverTest, ATakeoverThatCannotBeRecordedSwitchesControlOffAfterRevoking) {
    ASSERT_NO_FATAL_FAILURE(startAction());
    // Installed after startAction so that the records of linking and starting the action are
    // written normally and do not use up the single failure.
    auto faults = faultyOutbox();
    faults->fail = 1;  // the "paused" record only
    // Held before the press, because switching off makes the bridge give up its socket while the
    // test still needs its close code.
    auto& box = sockets.last();

    press(kInside);

    // Revoking does not depend on the record: the snapshots are gone even though writing "paused"
    // failed.
    EXPECT_FALSE(engine->snapshot());
    EXPECT_FALSE(Access::snapshotTask(*bridge));
    EXPECT_FALSE(bridge->isEnabled());
    EXPECT_TRUE(bridge->logFault());
    EXPECT_EQ(bridge->errorMessage(), "无法保存接管记录，电脑控制已关闭");
    EXPECT_EQ(stateEvents().back()["error"], "无法保存接管记录，电脑控制已关闭");
    EXPECT_TRUE(recordsWithStatus("paused").empty());
    // Only one write fails, so the record of the switch-off that follows gets through and carries
    // the reason.
    auto disabled = recordsWithStatus("disabled");
    ASSERT_EQ(disabled.size(), 1u);
    EXPECT_EQ(disabled[0].message, "无法保存接管记录，电脑控制已关闭");
    EXPECT_EQ(box.closeCode(), 1001);
    EXPECT_TRUE(panel().closed);
    EXPECT_FALSE(panel().called("pausePreview:目标窗口已变化 · 等待重新观察"));
}

TEST_F(TakeoverTest, AFullOutboxSwitchesControlOffAfterRevoking) {
    ASSERT_NO_FATAL_FAILURE(startAction());
    // The folder's limit of 5000 record files, reached with records of another account.
    std::size_t files = 0;
    // Counts the files already there, so that the loop below ends exactly at the limit. With 3
    // present it adds 4997.
    for (const auto& e : std::filesystem::directory_iterator(outboxFolder()))
        if (e.path().extension() == ".json") ++files;
    for (; files < ComputerLogOutbox::kFileLimit; ++files)
        std::ofstream(outboxFolder() / (makeUuid() + ".json")) << "";
    // Compared after the press to show that neither the takeover nor the switch-off added a
    // record.
    const auto before = records().size();
    auto& box = sockets.last();

    press(kInside);

    EXPECT_FALSE(engine->snapshot());
    EXPECT_FALSE(Access::snapshotTask(*bridge));
    EXPECT_FALSE(Access::hasComputerAction(*bridge));
    EXPECT_TRUE(pausedLogs().empty());
    EXPECT_FALSE(bridge->isEnabled());
    EXPECT_TRUE(bridge->logFault());
    EXPECT_EQ(box.closeCode(), 1001);
    EXPECT_EQ(records().size(), before) << "nothing more could be written";
    // The switch-off's own records are refused as well; the last of them names itself.
    EXPECT_EQ(bridge->errorMessage(), "无法保存电脑操作记录，已暂停电脑控制");
}

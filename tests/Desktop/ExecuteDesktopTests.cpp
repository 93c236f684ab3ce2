// Actions on the real desktop up to their dispatch: the observed fixture window is brought to
// the front from behind another window, and a window that was moved or minimised since its
// observation is refused and left as it is. Changed with wmctrl and xdotool, checked against
// xdotool, xprop and xwininfo.

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "Desktop/ClientWindow.h"
#include "Desktop/DesktopSession.h"
#include "Observation/Support/ObservationFixture.h"
#include "Platform/Gtk/X11Applications.h"
#include "Platform/Gtk/X11Input.h"
#include "Platform/Sim/SimDesktopInput.h"
#include "Platform/Sim/SimUserDefaults.h"
#include "Quillstar/Execution/ComputerActionExecution.h"
#include "Quillstar/Execution/ComputerAutomationEngine.h"
#include "Support/MainLoop.h"
#include "Support/Task.h"

using namespace quillstar;
using namespace quillstar::test;

namespace {

const std::string kAppId = "org.quillstar.DesktopFixture";
const std::string kMainTitle = "Quillstar Fixture";
const std::string kGeometryChanged = "同一窗口的几何或最小化状态已变化，未派发动作";
const std::string kFocusChanged = "前台输入窗口已变化，未继续投递";

// How a delivery step ended: nothing when it went through.
std::optional<Failure> refusalOf(const std::function<void()>& step) {
    try {
        step();
    } catch (const ComputerControlError& e) {
        return failureOf(e);
    }
    return std::nullopt;
}

bool minimised(std::uint32_t window) {
    return shell("xprop -id " + std::to_string(window) + " _NET_WM_STATE").out.find("_NET_WM_STATE_HIDDEN") !=
           std::string::npos;
}

// An X window's origin and size on the screen.
struct Frame {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Frame&) const = default;
    friend void PrintTo(const Frame& f, std::ostream* os) {
        *os << f.width << "x" << f.height << "+" << f.x << "+" << f.y;
    }
};

// The X window's frame as xwininfo reads it.
Frame xGeometry(std::uint32_t window) {
    Ran r = shell("xwininfo -id " + std::to_string(window));
    auto value = [&](const std::string& key) {
        auto at = r.out.find(key);
        return at == std::string::npos ? -100000 : std::atoi(r.out.c_str() + at + key.size());
    };
    return {value("Absolute upper-left X:"), value("Absolute upper-left Y:"), value("Width:"), value("Height:")};
}

class ExecuteDesktop : public DesktopTest {
protected:
    void SetUp() override {
        DesktopTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        applications_ = std::make_shared<gtk::X11Applications>(windows_);
        input_ = std::make_shared<SimDesktopInput>();
        input_->setCanPostToProcess(false);
        std::string pattern = (std::filesystem::temp_directory_path() / "quillstar-execute-XXXXXX").string();
        if (mkdtemp(pattern.data())) home_ = pattern;
        engine_ = makeEngine(input_);
    }
    std::unique_ptr<ComputerAutomationEngine> makeEngine(std::shared_ptr<DesktopInput> input) {
        std::shared_ptr<DesktopAccessibility> borrowed(ax_.get(), [](DesktopAccessibility*) {});
        ComputerAutomation::Services services{borrowed, std::make_shared<SimUserDefaults>(), {}, windows_,
                                              applications_};
        // No background driver: every action here goes the foreground way.
        services.homeFolder = home_;
        services.input = std::move(input);
        return std::make_unique<ComputerAutomationEngine>(std::move(services));
    }
    void TearDown() override {
        engine_.reset();
        applications_.reset();
        std::error_code ignored;
        if (!home_.empty()) std::filesystem::remove_all(home_, ignored);
        DesktopTest::TearDown();
    }

    // The fixture's main window observed with the session's engine; its snapshot id.
    std::string observeFixture() {
        std::optional<Outcome<Json>> outcome;
        spawn<Json>(engine_->observe(
                        kAppId, true, false, [] { return true; }, [](const std::string&) {},
                        [](const ComputerReadDiagnostic&) {}),
                    [&outcome](Outcome<Json> o) { outcome = std::move(o); });
        EXPECT_TRUE(spinUntil([&] { return outcome.has_value(); }, 90)) << "the observation never ended";
        if (!outcome) return {};
        EXPECT_FALSE(outcome->error) << ::testing::PrintToString(failureOf(outcome->error));
        if (outcome->error) return {};
        const Json& reply = *outcome->value;
        EXPECT_EQ(reply.value("windowId", std::string()), std::to_string(xWindow(kMainTitle)));
        return reply.value("snapshot", std::string());
    }

    // A click on the observed window at image pixels (x, y), with no element: it needs the
    // window in front. How it ended, and whether it got as far as its first input.
    struct Executed {
        std::optional<Failure> failure;
        bool dispatchStarted = false;
    };
    Executed clickAt(const std::string& snapshotId, int x, int y) {
        Json action = {{"type", "click"}, {"x", x}, {"y", y}, {"snapshotId", snapshotId}, {"appId", kAppId}};
        std::optional<Outcome<void>> outcome;
        Executed result;
        ComputerExecutionBinding binding;
        binding.isBound = [] { return true; };
        spawn<void>(engine_->execute(std::move(action), std::nullopt, std::nullopt, MainLoop::main().uptime() + 30,
                                     [&result] { result.dispatchStarted = true; }, std::move(binding)),
                    [&outcome](Outcome<void> o) { outcome = std::move(o); });
        EXPECT_TRUE(spinUntil([&] { return outcome.has_value(); }, 40)) << "the action never ended";
        if (outcome) result.failure = failureOf(outcome->error);
        return result;
    }

    std::shared_ptr<gtk::X11Applications> applications_;
    std::shared_ptr<SimDesktopInput> input_;
    std::unique_ptr<ComputerAutomationEngine> engine_;
    std::filesystem::path home_;
};

}  // namespace

TEST_F(ExecuteDesktop, AWindowBehindAnotherIsRaisedAndActivatedBeforeTheAction) {
    ASSERT_NO_FATAL_FAILURE(startFixture());
    const std::uint32_t xid = xWindow(kMainTitle);
    ASSERT_NE(xid, 0u);
    const std::string snapshotId = observeFixture();
    ASSERT_FALSE(snapshotId.empty());

    // Another program's window over the fixture, in front and focused.
    const Frame at = xGeometry(xid);
    ClientWindow cover({.title = "Cover", .x = at.x, .y = at.y, .width = at.width, .height = at.height});
    ASSERT_TRUE(windows_->activateWindow(cover.id()));
    ASSERT_TRUE(spinUntil([&] {
        auto stacking = stackingBottomToTop();
        return activeXWindow() == cover.id() && !stacking.empty() && stacking.back() == cover.id();
    }))
        << shell("xprop -root _NET_CLIENT_LIST_STACKING _NET_ACTIVE_WINDOW").out;

    Executed executed = clickAt(snapshotId, 400, 300);
    // The dispatch is the next step; the action gets that far only with its window in front.
    EXPECT_EQ(executed.failure, failure("EXECUTION_FAILED", "不支持的电脑操作"));
    EXPECT_EQ(activeXWindow(), xid) << shell("xdotool getactivewindow getwindowname").out;
    auto stacking = stackingBottomToTop();
    auto fixtureAt = std::find(stacking.begin(), stacking.end(), xid);
    auto coverAt = std::find(stacking.begin(), stacking.end(), cover.id());
    ASSERT_NE(fixtureAt, stacking.end());
    ASSERT_NE(coverAt, stacking.end());
    EXPECT_GT(fixtureAt, coverAt) << "the fixture's window lies above the cover";
    EXPECT_FALSE(executed.dispatchStarted);
    EXPECT_TRUE(input_->posted().empty());
    EXPECT_EQ(xGeometry(xid), at) << "activating moves nothing";
}

TEST_F(ExecuteDesktop, AWindowMovedOrMinimisedSinceItsObservationIsRefusedAndLeftAsItIs) {
    ASSERT_NO_FATAL_FAILURE(startFixture());
    const std::uint32_t xid = xWindow(kMainTitle);
    ASSERT_NE(xid, 0u);
    const std::string id = std::to_string(xid);
    struct Case {
        const char* what;
        std::function<bool(const Frame& observed)> change;  // false when the change did not take
        std::function<void(const Frame& changed)> expectKept;
    } cases[] = {
        // First the move: the minimised window stays so.
        {"moved by one pixel",
         [&](const Frame& observed) {
             // Static gravity: the position is the window's own, not its frame's.
             shell("wmctrl -i -r " + id + " -e 10," + std::to_string(observed.x + 1) + "," +
                   std::to_string(observed.y) + ",-1,-1");
             const Frame wanted{observed.x + 1, observed.y, observed.width, observed.height};
             return spinUntil([&] { return xGeometry(xid) == wanted; }, 10);
         },
         [&](const Frame& changed) {
             EXPECT_EQ(xGeometry(xid), changed) << "neither moved back nor resized";
             EXPECT_FALSE(minimised(xid));
         }},
        {"minimised",
         [&](const Frame&) {
             shell("xdotool windowminimize --sync " + id);
             return spinUntil([&] { return minimised(xid); }, 10);
         },
         [&](const Frame&) {
             EXPECT_TRUE(minimised(xid)) << "not shown again";
             EXPECT_NE(activeXWindow(), xid);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(windows_->activateWindow(xid));
        ASSERT_TRUE(spinUntil([&] { return activeXWindow() == xid; }));
        const std::string snapshotId = observeFixture();
        ASSERT_FALSE(snapshotId.empty());
        const Frame observed = xGeometry(xid);
        ASSERT_TRUE(c.change(observed));
        const Frame changed = xGeometry(xid);
        input_->clear();

        Executed executed = clickAt(snapshotId, 400, 300);
        EXPECT_EQ(executed.failure, failure("WINDOW_GEOMETRY_CHANGED", kGeometryChanged));
        EXPECT_FALSE(executed.dispatchStarted);
        EXPECT_TRUE(input_->posted().empty());
        // Anything the refusal set going would have reached the window manager by now.
        settle(0.3);
        c.expectKept(changed);
    }
}

TEST_F(ExecuteDesktop, CheckedInputReachesTheObservedWindowOnlyWhileItHasTheFocus) {
    ASSERT_NO_FATAL_FAILURE(startFixture());
    auto input = std::make_shared<gtk::X11Input>();
    engine_ = makeEngine(input);
    const std::uint32_t xid = xWindow(kMainTitle);
    ASSERT_NE(xid, 0u);
    ASSERT_TRUE(windows_->activateWindow(xid));
    ASSERT_TRUE(spinUntil([&] { return activeXWindow() == xid; }));
    ASSERT_FALSE(observeFixture().empty());
    const auto& snapshot = engine_->automation().snapshot();
    ASSERT_TRUE(snapshot);

    int started = 0;
    auto execution = [&] {
        ComputerActionCallbacks callbacks;
        callbacks.isBound = [] { return true; };
        callbacks.recordDispatchStarted = [&started] { ++started; };
        auto e = std::make_unique<ComputerActionExecution>(engine_->automation(), Json{{"type", "click"}},
                                                           std::nullopt, std::nullopt, std::move(callbacks));
        e->snapshot = *snapshot;
        return e;
    };
    // The button as the observation recorded it, aimed at its frame's centre.
    const AXElement button = find(application(), "AXButton", "Press me");
    ASSERT_TRUE(button);
    ASSERT_TRUE(std::any_of(snapshot->elements.begin(), snapshot->elements.end(),
                            [&](const auto& entry) { return entry.second == button; }));
    auto clicking = execution();
    const DesktopPoint at = clicking->targetPoint(Json::object(), button);

    // The fixture's window in front: one click, the hook once before the first event.
    std::size_t seen = lines_.size();
    EXPECT_EQ(refusalOf([&] {
                  clicking->postMouseEvent(DesktopInputEventType::leftMouseDown, at, 0, 1, 0);
                  EXPECT_EQ(started, 1);
                  clicking->postMouseEvent(DesktopInputEventType::leftMouseUp, at, 0, 1, 0);
              }),
              std::nullopt);
    EXPECT_TRUE(spinUntil([&] { return std::count(lines_.begin() + static_cast<long>(seen), lines_.end(),
                                                  "clicked Press me") > 0; }, 10));
    settle(0.3);
    EXPECT_EQ(std::count(lines_.begin() + static_cast<long>(seen), lines_.end(), "clicked Press me"), 1);
    EXPECT_EQ(started, 1);
    EXPECT_TRUE(clicking->dispatchStarted);

    // Another window active, clear of the button: what would reach the fixture is held back.
    ClientWindow cover({.title = "Cover", .x = 0, .y = 0, .width = 120, .height = 80});
    ASSERT_TRUE(windows_->activateWindow(cover.id()));
    ASSERT_TRUE(spinUntil([&] { return activeXWindow() == cover.id(); }));
    const Frame over = xGeometry(cover.id());
    ASSERT_FALSE(at.x >= over.x && at.x < over.x + over.width && at.y >= over.y && at.y < over.y + over.height)
        << "the cover lies over the button";
    DesktopInputEvent key;
    key.type = DesktopInputEventType::keyDown;
    key.keyCode = 0x00;  // A
    const struct {
        const char* what;
        std::function<void(ComputerActionExecution&)> deliver;
    } rows[] = {
        {"a button press", [&](ComputerActionExecution& e) {
             e.postMouseEvent(DesktopInputEventType::leftMouseDown, at, 0, 1, 0);
         }},
        // Nothing goes to one process only on X11, so a key takes the foreground way as well.
        {"a key", [&](ComputerActionExecution& e) { e.deliverCheckedEvent(key); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        started = 0;
        seen = lines_.size();
        auto refused = execution();
        EXPECT_EQ(refusalOf([&] { row.deliver(*refused); }), failure("WINDOW_FOCUS_CHANGED", kFocusChanged));
        EXPECT_EQ(started, 0);
        EXPECT_FALSE(refused->dispatchStarted);
        settle(0.3);
        EXPECT_EQ(std::vector<std::string>(lines_.begin() + static_cast<long>(seen), lines_.end()),
                  std::vector<std::string>{});
    }
    input->endAction();
}

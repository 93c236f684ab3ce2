// Actions on the real desktop, from the observed fixture window to what reaches it: the window
// is brought to the front from behind another one, a window moved or minimised since its
// observation is refused and left as it is, and approved clicks, drags, scrolls, moves and keys
// arrive as the fixture and the desktop tell (its printed input, pyatspi, xdotool, xprop and
// xwininfo), each acting on a snapshot of its own as the session takes them.

#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "Desktop/ClientWindow.h"
#include "Desktop/DesktopSession.h"
#include "Observation/Support/ObservationFixture.h"
#include "Platform/Gtk/X11Input.h"
#include "Platform/Sim/SimDesktopInput.h"
#include "Quillstar/Execution/ComputerActionExecution.h"
#include "Quillstar/Execution/ComputerAutomationEngine.h"
#include "Support/MainLoop.h"
#include "Support/Task.h"

using namespace quillstar;
using namespace quillstar::test;

namespace {

// Reads "The same window's geometry or minimised state has changed, no action dispatched". It is
// compared together with the code WINDOW_GEOMETRY_CHANGED, so the wording is part of what the test
// pins down.
const std::string kGeometryChanged = "同一窗口的几何或最小化状态已变化，未派发动作";
// Reads "The foreground input window has changed, delivery was not continued", and goes with the
// code WINDOW_FOCUS_CHANGED.
const std::string kFocusChanged = "前台输入窗口已变化，未继续投递";

// How a delivery step ended: nothing when it went through.
std::optional<Failure> refusalOf(const std::function<void()>& step) {
    // Just the control error becomes a value to compare. An exception of another type passes
    // through and fails the test that called the step.
    try {
        step();
    } catch (const ComputerControlError& e) {
        return failureOf(e);
    }
    return std::nullopt;
}

// Reads the window manager's published state through xprop, not through the desktop services under
// test. Output without the hidden atom counts as not minimised, so callers that wait for a
// minimise must poll.
bool minimised(std::uint32_t window) {
    return shell("xprop -id " + std::to_string(window) + " _NET_WM_STATE").out.find("_NET_WM_STATE_HIDDEN") !=
           std::string::npos;
}

// An X window's origin and size on the screen.
struct Frame {
    int x = 0, y = 0, width = 0, height = 0;
    // Compares all four fields, so one equality check covers both a move and a resize.
    bool operator==(const Frame&) const = default;
    // GoogleTest finds this by argument-dependent lookup and uses it in failure messages. A 640 by
    // 480 window at (10, 50) prints as 640x480+10+50.
    friend void PrintTo(const Frame& f, std::ostream* os) {
        *os << f.width << "x" << f.height << "+" << f.x << "+" << f.y;
    }
};

// The X window's frame as xwininfo reads it.
Frame xGeometry(std::uint32_t window) {
    Ran r = shell("xwininfo -id " + std::to_string(window));
    // Finds the label in the output and lets atoi skip the blanks after it and stop at the line's
    // end: "Width: 640" gives 640. A label that is not there gives -100000, far off any real
    // position or size, so a comparison with a real frame fails.
    auto value = [&](const std::string& key) {
        auto at = r.out.find(key);
        return at == std::string::npos ? -100000 : std::atoi(r.out.c_str() + at + key.size());
    };
    // The labels need the word "Absolute", because xwininfo also prints upper-left positions
    // relative to the parent window.
    return {value("Absolute upper-left X:"), value("Absolute upper-left Y:"), value("Width:"), value("Height:")};
}

// Each test starts with an engine over simulated input, which records events and sends none to the
// desktop. Tests that need the fixture to receive input replace engine_ with one over X11Input,
// and from then on input_ records nothing.
class ExecuteDesktop : public EngineDesktopTest {
protected:
    void SetUp() override {
        EngineDesktopTest::SetUp();
        // A skip or fatal failure in the base SetUp returns from that function alone, so it has to
        // be checked here before an engine is built on a session that is not there.
        if (IsSkipped() || HasFatalFailure()) return;
        input_ = std::make_shared<SimDesktopInput>();
        // Makes the simulation behave like X11, where no event can be sent to a single process.
        // Its events then take the system route, which the first test checks.
        input_->setCanPostToProcess(false);
        // No background driver: every action here goes the foreground way.
        engine_ = makeEngine(input_);
    }

    // The fixture's main window observed with the session's engine: the reply, empty when the
    // observation failed.
    Json observe() {
        // The qualified name is required: this method hides the base's observe, and an unqualified
        // call would recurse without end.
        Json reply = EngineDesktopTest::observe();
        // An empty reply is handed on unchecked. Callers see it as an empty snapshot id or as
        // missing elements and fail there, nearer to the cause.
        if (!reply.empty()) {
            EXPECT_EQ(reply.value("windowId", std::string()), std::to_string(xWindow(kFixtureTitle)));
        }
        return reply;
    }
    // Its snapshot id.
    std::string observeFixture() { return observe().value("snapshot", std::string()); }

    // A click on the observed window at image pixels (x, y), with no element: it needs the
    // window in front.
    Executed clickAt(const std::string& snapshotId, int x, int y) {
        // The snapshot id is the one thing passed on from the reply. Without an elementId in the
        // action there is no control to press through accessibility, so the click has to go by
        // pointer.
        return act(Json{{"snapshot", snapshotId}}, Json{{"type", "click"}, {"x", x}, {"y", y}});
    }

    // Starts the fixture with real input, its main window in front.
    void startWithRealInput(int rows = 3) {
        // An ASSERT inside a helper leaves that helper alone, hence the wrapper here and around
        // each call of this method. The engine is swapped before any observation, because a
        // snapshot belongs to the engine that took it.
        ASSERT_NO_FATAL_FAILURE(startFixture(rows));
        engine_ = makeEngine(std::make_shared<gtk::X11Input>());
        ASSERT_NO_FATAL_FAILURE(bringToFront());
    }

    // The centre of the element's bounds, in image pixels.
    static std::pair<int, int> centreOf(const Json& element) {
        // An element that was not found arrives as an empty object. The point (-1, -1) lies
        // outside the image, so it cannot pass for a real control's centre.
        if (!element.contains("bounds")) return {-1, -1};
        const Json& b = element["bounds"];
        // The halves are cut off, not rounded: x 10 with width 25 gives 22.5 and so 22. The result
        // is relative to the window's image, and adding the window's origin gives the screen
        // position.
        return {static_cast<int>(b.value("x", 0.0) + b.value("width", 0.0) / 2),
                static_cast<int>(b.value("y", 0.0) + b.value("height", 0.0) / 2)};
    }

    // Waits until the fixture printed `line` after `from`, then gives it time for anything more.
    bool printedLine(const std::string& line, std::size_t from) {
        // Callers take lines_.size() before they act and pass it as `from`, so the same line from
        // an earlier step does not count. The iterators are taken anew on each pass, since lines_
        // grows while the loop runs and may reallocate.
        bool seen = spinUntil(
            [&] { return std::count(lines_.begin() + static_cast<long>(from), lines_.end(), line) > 0; }, 10);
        settle(0.3);
        return seen;
    }

    // pyatspi's reading of the fixture: "slider", the slider's value; "selection", the entry's
    // selected range as "<start> <end>", or "none".
    std::string readThroughAtspi(const std::string& what) {
        // Runs in a Python process of its own, so the reading does not depend on the accessibility
        // client under test. The search asks for the interface as well as the name, which passes
        // over an accessible that has the name but no value or text. Ranges with equal ends are
        // dropped, so a bare caret reads as "none".
        const char* script = R"PY(
import sys, pyatspi
pid, what = int(sys.argv[1]), sys.argv[2]
app = next(a for a in pyatspi.Registry.getDesktop(0) if a is not None and a.get_process_id() == pid)
if what == 'slider':
    found = pyatspi.findDescendant(app, lambda a: a.name == 'Level' and 'Value' in pyatspi.listInterfaces(a))
    print('%g' % found.queryValue().currentValue)
else:
    found = pyatspi.findDescendant(app, lambda a: a.name == 'Name' and 'Text' in pyatspi.listInterfaces(a))
    t = found.queryText()
    ranges = [t.getSelection(i) for i in range(t.getNSelections())]
    ranges = [r for r in ranges if r[0] != r[1]]
    print('%d %d' % tuple(ranges[0]) if ranges else 'none')
)PY";
        // The script holds quotes, brackets and line breaks and must be quoted for the shell. The
        // pid and `what` are plain words and go in as they are. The final newline is trimmed below
        // so that callers can compare with "0" or "0 11" directly.
        Ran r = shell("/usr/bin/python3 -c " + quoted(script) + " " + std::to_string(pid_) + " " + what);
        while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
        return r.out;
    }

    // Shared with the engine made in SetUp, and kept here so that tests can read or clear what was
    // posted.
    std::shared_ptr<SimDesktopInput> input_;
};

}  // namespace

// The snapshot is taken while the fixture is uncovered and the cover comes afterwards, so the
// action itself has to bring the window forward.
TEST_F(ExecuteDesktop, AWindowBehindAnotherIsRaisedAndActivatedBeforeTheAction) {
    ASSERT_NO_FATAL_FAILURE(startFixture());
    const std::uint32_t xid = xWindow(kFixtureTitle);
    ASSERT_NE(xid, 0u);
    const std::string snapshotId = observeFixture();
    ASSERT_FALSE(snapshotId.empty());

    // Another program's window over the fixture, in front and focused.
    const Frame at = xGeometry(xid);
    // Takes the fixture's own position and size, so the click's pixel lies under the cover unless
    // the fixture is raised.
    ClientWindow cover({.title = "Cover", .x = at.x, .y = at.y, .width = at.width, .height = at.height});
    ASSERT_TRUE(windows_->activateWindow(cover.id()));
    // Focus and stacking are published separately, and one can lag behind the other. Waiting for
    // both makes sure the fixture really starts behind and unfocused.
    ASSERT_TRUE(spinUntil([&] {
        auto stacking = stackingBottomToTop();
        return activeXWindow() == cover.id() && !stacking.empty() && stacking.back() == cover.id();
    }))
        << shell("xprop -root _NET_CLIENT_LIST_STACKING _NET_ACTIVE_WINDOW").out;

    Executed executed = clickAt(snapshotId, 400, 300);
    EXPECT_EQ(executed.failure, std::nullopt);
    EXPECT_EQ(activeXWindow(), xid) << shell("xdotool getactivewindow getwindowname").out;
    auto stacking = stackingBottomToTop();
    // The list runs from bottom to top, so a later position means a higher window. Both searches
    // must succeed before the comparison: a fixture missing from the list would give end(), which
    // also compares greater than the cover's position.
    auto fixtureAt = std::find(stacking.begin(), stacking.end(), xid);
    auto coverAt = std::find(stacking.begin(), stacking.end(), cover.id());
    ASSERT_NE(fixtureAt, stacking.end());
    ASSERT_NE(coverAt, stacking.end());
    EXPECT_GT(fixtureAt, coverAt) << "the fixture's window lies above the cover";
    EXPECT_EQ(xGeometry(xid), at) << "activating moves nothing";
    // The click went out only once its checks found the window in front: one press and one
    // release at the pixel, mapped onto the screen.
    EXPECT_TRUE(executed.dispatchStarted);
    // Image pixels and screen pixels have the same scale here, so the mapping is a plain shift:
    // with the window at (10, 50), the pixel (400, 300) is aimed at (410, 350).
    const DesktopPoint aimed{at.x + 400.0, at.y + 300.0};
    std::vector<DesktopInputEventType> types;
    for (const auto& posted : input_->posted()) {
        types.push_back(posted.event.type);
        EXPECT_EQ(posted.route, SimDesktopInput::Route::system);
        EXPECT_EQ(posted.event.location, aimed);
        EXPECT_EQ(posted.event.clickState, 1);
    }
    // Comparing the whole list also catches an extra event, such as a second press or a move
    // before the click.
    EXPECT_EQ(types, (std::vector<DesktopInputEventType>{DesktopInputEventType::leftMouseDown,
                                                         DesktopInputEventType::leftMouseUp}));
    EXPECT_EQ(engine_->lastExecution(), (Json{{"path", "windowserver_mouse"}, {"effect", "dispatched"}}));
}

// Both cases send the same click that the test above sees accepted, so the change to the window is
// the one reason for a refusal.
TEST_F(ExecuteDesktop, AWindowMovedOrMinimisedSinceItsObservationIsRefusedAndLeftAsItIs) {
    ASSERT_NO_FATAL_FAILURE(startFixture());
    const std::uint32_t xid = xWindow(kFixtureTitle);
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
             // One pixel is the smallest move there is, so this shows that the geometry check has
             // no tolerance. The -1 sizes tell wmctrl to keep width and height. If the window
             // manager ignores the request the wait runs out, and the case fails as not set up
             // instead of testing an unmoved window.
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
             // The state is polled through xprop even after --sync, because it is this published
             // property that expectKept reads later.
             return spinUntil([&] { return minimised(xid); }, 10);
         },
         [&](const Frame&) {
             EXPECT_TRUE(minimised(xid)) << "not shown again";
             // A refusal that came after the window had been activated would show here, even if no
             // input was posted.
             EXPECT_NE(activeXWindow(), xid);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from an active window and a snapshot of its own. The pixel moved in the
        // first case is therefore simply part of the second case's observed frame.
        ASSERT_TRUE(windows_->activateWindow(xid));
        ASSERT_TRUE(spinUntil([&] { return activeXWindow() == xid; }));
        const std::string snapshotId = observeFixture();
        ASSERT_FALSE(snapshotId.empty());
        const Frame observed = xGeometry(xid);
        ASSERT_TRUE(c.change(observed));
        // Read again after the change, so that expectKept compares with the frame just before the
        // refused click and not with the observed one.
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

// Drives ComputerActionExecution directly, not through act, so that the focus check on a single
// event can be tested apart from the activation that a full action does first.
TEST_F(ExecuteDesktop, CheckedInputReachesTheObservedWindowOnlyWhileItHasTheFocus) {
    ASSERT_NO_FATAL_FAILURE(startFixture());
    auto input = std::make_shared<gtk::X11Input>();
    engine_ = makeEngine(input);
    const std::uint32_t xid = xWindow(kFixtureTitle);
    ASSERT_NE(xid, 0u);
    ASSERT_TRUE(windows_->activateWindow(xid));
    ASSERT_TRUE(spinUntil([&] { return activeXWindow() == xid; }));
    ASSERT_FALSE(observeFixture().empty());
    const auto& snapshot = engine_->automation().snapshot();
    ASSERT_TRUE(snapshot);

    int started = 0;
    // Makes a new execution for each attempt, because dispatchStarted is state of the execution:
    // after the successful click a reused one would already say true. isBound answers true
    // throughout, which leaves the focus as the reason to refuse.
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
    // The button found live must be the same element that the snapshot recorded, otherwise the
    // point below would not belong to the observed window.
    ASSERT_TRUE(std::any_of(snapshot->elements.begin(), snapshot->elements.end(),
                            [&](const auto& entry) { return entry.second == button; }));
    auto clicking = execution();
    const DesktopPoint at = clicking->targetPoint(Json::object(), button);

    // The fixture's window in front: one click, the hook once before the first event.
    std::size_t seen = lines_.size();
    // The count is checked between press and release to show that the hook ran before the release
    // was sent. It is still 1 at the end, so the release did not run it again.
    EXPECT_EQ(refusalOf([&] {
                  clicking->postMouseEvent(DesktopInputEventType::leftMouseDown, at, 0, 1, 0);
                  EXPECT_EQ(started, 1);
                  clicking->postMouseEvent(DesktopInputEventType::leftMouseUp, at, 0, 1, 0);
              }),
              std::nullopt);
    // Waits for the first line, then a little longer, and then counts exactly. Checking the count
    // at once would miss a second click that arrives late.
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
    // The window manager may place the cover elsewhere than asked, so its real frame is used.
    // Right and bottom edges are exclusive: at x 0 with width 120 it covers 0 to 119. If it lay
    // over the button, a press let through would land on the cover and the fixture's silence would
    // prove nothing.
    ASSERT_FALSE(at.x >= over.x && at.x < over.x + over.width && at.y >= over.y && at.y < over.y + over.height)
        << "the cover lies over the button";
    DesktopInputEvent key;
    key.type = DesktopInputEventType::keyDown;
    key.keyCode = 0x00;  // A
    const struct {
        const char* what;
        // One row for each way into delivery: a mouse event built from its parts, and a ready-made
        // event. Both must apply the same focus check.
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
        // Compares all output since the attempt, not just clicks, so a stray press, release or key
        // line fails as well.
        EXPECT_EQ(std::vector<std::string>(lines_.begin() + static_cast<long>(seen), lines_.end()),
                  std::vector<std::string>{});
    }
    input->endAction();
}

// The same action type takes two ways: pixels go by pointer, while a single click on a button's
// element becomes an accessibility press. The recorded path and the fixture's press lines together
// tell which one was used.
TEST_F(ExecuteDesktop, AClickReachesItsControlOnceByPointerOrAsAnAccessibilityPressAndTwoClicksCountTwo) {
    ASSERT_NO_FATAL_FAILURE(startWithRealInput());
    const Json windowServer{{"path", "windowserver_mouse"}, {"effect", "dispatched"}};
    {
        SCOPED_TRACE("at a button's pixels");
        const Json reply = observe();
        const auto [x, y] = centreOf(elementOf(reply, "AXButton", "Other"));
        const std::size_t seen = lines_.size();
        Executed e = act(reply, {{"type", "click"}, {"x", x}, {"y", y}});
        EXPECT_EQ(e.failure, std::nullopt);
        EXPECT_TRUE(e.dispatchStarted);
        EXPECT_TRUE(printedLine("clicked Other", seen));
        EXPECT_EQ(printed("clicked ", seen), std::vector<std::string>{"clicked Other"});
        // The numbers are the button and the click count, so "press 1 1" is a first click with the
        // left button.
        EXPECT_EQ(printed("press ", seen), std::vector<std::string>{"press 1 1"});
        EXPECT_EQ(printed("release ", seen), std::vector<std::string>{"release 1 1"});
        EXPECT_EQ(engine_->lastExecution(), windowServer);
        ASSERT_EQ(e.markers.size(), 1u);
        EXPECT_EQ(e.markers[0].value("method", std::string()), "mouse");
        // The marker holds the image pixels that the action gave, not the screen position they
        // were mapped to.
        EXPECT_EQ(e.markers[0].value("x", -1.0), x);
        EXPECT_EQ(e.markers[0].value("y", -1.0), y);
    }
    {
        SCOPED_TRACE("on a button's element");
        const Json reply = observe();
        const Json button = elementOf(reply, "AXButton", "Press me");
        const std::size_t seen = lines_.size();
        Executed e = act(reply, {{"type", "click"}, {"elementId", idOf(button)}});
        EXPECT_EQ(e.failure, std::nullopt);
        EXPECT_TRUE(e.dispatchStarted);
        EXPECT_TRUE(printedLine("clicked Press me", seen));
        EXPECT_EQ(printed("clicked ", seen), std::vector<std::string>{"clicked Press me"});
        // Pressed through the accessibility bus: the pointer never went down.
        EXPECT_EQ(printed("press ", seen), std::vector<std::string>{});
        EXPECT_EQ(printed("release ", seen), std::vector<std::string>{});
        EXPECT_EQ(engine_->lastExecution(), (Json{{"path", "ax_press"}, {"effect", "dispatched"}}));
        ASSERT_EQ(e.markers.size(), 1u);
        EXPECT_EQ(e.markers[0].value("method", std::string()), "ax_press");
        EXPECT_EQ(e.markers[0].value("bounds", Json()), button.value("bounds", Json()));
    }
    {
        SCOPED_TRACE("twice on a list row");
        const Json reply = observe();
        const Json row = elementOf(reply, "AXStaticText", "Row 1");
        const std::size_t seen = lines_.size();
        Executed e = act(reply, {{"type", "click"}, {"elementId", idOf(row)}, {"clickCount", 2}});
        EXPECT_EQ(e.failure, std::nullopt);
        // The second release is the last event of a double click, so once it is printed both
        // presses are in the output as well.
        EXPECT_TRUE(printedLine("release 1 2", seen));
        // The second press must carry count 2. Two separate clicks would print "press 1 1" twice.
        // Although an elementId is given, the path is the pointer's.
        EXPECT_EQ(printed("press ", seen), (std::vector<std::string>{"press 1 1", "press 1 2"}));
        EXPECT_EQ(engine_->lastExecution(), windowServer);
    }
}

TEST_F(ExecuteDesktop, ADragAScrollAndAMoveLeaveTheSliderTheListAndThePointerWhereTheyAimed) {
    // Forty rows in place of the default three give the list enough content to scroll. Real input
    // is needed because the results are read from the fixture's controls.
    ASSERT_NO_FATAL_FAILURE(startWithRealInput(40));
    const std::uint32_t xid = xWindow(kFixtureTitle);
    const Frame frame = xGeometry(xid);
    {
        SCOPED_TRACE("a drag across the slider");
        ASSERT_EQ(readThroughAtspi("slider"), "0");
        const Json reply = observe();
        const Json slider = elementOf(reply, "AXUnknown", "Level");
        ASSERT_TRUE(slider.contains("bounds"));
        const Json& b = slider["bounds"];
        const int y = centreOf(slider).second;
        // The drag runs from a tenth to seven tenths of the slider's width: with x 20 and width
        // 200, from 40 to 160. Both ends keep clear of the slider's edges.
        const int fromX = static_cast<int>(b.value("x", 0.0) + b.value("width", 0.0) * 0.1);
        const int toX = static_cast<int>(b.value("x", 0.0) + b.value("width", 0.0) * 0.7);
        const std::size_t seen = lines_.size();
        Executed e = act(reply, {{"type", "drag"}, {"x", fromX}, {"y", y}, {"toX", toX}, {"toY", y}});
        EXPECT_EQ(e.failure, std::nullopt);
        EXPECT_TRUE(e.dispatchStarted);
        EXPECT_EQ(engine_->lastExecution(), Json::object());
        EXPECT_TRUE(e.markers.empty());
        EXPECT_TRUE(spinUntil([&] { return !printed("release ", seen).empty(); }, 10)) << "the button stays down";
        settle(0.3);
        // Must be read before the presses below, which move the slider again.
        const std::string dragged = readThroughAtspi("slider");
        // Carried along step by step, not set down at the end: the press and at least eight
        // moves, each further right.
        std::vector<double> values;
        // Skips the seven characters of "slider ", so "slider 12.5" gives 12.5.
        for (const auto& line : printed("slider ", seen)) values.push_back(std::atof(line.c_str() + 7));
        EXPECT_GE(values.size(), 9u) << ::testing::PrintToString(values);
        // Looks for a neighbouring pair that does not rise, so finding none means strictly
        // increasing values. With 10, 20, 20 it would stop at the equal pair and fail.
        EXPECT_EQ(std::adjacent_find(values.begin(), values.end(), std::greater_equal<>()), values.end())
            << ::testing::PrintToString(values);

        // What a press at the end point gives the slider by itself, from elsewhere.
        auto pressAt = [&](int x) {
            // Goes through xdotool and not the engine, so the reference value is independent of
            // the drag being tested. The window's origin turns image pixels into screen pixels.
            shell("xdotool mousemove --sync " + std::to_string(frame.x + x) + " " + std::to_string(frame.y + y) +
                  " click 1");
            settle(0.3);
        };
        // Moves the slider away from the dragged value first. Otherwise the comparison after the
        // press at toX could succeed on a value left over from the drag.
        pressAt(fromX);
        ASSERT_NE(readThroughAtspi("slider"), dragged);
        pressAt(toX);
        EXPECT_EQ(dragged, readThroughAtspi("slider"));
        EXPECT_GT(std::atof(dragged.c_str()), 50) << "past the middle";
    }
    {
        SCOPED_TRACE("a scroll over the list");
        const Json reply = observe();
        const auto [x, y] = centreOf(elementOf(reply, "AXStaticText", "Row 1"));
        const std::size_t seen = lines_.size();
        Executed e = act(reply, {{"type", "scroll"}, {"x", x}, {"y", y}, {"dy", -200}});
        EXPECT_EQ(e.failure, std::nullopt);
        EXPECT_TRUE(e.dispatchStarted);
        EXPECT_TRUE(spinUntil([&] { return !printed("list-scrolled ", seen).empty(); }, 10));
        settle(0.3);
        const auto moved = printed("list-scrolled ", seen);
        ASSERT_FALSE(moved.empty());
        // Skips the fourteen characters of "list-scrolled ". The last line holds the position
        // where the list came to rest.
        EXPECT_GT(std::atof(moved.back().c_str() + 14), 0) << "the list's content moved up";
        const auto steps = printed("scroll ", seen);
        EXPECT_FALSE(steps.empty());
        // Each step must be one notch down with no sideways part; how many there are is left open.
        // The check for an empty list comes first because all_of is true for no elements.
        EXPECT_TRUE(std::all_of(steps.begin(), steps.end(), [](const auto& l) { return l == "scroll 0 1"; }))
            << ::testing::PrintToString(steps);
        EXPECT_EQ(engine_->lastExecution(), Json::object());
    }
    {
        SCOPED_TRACE("a mouse move");
        const Json reply = observe();
        const std::size_t seen = lines_.size();
        Executed e = act(reply, {{"type", "mouse_move"}, {"x", 123}, {"y", 77}});
        EXPECT_EQ(e.failure, std::nullopt);
        // Read once without polling, so the pointer has to be in place when the action returns.
        // The search from position 0 is a starts-with test, and the space after y keeps 77 from
        // matching 770.
        const std::string location = shell("xdotool getmouselocation").out;
        EXPECT_EQ(location.rfind("x:" + std::to_string(frame.x + 123) + " y:" + std::to_string(frame.y + 77) + " ", 0),
                  0u)
            << location;
        EXPECT_EQ(engine_->lastExecution(), Json::object());
        settle(0.3);
        EXPECT_EQ(printed("press ", seen), std::vector<std::string>{});
    }
}

TEST_F(ExecuteDesktop, KeysReachTheFocusedInputOnlyAndNeverSwitchToAnotherWindow) {
    ASSERT_NO_FATAL_FAILURE(startWithRealInput());
    const std::uint32_t xid = xWindow(kFixtureTitle);
    // A window an application switch would bring forward.
    ClientWindow other({.title = "Other program", .x = 0, .y = 0, .width = 120, .height = 80});
    ASSERT_TRUE(windows_->activateWindow(other.id()));
    ASSERT_TRUE(spinUntil([&] { return activeXWindow() == other.id(); }));
    ASSERT_TRUE(windows_->activateWindow(xid));
    ASSERT_TRUE(spinUntil([&] { return activeXWindow() == xid; }));
    ASSERT_TRUE(command("settext hello world"));
    // Hides the base's clickInto on purpose of role and label: it takes a snapshot of its own and
    // clicks by pixels through the engine, because an accessibility press would not show where the
    // pointer puts the focus.
    auto clickInto = [&](const std::string& role, const std::string& label) {
        const Json reply = observe();
        const auto [x, y] = centreOf(elementOf(reply, role, label));
        const std::size_t seen = lines_.size();
        EXPECT_EQ(act(reply, {{"type", "click"}, {"x", x}, {"y", y}}).failure, std::nullopt);
        // The control has the focus once the click is over.
        EXPECT_TRUE(printedLine("release 1 1", seen));
    };
    {
        SCOPED_TRACE("command+a in the entry");
        ASSERT_NO_FATAL_FAILURE(clickInto("AXTextField", "Name"));
        // The click leaves a bare caret, so the selection seen afterwards must come from the key.
        ASSERT_EQ(readThroughAtspi("selection"), "none");
        const Json reply = observe();
        const std::size_t seen = lines_.size();
        Executed e = act(reply, {{"type", "key"}, {"keys", Json::array({"cmd", "a"})}});
        EXPECT_EQ(e.failure, std::nullopt);
        EXPECT_TRUE(e.dispatchStarted);
        EXPECT_TRUE(printedLine("key a", seen));
        // "cmd" reaches the fixture as Control_L. The exact list shows that the modifier comes
        // first and no other key follows.
        EXPECT_EQ(printed("key ", seen), (std::vector<std::string>{"key Control_L", "key a"}));
        // "hello world" has 11 characters, so the whole text is the range 0 to 11. It is polled
        // because the key line can be printed before the selection is visible over the bus.
        EXPECT_TRUE(spinUntil([&] { return readThroughAtspi("selection") == "0 11"; }, 10))
            << readThroughAtspi("selection");
        EXPECT_EQ(engine_->lastExecution(), Json::object());
    }
    {
        SCOPED_TRACE("a key for the approved entry, which has the focus");
        const Json reply = observe();
        const std::size_t seen = lines_.size();
        const std::string entry = idOf(elementOf(reply, "AXTextField", "Name"));
        Executed e = act(reply, {{"type", "key"}, {"keys", Json::array({"end"})}, {"elementId", entry}});
        EXPECT_EQ(e.failure, std::nullopt);
        EXPECT_TRUE(printedLine("key End", seen));
        // The entry was fully selected by the step before. End collapses that to a caret, so
        // "none" shows that the key took effect in the entry.
        EXPECT_TRUE(spinUntil([&] { return readThroughAtspi("selection") == "none"; }, 10))
            << readThroughAtspi("selection");
    }
    {
        SCOPED_TRACE("a key for the approved entry after the focus went to the notes");
        ASSERT_NO_FATAL_FAILURE(clickInto("AXTextArea", "Notes"));
        const Json reply = observe();
        const std::size_t seen = lines_.size();
        const std::string entry = idOf(elementOf(reply, "AXTextField", "Name"));
        // The same keys as in the first step, this time approved for an entry that has lost the
        // focus. Sent anyway, they would select the text of the notes.
        Executed e = act(reply, {{"type", "key"}, {"keys", Json::array({"cmd", "a"})}, {"elementId", entry}});
        // The desktop's toolkit takes no focus requests from outside.
        EXPECT_EQ(e.failure, failure("FOCUS_UNAVAILABLE", "无法恢复已批准输入控件的焦点，按键未派发"));
        EXPECT_FALSE(e.dispatchStarted);
        settle(0.3);
        EXPECT_EQ(printed("key ", seen), std::vector<std::string>{});
    }
    {
        SCOPED_TRACE("the application switch");
        const Json reply = observe();
        const std::size_t seen = lines_.size();
        Executed e = act(reply, {{"type", "key"}, {"keys", Json::array({"alt", "tab"})}});
        // The text reads "Cannot switch to an unbound application by shortcut". The combination is
        // refused as a whole: the fixture must not even see the Alt key go down.
        EXPECT_EQ(e.failure, failure("EXECUTION_FAILED", "不能通过快捷键切换到未绑定应用"));
        EXPECT_FALSE(e.dispatchStarted);
        settle(0.3);
        EXPECT_EQ(activeXWindow(), xid) << shell("xdotool getactivewindow getwindowname").out;
        EXPECT_EQ(printed("key ", seen), std::vector<std::string>{});
    }
}

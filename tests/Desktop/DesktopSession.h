#pragma once
// Tests of the real desktop: the GTK 4 fixture application (tests/fixtures/desktop-app) runs in
// the throw-away session that scripts/desktop-session.sh made for this test, and the test reads
// it through the Linux desktop services, checking against independent tools (pyatspi, xwininfo,
// wmctrl, xdotool, ImageMagick).

#include <gtest/gtest.h>
#include <glib.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Observation/Support/ObservationFixture.h"
#include "Platform/DesktopAccessibility.h"
#include "Platform/DesktopInput.h"
#include "Platform/DesktopWindows.h"
#include "Platform/Gtk/AtspiAccessibility.h"
#include "Platform/Gtk/GLibMainLoop.h"
#include "Platform/Gtk/X11Applications.h"
#include "Platform/Gtk/X11Desktop.h"
#include "Quillstar/Computer/BrowserRuntimeProcess.h"
#include "Quillstar/Execution/ComputerAutomationEngine.h"
#include "Support/Json.h"
#include "Support/Process/ChildProcess.h"

#include "TestSupport/Shell.h"
#include "TestSupport/TempDir.h"

namespace quillstar::test {

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
};

// The managed windows from bottom to top, as the window manager publishes them (xprop).
std::vector<std::uint32_t> stackingBottomToTop();
// The window that has the focus (xdotool); 0 without one.
std::uint32_t activeXWindow();

class DesktopTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

public:
    // Starts the fixture (with `rows` list rows, and `more` arguments after them) and waits until
    // its main window is on the accessibility bus. Call first in a test.
    void startFixture(int rows = 3, const std::vector<std::string>& more = {});
    // Sends a command and waits for its "ok"; false when it did not come.
    bool command(const std::string& line, double seconds = 15);
    // Waits for a line of the fixture's output that starts with `prefix`.
    std::optional<std::string> waitForLine(const std::string& prefix, double seconds = 15);
    // The fixture's output from line `from` on: the lines starting with `prefix`.
    std::vector<std::string> printed(const std::string& prefix, std::size_t from) const;
    // The fixture's "bounds" answer: control name → rectangle in its X window.
    std::map<std::string, Rect> bounds();

    // Lets the default main context run until `done`, within a bound.
    bool spinUntil(const std::function<bool()>& done, double seconds = 15);
    void settle(double seconds);

    AXElement application();
    // The fixture's windows as the accessibility side sees them, waiting until there are `count`.
    std::vector<AXElement> windowsOfFixture(std::size_t count);
    // Depth-first, the first element under `root` with that role and title.
    AXElement find(const AXElement& root, const std::string& role, const std::string& title);
    std::string title(const AXElement& element);

    // The X window of the fixture's top-level window titled exactly `title` (xdotool).
    std::uint32_t xWindow(const std::string& title);
    // The X window's top-left corner on the screen (xwininfo).
    std::pair<int, int> xOrigin(std::uint32_t window);

    // A click into the control where a user clicks, at its middle (xdotool), and the focus there.
    void clickInto(const AXElement& control);

    // A write of `value` to an attribute of `element`, and the answer it must get.
    struct Write {
        const char* what;
        AXElement element;
        AXValue value;
        AXError expected;
    };
    // Each write to `attribute`, answered as it expects.
    void expectWrites(const char* attribute, std::initializer_list<Write> writes);

    template <typename T>
    std::optional<ScreenAnswer<T>> await(const std::function<void(std::function<void(ScreenAnswer<T>)>)>& start) {
        std::optional<ScreenAnswer<T>> answer;
        start([&](ScreenAnswer<T> a) { answer = std::move(a); });
        spinUntil([&] { return answer.has_value(); }, 20);
        return answer;
    }

    std::unique_ptr<gtk::GLibMainLoop> loop_;
    std::shared_ptr<gtk::X11Desktop> windows_;
    std::unique_ptr<gtk::AtspiAccessibility> ax_;
    std::unique_ptr<ChildProcess> fixture_;
    std::int32_t pid_ = 0;
    std::vector<std::string> lines_;
    std::string partial_;
};

// The fixture's main window's title.
inline const std::string kFixtureTitle = "Quillstar Fixture";

// A desktop test that observes the fixture and acts on it as the session does, with the engine
// over the real desktop and a home of the test's own.
class EngineDesktopTest : public DesktopTest {
protected:
    void SetUp() override;
    void TearDown() override;

public:
    // An engine with `input`, looking in the test's home for the background driver (there is none
    // unless a test puts one there) and for it with `runtime` when given.
    std::unique_ptr<ComputerAutomationEngine> makeEngine(std::shared_ptr<DesktopInput> input,
                                                         BrowserRuntimeProcess::LocationProvider runtime = {});
    // The fixture's main window in front.
    void bringToFront();

    // One observation of `appId_` with the engine: the reply, empty when the observation failed.
    Json observe();

    // How an action ended, whether it got as far as its first input, and the markers it showed.
    struct Executed {
        std::optional<Failure> failure;
        bool dispatchStarted = false;
        std::vector<Json> markers;
    };
    // `action` on the snapshot of `reply` (its "snapshotId" and "appId" added), as the session
    // runs it, within `actionSeconds_`.
    Executed act(const Json& reply, Json action);

    // The reply's first element with that role and label; an empty object when there is none.
    static Json elementOf(const Json& reply, const std::string& role, const std::string& label);
    static std::string idOf(const Json& element);

    std::shared_ptr<gtk::X11Applications> applications_;
    std::unique_ptr<TempDir> home_;
    std::unique_ptr<ComputerAutomationEngine> engine_;
    std::string appId_ = "org.quillstar.DesktopFixture";
    double actionSeconds_ = 30;
};

}  // namespace quillstar::test

// Desktop-wide presses on the real X server: what another tool clicks is the user's, with the
// pointer's location; what this process posts through XTest after noting it is its own; wheel
// steps are no presses; a removed connection hears nothing more.

#include <vector>

#include "Desktop/DesktopSession.h"
#include "Platform/Gtk/X11GlobalMouseMonitor.h"
#include "Platform/OwnInputLedger.h"

// Last: Xlib's macros would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

using namespace quillstar;
using namespace quillstar::test;

namespace {

class GlobalMouseMonitorTest : public DesktopTest {
protected:
    void SetUp() override {
        DesktopTest::SetUp();
        if (IsSkipped()) return;
        monitor_ = std::make_unique<gtk::X11GlobalMouseMonitor>();
        // Clicks land on the bare desktop, where the window manager does nothing with buttons
        // 1 and 8 (2 and 3 would open its menus).
        ASSERT_EQ(shell("xdotool mousemove 123 234").status, 0);
    }
    void TearDown() override {
        monitor_.reset();
        if (display_) XCloseDisplay(display_);
        DesktopTest::TearDown();
    }

    // A connection that keeps every press it hears.
    Connection listen(std::vector<GlobalMouseEvent>& into) {
        return monitor_->install([&into](const GlobalMouseEvent& e) { into.push_back(e); });
    }
    bool waitFor(const std::vector<GlobalMouseEvent>& events, std::size_t count) {
        return spinUntil([&] { return events.size() >= count; }, 10);
    }
    // A press and release of `button` posted through XTest by this process.
    void post(int button) {
        if (!display_) display_ = XOpenDisplay(nullptr);
        ASSERT_TRUE(display_);
        XTestFakeButtonEvent(display_, static_cast<unsigned>(button), True, 0);
        XTestFakeButtonEvent(display_, static_cast<unsigned>(button), False, 0);
        XFlush(display_);
    }

    std::unique_ptr<gtk::X11GlobalMouseMonitor> monitor_;
    Display* display_ = nullptr;
};

}  // namespace

TEST_F(GlobalMouseMonitorTest, AnotherToolsClickIsTheUsersWithThePointersLocation) {
    std::vector<GlobalMouseEvent> events;
    auto connection = listen(events);
    ASSERT_TRUE(monitor_->isListening());

    ASSERT_EQ(shell("xdotool click 1").status, 0);
    ASSERT_TRUE(waitFor(events, 1));
    EXPECT_EQ(events[0].button, 1);
    ASSERT_TRUE(events[0].location);
    EXPECT_EQ(*events[0].location, (DesktopPoint{123, 234}));
    EXPECT_FALSE(events[0].ownInput);

    // Buttons past the wheel's four count as presses too.
    ASSERT_EQ(shell("xdotool click 8").status, 0);
    ASSERT_TRUE(waitFor(events, 2));
    EXPECT_EQ(events[1].button, 8);
    EXPECT_FALSE(events[1].ownInput);
}

TEST_F(GlobalMouseMonitorTest, AnXTestPressIsOwnOnlyWhenItsPosterNotedIt) {
    std::vector<GlobalMouseEvent> events;
    auto connection = listen(events);

    OwnInputLedger::shared().notePress(1, MainLoop::main().uptime());
    ASSERT_NO_FATAL_FAILURE(post(1));
    ASSERT_TRUE(waitFor(events, 1));
    EXPECT_TRUE(events[0].ownInput);
    EXPECT_EQ(events[0].location, (DesktopPoint{123, 234}));

    // The note was used up: the same press again is the user's.
    ASSERT_NO_FATAL_FAILURE(post(1));
    ASSERT_TRUE(waitFor(events, 2));
    EXPECT_FALSE(events[1].ownInput);

    // A note of another button does not cover it.
    OwnInputLedger::shared().notePress(3, MainLoop::main().uptime());
    ASSERT_NO_FATAL_FAILURE(post(1));
    ASSERT_TRUE(waitFor(events, 3));
    EXPECT_FALSE(events[2].ownInput);
    EXPECT_TRUE(OwnInputLedger::shared().consume(3, MainLoop::main().uptime()));
}

TEST_F(GlobalMouseMonitorTest, WheelStepsAreNoPresses) {
    std::vector<GlobalMouseEvent> events;
    auto connection = listen(events);
    // The server delivers in order: once the last press is here, the steps before it were read.
    ASSERT_EQ(shell("xdotool click 4 click 5 click 6 click 7 click 1").status, 0);
    ASSERT_TRUE(waitFor(events, 1));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].button, 1);
}

TEST_F(GlobalMouseMonitorTest, ARemovedConnectionHearsNothingMore) {
    std::vector<GlobalMouseEvent> first, second;
    auto connection = listen(first);
    ASSERT_EQ(shell("xdotool click 1").status, 0);
    ASSERT_TRUE(waitFor(first, 1));

    connection.disconnect();
    EXPECT_FALSE(monitor_->isListening()) << "nobody listens: the connection is closed";

    auto later = listen(second);
    ASSERT_TRUE(monitor_->isListening());
    ASSERT_EQ(shell("xdotool click 1").status, 0);
    ASSERT_TRUE(waitFor(second, 1));
    EXPECT_EQ(first.size(), 1u);
}

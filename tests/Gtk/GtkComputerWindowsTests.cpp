// Computer control's own windows on a real X display with a window manager: what the window
// manager is told (xprop), where the windows land (xwininfo), which window is active and which
// one a pointer finds (xdotool), and what the user's presses and closes deliver.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "Gtk/GtkTestFixture.h"
#include "Gtk/XWindowProbe.h"
#include "Platform/Gtk/GtkComputerWindows.h"
#include "TestSupport/Requirements.h"
#include "TestSupport/Shell.h"

#include <gdk/x11/gdkx.h>

using namespace quillstar;
using namespace quillstar::test;

namespace {

std::vector<std::uint32_t> stacking() {
    std::vector<std::uint32_t> ids;
    std::string out = shell("xprop -root _NET_CLIENT_LIST_STACKING").out;
    std::regex re("0x[0-9a-fA-F]+");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), re); it != std::sregex_iterator(); ++it)
        ids.push_back(static_cast<std::uint32_t>(std::stoul(it->str(), nullptr, 16)));
    return ids;
}

long indexIn(const std::vector<std::uint32_t>& ids, std::uint32_t id) {
    for (std::size_t i = 0; i < ids.size(); ++i)
        if (ids[i] == id) return static_cast<long>(i);
    return -1;
}

std::uint32_t activeWindow() {
    return static_cast<std::uint32_t>(std::strtoul(shell("xdotool getactivewindow 2>/dev/null").out.c_str(), nullptr, 10));
}

// The window manager's frame around a window (the window itself without one): the root's child
// that holds it.
std::uint32_t topLevelOf(std::uint32_t id) {
    std::string root = shell("xwininfo -root | grep 'Window id'").out;
    for (int depth = 0; depth < 8 && id; ++depth) {
        std::smatch m;
        std::string out = shell("xwininfo -children -id " + hex(id)).out;
        if (!std::regex_search(out, m, std::regex(R"(Parent window id: (0x[0-9a-fA-F]+))"))) return 0;
        auto parent = static_cast<std::uint32_t>(std::stoul(m[1], nullptr, 16));
        if (root.find(hex(parent) + " ") != std::string::npos) return id;
        id = parent;
    }
    return 0;
}

// The window xdotool finds under the pointer at (x, y), as its top level: under a reparenting
// window manager xdotool names the client or its frame.
std::uint32_t windowUnderPointer(long x, long y) {
    shell("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y));
    std::smatch m;
    std::string out = shell("xdotool getmouselocation").out;
    return std::regex_search(out, m, std::regex(R"(window:(\d+))"))
               ? topLevelOf(static_cast<std::uint32_t>(std::stoul(m[1])))
               : 0;
}

// The work area of the primary (only) monitor, in X coordinates.
Geometry workArea() {
    auto v = numbers(shell("xprop -root _NET_WORKAREA").out);
    if (v.size() < 4) return {};
    return {v[0], v[1], v[2], v[3], true};
}

std::uint32_t xidOf(GtkWidget* window) {
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
    return surface ? static_cast<std::uint32_t>(gdk_x11_surface_get_xid(surface)) : 0;
}

GtkWidget* named(GtkWidget* root, const std::string& name) {
    if (name == gtk_widget_get_name(root)) return root;
    for (GtkWidget* c = gtk_widget_get_first_child(root); c; c = gtk_widget_get_next_sibling(c))
        if (GtkWidget* found = named(c, name)) return found;
    return nullptr;
}

// The GTK window behind a view's window number.
GtkWidget* gtkWindowNumbered(std::uint32_t number) {
    GListModel* toplevels = gtk_window_get_toplevels();
    GtkWidget* found = nullptr;
    for (guint i = 0, n = g_list_model_get_n_items(toplevels); i < n && !found; ++i) {
        auto* window = static_cast<GtkWidget*>(g_list_model_get_item(toplevels, i));
        if (gtk_widget_get_realized(window) && xidOf(window) == number) found = window;
        g_object_unref(window);
    }
    return found;
}

// On every desktop: the state where the window manager knows it, and the desktop number that
// every window manager reads.
void expectOnEveryDesktop(std::uint32_t id) {
    if (shell("xprop -root _NET_SUPPORTED").out.find("_NET_WM_STATE_STICKY") != std::string::npos) {
        EXPECT_NE(xprop(id, "_NET_WM_STATE").find("_NET_WM_STATE_STICKY"), std::string::npos);
    }
    EXPECT_NE(xprop(id, "_NET_WM_DESKTOP").find("= 4294967295"), std::string::npos) << xprop(id, "_NET_WM_DESKTOP");
}

// The user time the window manager reads: on the window _NET_WM_USER_TIME_WINDOW names where
// there is one (GDK keeps one per top level), else on the window itself.
std::string userTime(std::uint32_t id) {
    std::smatch m;
    std::string named = xprop(id, "_NET_WM_USER_TIME_WINDOW");
    std::uint32_t holder = std::regex_search(named, m, std::regex(R"(# (0x[0-9a-fA-F]+))"))
                               ? static_cast<std::uint32_t>(std::stoul(m[1], nullptr, 16))
                               : id;
    return xprop(holder, "_NET_WM_USER_TIME");
}

ComputerWindowLayout panelLayout() {
    using Kind = ComputerControlKind;
    auto segmented = makeControl("previewSwitch", Kind::segmented, {16, 600, 220, 18});
    segmented.segments = {"本步执行前", "本步执行后"};
    segmented.hidden = true;
    auto title = makeControl("approvalTitle", Kind::label, {16, 338, 388, 22}, "待审批");
    title.fontSize = 13;
    title.bold = true;
    auto activity = makeControl("activity", Kind::textView, {16, 50, 388, 188});
    activity.fontSize = 11;
    activity.color = ComputerColor::secondary;
    auto label = makeControl("label", Kind::wrappingLabel, {16, 370, 388, 26}, "电脑控制已开启");
    label.maxLines = 2;
    auto input = makeControl("inputButton", Kind::button, {16, 252, 130, 30}, "查看输入全文");
    input.hidden = true;
    return {ComputerWindowKind::controlPanel,
            "Fernhill · 电脑控制",
            {420, 620},
            {segmented, makeControl("preview", Kind::image, {16, 400, 388, 200}),
             makeControl("targetOverlay", Kind::overlay, {16, 400, 388, 200}), label, title,
             makeControl("approvalSummary", Kind::wrappingLabel, {16, 292, 388, 40}, "当前没有待审批动作"), input,
             makeControl("deny", Kind::button, {210, 252, 88, 30}, "拒绝"),
             makeControl("approve", Kind::button, {306, 252, 98, 30}, "批准这一步"), activity,
             makeControl("stop", Kind::button, {272, 8, 132, 30}, "停止电脑控制")}};
}

ComputerWindowLayout tagLayout() {
    auto badge = makeControl("badge", ComputerControlKind::label, {0, 0, 120, 32}, "➤ 等待");
    badge.fontSize = 13;
    badge.bold = true;
    badge.color = ComputerColor::blue;
    return {ComputerWindowKind::pointerTag, "", {120, 32}, {badge}};
}

class GtkComputerWindowsTest : public GtkTestFixture {
protected:
    void SetUp() override {
        GtkTestFixture::SetUp();
        if (IsSkipped()) return;
        for (const char* tool : {"xprop", "xwininfo", "xdotool", "wmctrl"}) QUILLSTAR_REQUIRE_TOOL(tool);
        QUILLSTAR_REQUIRE(shell("wmctrl -m >/dev/null 2>&1").status == 0, "no window manager on the display");
        Geometry root = geometry("-root");
        rootHeight_ = root.height;
    }
    void TearDown() override {
        for (GtkWidget* w : others_) gtk_window_destroy(GTK_WINDOW(w));
        settle(0.1);
        GtkTestFixture::TearDown();
    }

    // Points at (x, y) in the window until `under` knows the pointer is over it. A window shown a
    // moment ago may drop the first motion (before GTK laid it out) and then wait for the next.
    void pointAt(std::uint32_t window, GtkWidget* under, long x, long y) {
        GtkWidget* top = gtkWindowNumbered(window);
        ASSERT_TRUE(top && under);
        for (int nudge = 0; nudge < 20; ++nudge) {
            shell("xdotool mousemove " + std::to_string(x + 1 + nudge % 2) + " " + std::to_string(y + 1));
            shell("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y));
            if (spinUntil([&] { return (gtk_widget_get_state_flags(under) & GTK_STATE_FLAG_PRELIGHT) != 0; }, 0.5)) return;
        }
        ADD_FAILURE() << gtk_widget_get_name(under) << " never saw the pointer";
    }

    void pointInto(std::uint32_t window, long x, long y) { pointAt(window, gtkWindowNumbered(window), x, y); }

    // Presses the control as a user would once it shows the pointer over it; a control that
    // cannot be pressed is only given time to show whether it would take it.
    void clickOn(std::uint32_t window, const std::string& name, long x, long y) {
        GtkWidget* top = gtkWindowNumbered(window);
        GtkWidget* widget = top ? named(top, name) : nullptr;
        ASSERT_TRUE(widget) << name;
        if (gtk_widget_is_sensitive(widget) && gtk_widget_get_visible(widget)) {
            ASSERT_NO_FATAL_FAILURE(pointAt(window, widget, x, y));
        } else {
            ASSERT_NO_FATAL_FAILURE(pointInto(window, x, y));
            settle(0.3);
        }
        shell("xdotool click 1");
    }

    // Another application's window, in front and active.
    std::uint32_t activeOtherWindow(const char* title) {
        GtkWidget* window = gtk_window_new();
        gtk_window_set_title(GTK_WINDOW(window), title);
        gtk_window_set_default_size(GTK_WINDOW(window), 500, 400);
        others_.push_back(window);
        gtk_window_present(GTK_WINDOW(window));
        std::uint32_t id = 0;
        EXPECT_TRUE(spinUntil([&] {
            id = gtk_widget_get_mapped(window) ? xidOf(window) : 0;
            return id != 0 && activeWindow() == id;
        })) << "the other window did not become active";
        return id;
    }

    // The panel as the logic places it: top-left 436 from the work area's right, 20 below its top.
    std::unique_ptr<ComputerWindow> shownPanel(std::vector<std::string>* pressed = nullptr) {
        ComputerWindowEvents events;
        if (pressed) events.pressed = [pressed](const std::string& name) { pressed->push_back(name); };
        auto panel = windows_.makeWindow(panelLayout(), events);
        auto screens = windows_.screens();
        EXPECT_FALSE(screens.empty());
        if (!screens.empty()) {
            const BottomLeftRect& vf = screens[0].visibleFrame;
            panel->setFrameTopLeft({vf.maxX() - 436, vf.maxY() - 20});
        }
        panel->orderFront();
        Geometry area = workArea();
        EXPECT_TRUE(spinUntil([&] {
            Geometry f = frameOf(panel->windowNumber());
            return f.viewable && f.x == area.x + area.width - 436 && f.y == area.y + 20;
        })) << "the panel's frame did not reach its place";
        return panel;
    }

    gtk::GtkComputerWindows windows_;
    std::vector<GtkWidget*> others_;
    long rootHeight_ = 0;
};

TEST_F(GtkComputerWindowsTest, ThePanelIsAFloatingUtilityWhosePressesLeaveTheFocusWhereItWas) {
    std::uint32_t other = activeOtherWindow("the controlled application");
    std::vector<std::string> pressed;
    auto panel = shownPanel(&pressed);
    std::uint32_t id = panel->windowNumber();
    ASSERT_NE(id, 0u);

    EXPECT_NE(xprop(id, "_NET_WM_WINDOW_TYPE").find("= _NET_WM_WINDOW_TYPE_UTILITY"), std::string::npos);
    std::string state = xprop(id, "_NET_WM_STATE");
    for (const char* s : {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR"})
        EXPECT_NE(state.find(s), std::string::npos) << s << " in " << state;
    expectOnEveryDesktop(id);
    EXPECT_NE(xprop(id, "WM_HINTS").find("Client accepts input or input focus: False"), std::string::npos);
    EXPECT_EQ(xprop(id, "WM_PROTOCOLS").find("WM_TAKE_FOCUS"), std::string::npos);
    EXPECT_NE(userTime(id).find("= 0"), std::string::npos) << userTime(id);
    EXPECT_NE(xprop(id, "_NET_WM_NAME").find("\"Fernhill · 电脑控制\""), std::string::npos);
    Geometry content = client(id);
    EXPECT_EQ(content.width, 420);
    EXPECT_EQ(content.height, 620);
    // The view reports the frame it has, in the interface's coordinates.
    Geometry f = frameOf(id);
    auto reported = panel->frame();
    ASSERT_TRUE(reported);
    EXPECT_EQ(*reported, (BottomLeftRect{static_cast<double>(f.x), static_cast<double>(rootHeight_ - f.y - f.height),
                                         static_cast<double>(f.width), static_cast<double>(f.height)}));
    EXPECT_EQ(activeWindow(), other) << "showing the panel took the focus";
    // The user moves it; it keeps its size. (openbox keeps its close and minimise buttons
    // whatever a window asks; closing is refused below.)
    std::string actions = xprop(id, "_NET_WM_ALLOWED_ACTIONS");
    EXPECT_NE(actions.find("_NET_WM_ACTION_MOVE"), std::string::npos) << actions;
    for (const char* a : {"_NET_WM_ACTION_RESIZE", "_NET_WM_ACTION_MAXIMIZE_HORZ"})
        EXPECT_EQ(actions.find(a), std::string::npos) << a << " in " << actions;

    // "批准这一步" at (306, 252, 98, 30) from the content's bottom-left.
    long x = content.x + 306 + 49, y = content.y + (620 - 252 - 30) + 15;
    clickOn(id, "approve", x, y);
    ASSERT_TRUE(spinUntil([&] { return !pressed.empty(); }));
    settle(0.5);
    EXPECT_EQ(pressed, std::vector<std::string>{"approve"});
    EXPECT_EQ(activeWindow(), other) << "a press on the panel took the focus";

    // The window manager's close does not close it.
    shell("wmctrl -i -c " + hex(id));
    settle(0.5);
    EXPECT_TRUE(panel->isVisible());
    EXPECT_TRUE(client(id).viewable);

    // A disabled or hidden button gives nothing.
    panel->setEnabled("approve", false);
    panel->setHidden("deny", true);
    clickOn(id, "approve", x, y);
    clickOn(id, "deny", content.x + 210 + 44, y);
    settle(0.5);
    EXPECT_EQ(pressed, std::vector<std::string>{"approve"});

    // Minimised by the user (the window manager keeps that button): not visible, so an action's
    // point no longer moves it.
    shell("xdotool windowminimize --sync " + std::to_string(id));
    EXPECT_TRUE(spinUntil([&] { return !panel->isVisible(); })) << "a minimised panel counts as visible";
}

// The stop button's handler switches control off, which destroys the panel before it returns.
TEST_F(GtkComputerWindowsTest, ThePanelMayBeDestroyedByItsOwnButtonsHandler) {
    std::unique_ptr<ComputerWindow> panel;
    int stops = 0;
    ComputerWindowEvents events;
    events.pressed = [&](const std::string& name) {
        if (name != "stop") return;
        ++stops;
        panel.reset();
    };
    panel = windows_.makeWindow(panelLayout(), events);
    panel->orderFront();
    std::uint32_t id = panel->windowNumber();
    ASSERT_TRUE(spinUntil([&] { return client(id).viewable; }));
    Geometry content = client(id);
    // "停止电脑控制" at (272, 8, 132, 30) from the content's bottom-left.
    clickOn(id, "stop", content.x + 272 + 66, content.y + (620 - 8 - 30) + 15);
    ASSERT_TRUE(spinUntil([&] { return stops == 1; }));
    EXPECT_FALSE(panel);
    EXPECT_TRUE(spinUntil([&] { return !client(id).viewable; }));
    settle(0.3);
    EXPECT_EQ(stops, 1);
}

TEST_F(GtkComputerWindowsTest, ThePanelIsMovedByDraggingItsBackground) {
    std::uint32_t other = activeOtherWindow("the controlled application");
    auto panel = shownPanel();
    std::uint32_t id = panel->windowNumber();
    Geometry before = frameOf(id);
    Geometry content = client(id);
    // The margin left of the controls is background. A press right after the pointer arrived
    // may be lost on the way (nothing happens then), so the user tries again.
    long x = content.x + 6, y = content.y + 300;
    auto moved = [&] {
        Geometry now = frameOf(id);
        return now.x == before.x - 100 && now.y == before.y + 60;
    };
    for (int attempt = 0; attempt < 5 && !moved(); ++attempt) {
        ASSERT_NO_FATAL_FAILURE(pointInto(id, x, y));
        shell("xdotool mousedown 1");
        settle(0.2);
        shell("xdotool mousemove " + std::to_string(x - 40) + " " + std::to_string(y + 30));
        settle(0.2);
        shell("xdotool mousemove " + std::to_string(x - 100) + " " + std::to_string(y + 60));
        settle(0.2);
        shell("xdotool mouseup 1");
        spinUntil(moved, 2);
    }
    EXPECT_TRUE(moved()) << "the panel did not follow the drag";
    EXPECT_EQ(activeWindow(), other);

    // Hidden and shown again, it stays where the user left it.
    panel->orderOut();
    ASSERT_TRUE(spinUntil([&] { return !client(id).viewable; }));
    panel->orderFront();
    EXPECT_TRUE(spinUntil([&] {
        Geometry now = frameOf(id);
        return now.viewable && now.x == before.x - 100 && now.y == before.y + 60;
    }));
}

TEST_F(GtkComputerWindowsTest, TheTagFloatsAboveThePanelAndPressesGoToTheWindowBelow) {
    std::uint32_t other = activeOtherWindow("the controlled application");
    Geometry below = frameOf(other);
    auto panel = shownPanel();
    std::uint32_t panelId = panel->windowNumber();
    auto tag = windows_.makeWindow(tagLayout(), {});

    // Over the controlled window: the Part's bottom-left origin, mirrored at the display's height.
    long tx = below.x + 60, ty = below.y + 80;
    tag->setFrameOrigin({static_cast<double>(tx), static_cast<double>(rootHeight_ - ty - 32)});
    tag->orderFront();
    std::uint32_t id = tag->windowNumber();
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(spinUntil([&] {
        Geometry g = client(id);
        return g.viewable && g.x == tx && g.y == ty;
    })) << "the tag did not land at its place";
    EXPECT_EQ(client(id).width, 120);
    EXPECT_EQ(client(id).height, 32);
    EXPECT_EQ(tag->frame(), (BottomLeftRect{static_cast<double>(tx), static_cast<double>(rootHeight_ - ty - 32), 120, 32}));

    // A notification first; a utility window where the window manager knows no notifications.
    EXPECT_NE(xprop(id, "_NET_WM_WINDOW_TYPE").find("= _NET_WM_WINDOW_TYPE_NOTIFICATION"), std::string::npos);
    std::string state = xprop(id, "_NET_WM_STATE");
    for (const char* s : {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"})
        EXPECT_NE(state.find(s), std::string::npos) << s << " in " << state;
    expectOnEveryDesktop(id);
    EXPECT_NE(xprop(id, "WM_HINTS").find("Client accepts input or input focus: False"), std::string::npos);
    EXPECT_EQ(xprop(id, "WM_PROTOCOLS").find("WM_TAKE_FOCUS"), std::string::npos);
    EXPECT_NE(userTime(id).find("= 0"), std::string::npos) << userTime(id);

    // The window manager's frame takes the tag's empty input shape once it manages the tag.
    std::uint32_t otherTop = topLevelOf(other);
    EXPECT_TRUE(spinUntil([&] { return windowUnderPointer(tx + 60, ty + 16) == otherTop; }))
        << "the tag took the pointer";
    EXPECT_EQ(activeWindow(), other);

    // Over the panel, the tag stays above it and the pointer finds the panel.
    Geometry p = client(panelId);
    long px = p.x + 100, py = p.y + 100;
    tag->setFrameOrigin({static_cast<double>(px), static_cast<double>(rootHeight_ - py - 32)});
    ASSERT_TRUE(spinUntil([&] {
        Geometry g = client(id);
        return g.x == px && g.y == py;
    }));
    EXPECT_TRUE(spinUntil([&] {
        auto order = stacking();
        return indexIn(order, id) > indexIn(order, panelId) && indexIn(order, panelId) >= 0;
    })) << "the tag is not stacked above the panel";
    std::uint32_t panelTop = topLevelOf(panelId);
    EXPECT_TRUE(spinUntil([&] { return windowUnderPointer(px + 60, py + 16) == panelTop; }));
    EXPECT_EQ(activeWindow(), other);

    // The panel raised again by the user's press does not bury the tag for long: its next
    // placement lifts it.
    ASSERT_NO_FATAL_FAILURE(pointInto(panelId, p.x + 6, p.y + 300));
    shell("xdotool click 1");
    settle(0.3);
    tag->setFrameOrigin({static_cast<double>(px + 10), static_cast<double>(rootHeight_ - py - 32)});
    EXPECT_TRUE(spinUntil([&] {
        auto order = stacking();
        return indexIn(order, id) > indexIn(order, panelId);
    }));

    tag->orderOut();
    EXPECT_TRUE(spinUntil([&] { return !client(id).viewable; }));
    EXPECT_FALSE(tag->isVisible());
}

TEST_F(GtkComputerWindowsTest, ScreensPutThePrimaryMonitorFirstWithItsWorkArea) {
    auto screens = windows_.screens();
    ASSERT_FALSE(screens.empty());
    Geometry root = geometry("-root");
    Geometry area = workArea();
    // One monitor on the virtual display: the whole root window.
    EXPECT_EQ(screens[0].frame, (BottomLeftRect{0, 0, static_cast<double>(root.width), static_cast<double>(root.height)}));
    EXPECT_EQ(screens[0].visibleFrame,
              (BottomLeftRect{static_cast<double>(area.x), static_cast<double>(root.height - area.y - area.height),
                              static_cast<double>(area.width), static_cast<double>(area.height)}));
}

TEST_F(GtkComputerWindowsTest, TheWizardIsCentredOnceAndComesBackAsItWasLeft) {
    using Kind = ComputerControlKind;
    auto feedback = makeControl("computer-permission-feedback", Kind::wrappingLabel, {20, 56, 420, 68});
    feedback.fontSize = 12;
    feedback.color = ComputerColor::secondary;
    ComputerWindowLayout layout{ComputerWindowKind::permissionWizard,
                            "开启电脑控制所需权限",
                            {460, 306},
                            {feedback, makeControl("computer-permission-recheck", Kind::pushButton, {340, 13, 98, 30}, "重新检查")}};
    int closed = 0;
    std::vector<std::string> pressed;
    ComputerWindowEvents events;
    events.closed = [&] { ++closed; };
    events.pressed = [&](const std::string& name) { pressed.push_back(name); };
    auto wizard = windows_.makeWindow(layout, events);
    wizard->center();
    wizard->present();
    std::uint32_t id = wizard->windowNumber();
    Geometry root = geometry("-root");
    auto centred = [&] {
        Geometry f = frameOf(id);
        return f.viewable && std::abs((f.x + f.width / 2) - root.width / 2) <= 1 &&
               std::abs((f.y + f.height / 2) - root.height / 2) <= 1;
    };
    ASSERT_TRUE(spinUntil(centred)) << "the wizard was not centred";
    EXPECT_EQ(client(id).width, 460);
    EXPECT_EQ(client(id).height, 306);
    EXPECT_TRUE(spinUntil([&] { return activeWindow() == id; })) << "presenting did not activate the wizard";

    Geometry content = client(id);
    clickOn(id, "computer-permission-recheck", content.x + 340 + 49, content.y + 306 - 43 + 15);
    ASSERT_TRUE(spinUntil([&] { return !pressed.empty(); }));
    EXPECT_EQ(pressed, std::vector<std::string>{"computer-permission-recheck"});

    wizard->setText("computer-permission-feedback", "两项权限均已授权。");
    wizard->setColor("computer-permission-feedback", ComputerColor::red);
    // The window manager's close: hidden, not destroyed, and told once.
    shell("wmctrl -i -c " + hex(id));
    ASSERT_TRUE(spinUntil([&] { return closed == 1; }));
    EXPECT_FALSE(wizard->isVisible());
    EXPECT_TRUE(spinUntil([&] { return !client(id).viewable; }));

    // Moved while hidden? No: shown again, it is where it was, with its texts and colours.
    wizard->present();
    ASSERT_TRUE(spinUntil(centred));
    EXPECT_EQ(wizard->windowNumber(), id);
    GtkWidget* window = gtkWindowNumbered(id);
    ASSERT_TRUE(window);
    GtkWidget* label = named(window, "computer-permission-feedback");
    ASSERT_TRUE(label && GTK_IS_LABEL(label));
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(label)), "两项权限均已授权。");
    EXPECT_TRUE(gtk_widget_has_css_class(label, "error"));
    EXPECT_FALSE(gtk_widget_has_css_class(label, "dim-label"));
    EXPECT_EQ(closed, 1);
}

TEST_F(GtkComputerWindowsTest, TheInputSheetIsModalOnThePanelAndClosingOnlyDismissesIt) {
    auto panel = shownPanel();
    int closed = 0;
    std::vector<std::string> pressed;
    ComputerWindowEvents events;
    events.closed = [&] { ++closed; };
    events.pressed = [&](const std::string& name) { pressed.push_back(name); };
    auto text = makeControl("inputText", ComputerControlKind::textView, {20, 60, 380, 180}, "第一行\n第二行");
    ComputerWindowLayout layout{ComputerWindowKind::inputSheet,
                            "",
                            {420, 300},
                            {makeControl("message", ComputerControlKind::label, {20, 250, 380, 22}, "本次操作的完整输入"), text,
                             makeControl("close", ComputerControlKind::pushButton, {300, 14, 100, 30}, "关闭")}};
    auto sheet = windows_.makeWindow(layout, events, panel.get());
    sheet->orderFront();
    std::uint32_t id = sheet->windowNumber();
    ASSERT_TRUE(spinUntil([&] { return client(id).viewable; }));
    EXPECT_NE(xprop(id, "WM_TRANSIENT_FOR").find(hex(panel->windowNumber())), std::string::npos);
    EXPECT_NE(xprop(id, "_NET_WM_STATE").find("_NET_WM_STATE_MODAL"), std::string::npos);

    GtkWidget* scroller = named(gtkWindowNumbered(id), "inputText");
    ASSERT_TRUE(scroller && GTK_IS_SCROLLED_WINDOW(scroller));
    GtkWidget* view = gtk_scrolled_window_get_child(GTK_SCROLLED_WINDOW(scroller));
    ASSERT_TRUE(view && GTK_IS_TEXT_VIEW(view));
    EXPECT_FALSE(gtk_text_view_get_editable(GTK_TEXT_VIEW(view)));

    Geometry content = client(id);
    clickOn(id, "close", content.x + 350, content.y + 300 - 44 + 15);
    ASSERT_TRUE(spinUntil([&] { return !pressed.empty(); }));
    EXPECT_EQ(pressed, std::vector<std::string>{"close"});

    shell("wmctrl -i -c " + hex(id));
    ASSERT_TRUE(spinUntil([&] { return closed == 1; }));
    EXPECT_FALSE(sheet->isVisible());
    EXPECT_TRUE(panel->isVisible());
    EXPECT_TRUE(client(panel->windowNumber()).viewable);
}

TEST_F(GtkComputerWindowsTest, TheOverlayDrawsFromItsBottomLeftAndTheSwitchReportsOnlyTheUsersChoice) {
    QUILLSTAR_REQUIRE_TOOL("import");
    using Kind = ComputerControlKind;
    auto segmented = makeControl("previewSwitch", Kind::segmented, {0, 0, 200, 30});
    segmented.segments = {"本步执行前", "本步执行后"};
    ComputerWindowLayout layout{ComputerWindowKind::permissionWizard,
                            "overlay",
                            {200, 140},
                            {makeControl("preview", Kind::image, {0, 40, 200, 100}),
                             makeControl("targetOverlay", Kind::overlay, {0, 40, 200, 100}), segmented}};
    std::vector<std::pair<std::string, int>> selected;
    ComputerWindowEvents events;
    events.segmentSelected = [&](const std::string& name, int segment) { selected.emplace_back(name, segment); };
    auto window = windows_.makeWindow(layout, events);
    Bitmap black(200, 100, false);
    black.fill({0, 0, 0, 255});
    window->setImage("preview", black);
    // A filled orange block 10 from the overlay's left and bottom edges.
    ComputerOverlayShape block;
    block.rect = {10, 10, 40, 20};
    block.stroke = ComputerColor::orange;
    block.fill = ComputerColor::orange;
    window->setShapes("targetOverlay", {block});
    window->present();
    std::uint32_t id = window->windowNumber();
    ASSERT_TRUE(spinUntil([&] { return client(id).viewable; }));
    settle(0.5);

    auto pixel = [&](int x, int y) {
        return shell("import -window " + hex(id) + " -crop 1x1+" + std::to_string(x) + "+" + std::to_string(y) +
                   " -depth 8 txt:- 2>/dev/null")
            .out;
    };
    // The overlay's top is the content's top; its bottom-left (10, 10) is (10, 90) from the top.
    EXPECT_NE(pixel(30, 80).find("#FF9500"), std::string::npos) << pixel(30, 80);
    EXPECT_EQ(pixel(30, 20).find("#FF9500"), std::string::npos) << pixel(30, 20);
    EXPECT_NE(pixel(150, 50).find("#000000"), std::string::npos) << "the picture is not under the overlay";

    window->setSelectedSegment("previewSwitch", 1);
    settle(0.2);
    EXPECT_TRUE(selected.empty()) << "the logic's own choice came back as the user's";
    Geometry content = client(id);
    clickOn(id, "previewSwitch", content.x + 50, content.y + 140 - 15);
    ASSERT_TRUE(spinUntil([&] { return !selected.empty(); }));
    settle(0.2);
    EXPECT_EQ(selected, (std::vector<std::pair<std::string, int>>{{"previewSwitch", 0}}));
}

}  // namespace

/*
 * Drives a desktop pointer tag against simulated windows, desktop and defaults, and checks where
 * the tag sits, what its badge says and when it is hidden. The pointer is first bound to a task
 * with follow, then given an observation that supplies the image size and window frame; after
 * that, markers move the target point. A repeating timer compares the scripted desktop with the
 * last known frame, and the tests advance the loop by hand before they check its effects. Table
 * cases that depend on the binding build their own Rig, so no state carries over from one case to
 * the next.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "Platform/Sim/SimComputerWindows.h"
#include "Platform/Sim/SimDesktop.h"
#include "Platform/Sim/SimUserDefaults.h"
#include "Quillstar/Computer/ComputerDesktopPointer.h"
#include "Support/ManualLoop.h"

using namespace quillstar;

namespace {

const std::string kApp = "org.example.Editor";
constexpr std::uint32_t kWindow = 0x3400007;
constexpr std::int32_t kPid = 4242;
// Top-left coordinates with y growing downwards, unlike the BottomLeftPoint values that the tag's
// origin is compared with.
const DesktopRect kFrame{100, 200, 800, 600};

DesktopWindowRow windowRow(DesktopRect bounds, std::uint32_t id = kWindow, std::int32_t pid = kPid) {
    DesktopWindowRow r;
    r.windowId = id;
    r.pid = pid;
    r.bounds = bounds;
    r.onScreen = true;
    return r;
}

// The application comes first here although the context itself takes it fourth, because it is the
// argument varied most freely. The request id is fixed at "req-1", so a test that needs another
// one writes the context out in full.
ComputerPreviewContext context(std::string app = kApp, std::string task = "task-1", std::string session = "s-1",
                               std::int64_t generation = 1) {
    return {generation, std::move(task), std::move(session), std::move(app), "req-1"};
}

// The window at (100, 200, 800, 600) with a 1600 x 1200 screenshot.
Json observation(std::string app = kApp) {
    return {{"appId", std::move(app)},
            {"snapshotId", "snap-1"},
            {"width", 1600},
            {"height", 1200},
            {"windowId", std::to_string(kWindow)},
            {"windowContext", {{"x", 100}, {"y", 200}, {"width", 800}, {"height", 600}, {"pid", kPid}}}};
}

// The result of fromDictionary is dereferenced unchecked, so the arguments must form a marker it
// accepts: x and y have to lie inside the fixed 1600 x 1200 image. A point outside the image is
// therefore produced by sending a smaller observation afterwards, not by this helper.
ComputerActionPreview marker(std::string method, double x = 800, double y = 600, std::string app = kApp,
                             std::string task = "task-1", std::string session = "s-1") {
    return *ComputerActionPreview::fromDictionary({{"snapshotId", "snap-1"},
                                                   {"appId", std::move(app)},
                                                   {"taskId", std::move(task)},
                                                   {"sessionId", std::move(session)},
                                                   {"width", 1600},
                                                   {"height", 1200},
                                                   {"x", x},
                                                   {"y", y},
                                                   {"method", std::move(method)}});
}

// A pointer over a 1920 x 1080 primary display and one scripted window.
struct Rig {
    // Runs after the member initialisers, so the pointer already exists when the screen and window
    // are scripted. The second screen rectangle is only 1050 high, which lets the expected
    // positions tell the two heights apart: they are flipped with 1080.
    Rig() {
        windows->setScreens({{{0, 0, 1920, 1080}, {0, 0, 1920, 1050}}});
        desktop->setWindows({windowRow(kFrame)});
    }
    // Needs a tag window to have been created, since the result of last is dereferenced without a
    // check.
    SimComputerWindow& tag() { return *windows->last(ComputerWindowKind::pointerTag); }
    std::string badge() { return tag().text(ComputerDesktopPointer::kBadge); }
    ComputerColor color() { return tag().color(ComputerDesktopPointer::kBadge); }
    std::optional<BottomLeftPoint> placed() { return tag().origin(); }
    // The order matters: an observation that arrives before a task is followed is ignored.
    // Afterwards the tag is visible at kCentre and the timer is running.
    void startFollowing() {
        pointer->follow(context());
        pointer->update(observation());
    }

    // The three simulated services are declared before the pointer because its initialiser uses
    // them, and members are initialised in declaration order. They stay shared so that a test can
    // change the desktop or the defaults while the pointer is using them.
    std::shared_ptr<SimComputerWindows> windows = std::make_shared<SimComputerWindows>();
    std::shared_ptr<SimDesktop> desktop = std::make_shared<SimDesktop>();
    std::shared_ptr<SimUserDefaults> defaults = std::make_shared<SimUserDefaults>();
    std::unique_ptr<ComputerDesktopPointer> pointer = std::make_unique<ComputerDesktopPointer>(windows, desktop, defaults);
};

class DesktopPointerTest : public ::testing::Test {
protected:
    // Declared before the rig, so it is constructed first and destroyed last, and outlives the
    // pointer whose timer it drives. Rigs created inside a test are driven by the same loop.
    ManualLoop loop;
    Rig rig;
};

// Image point (800, 600) lies at 100 + 800 * 800 / 1600 = 500 across and 200 + 600 * 600 / 1200 =
// 500 down. Flipped on the 1080-point display that is 580, and the tag's origin sits 24 below it,
// at 556.
const BottomLeftPoint kCentre{500, 556};  // the tag on the window's centre

}  // namespace

// Creating the pointer is enough to create its tag window, hidden and with the waiting text,
// before any task is followed.
TEST_F(DesktopPointerTest, TagWindowAtCreation) {
    EXPECT_EQ(rig.tag().layout().kind, ComputerWindowKind::pointerTag);
    EXPECT_EQ(rig.tag().layout().contentSize, (BottomLeftSize{120, 32}));
    const auto& badge = rig.tag().control(ComputerDesktopPointer::kBadge);
    EXPECT_EQ(badge.layout.frame, (BottomLeftRect{0, 0, 120, 32}));
    EXPECT_TRUE(badge.layout.bold);
    EXPECT_EQ(badge.layout.fontSize, 13);
    EXPECT_EQ(rig.badge(), "➤ 等待");
    EXPECT_EQ(rig.color(), ComputerColor::blue);
    EXPECT_FALSE(rig.tag().isVisible());
}

TEST_F(DesktopPointerTest, PlacesTheTagBesideTheTarget) {
    rig.startFollowing();
    // Frame (100, 200, 800, 600), 1600 x 1200 image, its centre (800, 600) until a marker names
    // a point, 1080-point display.
    ASSERT_TRUE(rig.placed());
    EXPECT_EQ(*rig.placed(), kCentre);
    EXPECT_EQ(rig.badge(), "➤ 等待");
    EXPECT_EQ(rig.color(), ComputerColor::blue);
    EXPECT_TRUE(rig.tag().isVisible());
    EXPECT_EQ(rig.tag().presentCount(), 0) << "the tag is never activated";
    EXPECT_EQ(rig.pointer->windowId(), kWindow);
    EXPECT_EQ(rig.pointer->pid(), kPid);
    // On X11 the tag's top-left is 8 points above the target.
    EXPECT_EQ(topLeftOrigin(*rig.tag().frame(), 1080), (DesktopPoint{500, 492}));
    EXPECT_TRUE(ComputerDesktopPointer::pointerWindowNumbers().count(rig.tag().windowNumber()));

    // Image point (0, 0) is the frame's top-left corner, so the frame's own offset is all that
    // remains: x = 100 and y = 1080 - 200 - 24 = 856.
    rig.pointer->showTarget(marker("mouse", 0, 0));
    EXPECT_EQ(*rig.placed(), (BottomLeftPoint{100, 1080 - 200 - 24}));
}

// A placement that cannot be computed is skipped, not clamped, and the tag stays visible at its
// last good position.
TEST_F(DesktopPointerTest, OutOfRangePlacementsLeaveTheTagWhereItWas) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    auto withImage = [](double width, double height) {
        Json o = observation();
        o["width"] = width;
        o["height"] = height;
        return o;
    };
    auto withFrame = [](const char* key, Json value) {
        Json o = observation();
        o["windowContext"][key] = std::move(value);
        return o;
    };
    struct Case {
        const char* name;
        std::function<void(Rig&)> act;
        // Left empty when the centre placement from startFollowing is enough; the loop tests it
        // before calling, since calling an empty std::function throws.
        std::function<void(Rig&)> prepare = {};  // a valid placement first
    };
    const std::vector<Case> cases{
        // A marker's own y is below its height; the point keeps it when a smaller image follows.
        {"y = image height", [&](Rig& r) { r.pointer->update(withImage(1600, 1199)); },
         [](Rig& r) { r.pointer->showTarget(marker("mouse", 800, 1199)); }},
        {"x = image width", [&](Rig& r) { r.pointer->update(withImage(1599, 1200)); },
         [](Rig& r) { r.pointer->showTarget(marker("mouse", 1599, 10)); }},
        {"image height 0", [&](Rig& r) { r.pointer->update(withImage(1600, 0)); }},
        {"frame width 0", [&](Rig& r) { r.pointer->update(withFrame("width", 0)); }},
        {"frame height negative", [&](Rig& r) { r.pointer->update(withFrame("height", -600)); }},
        {"frame not finite", [&](Rig& r) { r.pointer->update(withFrame("x", nan)); }},
        {"no screen",
         [&](Rig& r) {
             // With a screen, marker (10, 10) would put the tag at x = 105, y = 1080 - 205 - 24 =
             // 851, so an unchanged origin shows that the marker's placement was dropped.
             r.windows->setScreens({});
             r.pointer->showTarget(marker("mouse", 10, 10));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        r.startFollowing();
        if (c.prepare) c.prepare(r);
        ASSERT_TRUE(r.placed());
        BottomLeftPoint before = *r.placed();
        // Counted after the preparation, so only the act under test can raise it. The count also
        // catches a repeated placement at the same spot, which comparing origins would miss.
        int placements = r.tag().placements();
        c.act(r);
        EXPECT_EQ(r.tag().placements(), placements);
        EXPECT_EQ(*r.placed(), before);
        EXPECT_TRUE(r.tag().isVisible());
    }
}

// An observation is taken as a whole or not at all: one missing or wrongly typed size or frame
// value leaves no frame, a hidden tag and no timer. Types are strict, so the text "1200" and the
// Boolean true do not pass as numbers.
TEST_F(DesktopPointerTest, ObservationsThatAreNotTaken) {
    struct Case {
        const char* name;
        bool follow;
        Json reply;
    };
    // A null value removes the key instead of storing null, so the "missing" cases really lack the
    // field.
    auto changed = [](const char* key, Json value) {
        Json o = observation();
        if (value.is_null())
            o.erase(key);
        else
            o[key] = std::move(value);
        return o;
    };
    // Same convention as above, one level down in the window's own dictionary.
    auto changedContext = [](const char* key, Json value) {
        Json o = observation();
        if (value.is_null())
            o["windowContext"].erase(key);
        else
            o["windowContext"][key] = std::move(value);
        return o;
    };
    const std::vector<Case> cases{
        {"no task followed", false, observation()},
        {"empty reply", true, Json::object()},
        {"another application", true, observation("org.example.Other")},
        {"appId missing", true, changed("appId", nullptr)},
        {"no windowContext", true, changed("windowContext", nullptr)},
        {"windowContext not a dictionary", true, changed("windowContext", "100,200,800,600")},
        {"windowContext width missing", true, changedContext("width", nullptr)},
        {"windowContext y a Boolean", true, changedContext("y", true)},
        {"image width missing", true, changed("width", nullptr)},
        {"image height a text", true, changed("height", "1200")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        if (c.follow) r.pointer->follow(context());
        r.pointer->update(c.reply);
        EXPECT_FALSE(r.pointer->frame());
        EXPECT_FALSE(r.tag().isVisible());
        EXPECT_FALSE(r.pointer->isTimerRunning());
    }
}

// Window number and pid are optional extras: a bad one is dropped on its own and does not cost the
// observation its frame. The number has to be text that fits 32 unsigned bits, so "4294967295" is
// accepted and "4294967296" is not; trailing letters, a sign or a JSON number also leave it unset.
// A pid must be an integer, which rules out 77.5 and true.
TEST_F(DesktopPointerTest, WindowNumberAndProcessOfTheObservation) {
    struct Case {
        Json windowId;  // null: missing
        Json pid;
        std::optional<std::uint32_t> number;
        std::optional<std::int32_t> process;
    };
    // The first row is kWindow written in decimal, 0x3400007 = 54525959.
    const std::vector<Case> cases{
        {"54525959", 77, 54525959u, 77},
        {"4294967295", 77, 4294967295u, 77},
        {"4294967296", 77, std::nullopt, 77},
        {"-5", 77, std::nullopt, 77},
        {"12a", 77, std::nullopt, 77},
        {"", 77, std::nullopt, 77},
        {54525959, 77, std::nullopt, 77},
        {nullptr, nullptr, std::nullopt, std::nullopt},
        {"7", 77.5, 7u, std::nullopt},
        {"7", true, 7u, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.windowId.dump() + " / " + c.pid.dump());
        Rig r;
        Json o = observation();
        if (c.windowId.is_null())
            o.erase("windowId");
        else
            o["windowId"] = c.windowId;
        if (c.pid.is_null())
            o["windowContext"].erase("pid");
        else
            o["windowContext"]["pid"] = c.pid;
        r.pointer->follow(context());
        r.pointer->update(o);
        EXPECT_EQ(r.pointer->frame(), kFrame) << "the window is taken all the same";
        EXPECT_EQ(r.pointer->windowId(), c.number);
        EXPECT_EQ(r.pointer->pid(), c.process);
    }
}

// The marker's method picks the badge: the three execution methods give the blue executing text,
// while "planned" and a word not known to the pointer both give the orange approval text. Task,
// session and application must all match the binding, otherwise the marker changes neither badge
// nor position.
TEST_F(DesktopPointerTest, TargetsAndTheirStatus) {
    struct Case {
        const char* name;
        ComputerActionPreview target;
        bool taken;
        std::string badge;
        ComputerColor color;
    };
    const std::vector<Case> cases{
        {"planned", marker("planned", 0, 0), true, "➤ 待审批", ComputerColor::orange},
        {"unknown word click", marker("click", 0, 0), true, "➤ 待审批", ComputerColor::orange},
        {"ax_write", marker("ax_write", 0, 0), true, "➤ 执行目标", ComputerColor::blue},
        {"mouse", marker("mouse", 0, 0), true, "➤ 执行目标", ComputerColor::blue},
        {"cua_background", marker("cua_background", 0, 0), true, "➤ 执行目标", ComputerColor::blue},
        {"another task", marker("mouse", 0, 0, kApp, "task-2"), false, "➤ 等待", ComputerColor::blue},
        {"another session", marker("mouse", 0, 0, kApp, "task-1", "s-2"), false, "➤ 等待", ComputerColor::blue},
        {"another application", marker("mouse", 0, 0, "org.example.Other"), false, "➤ 等待", ComputerColor::blue},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        r.startFollowing();
        r.pointer->showTarget(c.target);
        EXPECT_EQ(r.badge(), c.badge);
        EXPECT_EQ(r.color(), c.color);
        // The markers aim at (0, 0) because its position (100, 856) differs from kCentre, so a
        // taken marker cannot be mistaken for an ignored one.
        EXPECT_EQ(*r.placed(), (c.taken ? BottomLeftPoint{100, 856} : kCentre));
    }
}

// The highlight outranks the word: the pause text is orange when highlighted and red when not. All
// cases share one rig, so each call must replace both text and colour left by the one before, and
// it does so even though no task is followed.
TEST_F(DesktopPointerTest, StatusColours) {
    struct Case {
        std::string word;
        bool highlighted;
        ComputerColor color;
    };
    const std::vector<Case> cases{
        {"待审批", true, ComputerColor::orange},
        {"暂停", true, ComputerColor::orange},
        {"暂停", false, ComputerColor::red},
        {"等待", false, ComputerColor::blue},
        {"等待新观察", false, ComputerColor::blue},
        {"执行目标", false, ComputerColor::blue},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        rig.pointer->setStatus(c.word, c.highlighted);
        EXPECT_EQ(rig.badge(), "➤ " + c.word);
        EXPECT_EQ(rig.color(), c.color);
    }
}

// Generation, task, session and application together identify the binding; the request id does
// not. A change in any of the four hides the tag, drops the frame and stops the timer, yet the
// pointer is bound to the new context and waits for its first observation.
TEST_F(DesktopPointerTest, FollowKeepsOrResetsTheBinding) {
    struct Case {
        const char* name;
        ComputerPreviewContext next;
        bool kept;  // still shown and following the window
    };
    const std::vector<Case> cases{
        {"next request of the same task", {1, "task-1", "s-1", kApp, "req-2"}, true},
        {"another application", context("org.example.Other"), false},
        {"another task", context(kApp, "task-2"), false},
        {"another session", context(kApp, "task-1", "s-2"), false},
        {"another generation", context(kApp, "task-1", "s-1", 2), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        r.startFollowing();
        r.pointer->follow(c.next);
        EXPECT_EQ(r.tag().isVisible(), c.kept);
        EXPECT_EQ(r.pointer->frame().has_value(), c.kept);
        EXPECT_EQ(r.pointer->isTimerRunning(), c.kept);
        EXPECT_TRUE(r.pointer->isFollowingTask()) << "bound to the new request either way";
        EXPECT_EQ(r.pointer->appId(), c.next.appId);
    }
}

// The switch can be stored per application, with the application id after a dot, or once for all.
// The browser is refused with nothing stored. In these cases follow does not bind, so the
// observation and marker that come after it have no effect.
TEST_F(DesktopPointerTest, NeverShownWithoutDesktopV2) {
    struct Case {
        const char* name;
        std::string app;
        std::optional<std::pair<std::string, PropertyValue>> stored;
    };
    const std::vector<Case> cases{
        {"stored false", kApp, std::pair<std::string, PropertyValue>{"FernhillDesktopV2Enabled." + kApp, false}},
        {"stored false for all", kApp, std::pair<std::string, PropertyValue>{"FernhillDesktopV2Enabled", false}},
        {"a browser", "com.apple.Safari", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        if (c.stored) r.defaults->set(c.stored->first, c.stored->second);
        r.pointer->follow(context(c.app));
        r.pointer->update(observation(c.app));
        r.pointer->showTarget(marker("mouse", 10, 10, c.app));
        // Long enough for several timer periods, so a tag shown late by a tick would be noticed.
        loop.advance(1);
        EXPECT_FALSE(r.pointer->isFollowingTask());
        EXPECT_FALSE(r.tag().isVisible());
        EXPECT_EQ(r.tag().placements(), 0);
    }
    // Switched off while following: further observations are not taken.
    Rig r;
    // The switch is read again on each update here, not just in follow. The moved x of 300 must
    // not reach the stored frame.
    r.startFollowing();
    r.defaults->set("FernhillDesktopV2Enabled." + kApp, false);
    Json moved = observation();
    moved["windowContext"]["x"] = 300;
    r.pointer->update(moved);
    EXPECT_EQ(r.pointer->frame(), kFrame);
}

// One rig goes through the whole sequence, and each step relies on the frame and badge left by the
// step before, so the steps cannot be reordered.
TEST_F(DesktopPointerTest, FollowsTheWindowEveryThreeTenthsOfASecond) {
    rig.startFollowing();
    rig.pointer->showTarget(marker("planned"));
    EXPECT_EQ(rig.badge(), "➤ 待审批");
    int placements = rig.tag().placements();

    // Unmoved: nothing is placed again, the status stays.
    loop.advance(0.9);
    EXPECT_EQ(rig.tag().placements(), placements);
    EXPECT_EQ(rig.badge(), "➤ 待审批");

    // Moved: within 0.3 s the tag follows and asks for a new observation.
    rig.desktop->setWindows({windowRow({300, 100, 800, 600})});
    loop.advance(0.3);
    EXPECT_EQ(rig.badge(), "➤ 等待新观察");
    EXPECT_EQ(rig.color(), ComputerColor::blue);
    // The target keeps its place in the image, so it moves with the window: x = 300 + 400 = 700,
    // and 100 + 300 = 400 down from the top.
    EXPECT_EQ(*rig.placed(), (BottomLeftPoint{700, 1080 - 400 - 24}));
    EXPECT_EQ(rig.pointer->frame(), (DesktopRect{300, 100, 800, 600}));

    // Closed: "暂停" in red, the tag stays where it was.
    rig.desktop->setWindows({});
    placements = rig.tag().placements();
    loop.advance(0.3);
    EXPECT_EQ(rig.badge(), "➤ 暂停");
    EXPECT_EQ(rig.color(), ComputerColor::red);
    EXPECT_EQ(rig.tag().placements(), placements);
    EXPECT_TRUE(rig.tag().isVisible());

    // Back again (same bounds as before): the frame did not change, so the pause stays.
    rig.desktop->setWindows({windowRow({300, 100, 800, 600})});
    loop.advance(0.3);
    EXPECT_EQ(rig.badge(), "➤ 暂停");
    // Moved once more: followed again.
    rig.desktop->setWindows({windowRow({0, 0, 800, 600})});
    loop.advance(0.3);
    EXPECT_EQ(rig.badge(), "➤ 等待新观察");
}

// A tick accepts a row only if its number and owner match, it is on screen and it has bounds.
// Anything else, including a list that cannot be read, pauses the pointer and leaves the tag in
// place.
TEST_F(DesktopPointerTest, WindowsThatNoLongerQualifyPause) {
    struct Case {
        const char* name;
        std::function<void(Rig&)> change;
    };
    const std::vector<Case> cases{
        {"window gone", [](Rig& r) { r.desktop->setWindows({windowRow(kFrame, kWindow + 1)}); }},
        {"off screen",
         [](Rig& r) {
             // The bounds differ from kFrame on purpose: had the row been accepted, the tag would
             // have moved away from kCentre. The other-owner case uses the same device.
             auto row = windowRow({0, 0, 10, 10});
             row.onScreen = false;
             r.desktop->setWindows({row});
         }},
        {"another owner", [](Rig& r) { r.desktop->setWindows({windowRow({0, 0, 10, 10}, kWindow, kPid + 1)}); }},
        {"no bounds",
         [](Rig& r) {
             auto row = windowRow(kFrame);
             row.bounds.reset();
             r.desktop->setWindows({row});
         }},
        {"list unreadable", [](Rig& r) { r.desktop->setWindowListReadable(false); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        r.startFollowing();
        c.change(r);
        loop.advance(0.3);
        EXPECT_EQ(r.badge(), "➤ 暂停");
        EXPECT_EQ(r.color(), ComputerColor::red);
        EXPECT_EQ(*r.placed(), kCentre);
    }
    // Without a window number there is nothing to follow.
    Rig r;
    // The desktop still lists a window with the same frame and pid, so the pause shows that
    // neither is used as a substitute for the number. The observation itself is taken and starts
    // the timer.
    r.pointer->follow(context());
    Json o = observation();
    o.erase("windowId");
    r.pointer->update(o);
    loop.advance(0.3);
    EXPECT_EQ(r.badge(), "➤ 暂停");
}

// Covers two ways to stop: reset on the pointer object, which can be used again afterwards, and
// destruction of the object through its unique_ptr. Both must take the tag's number out of the
// shared set and leave no timer acting on the pointer.
TEST_F(DesktopPointerTest, ResetHidesAndForgets) {
    rig.startFollowing();
    rig.pointer->showTarget(marker("mouse", 400, 300));
    std::uint32_t number = rig.tag().windowNumber();
    ASSERT_GT(number, 0u);
    ASSERT_TRUE(ComputerDesktopPointer::pointerWindowNumbers().count(number));

    rig.pointer->reset();
    EXPECT_FALSE(rig.tag().isVisible());
    EXPECT_FALSE(ComputerDesktopPointer::pointerWindowNumbers().count(number));
    EXPECT_FALSE(rig.pointer->isFollowingTask());
    EXPECT_FALSE(rig.pointer->frame());
    EXPECT_FALSE(rig.pointer->point());
    EXPECT_FALSE(rig.pointer->windowId());
    EXPECT_FALSE(rig.pointer->pid());
    // What stays: the application, the image size and the badge.
    EXPECT_EQ(rig.pointer->appId(), kApp);
    EXPECT_EQ(rig.pointer->imageSize(), (BottomLeftSize{1600, 1200}));
    EXPECT_EQ(rig.badge(), "➤ 执行目标");

    // The timer is gone: a moved window changes nothing any more.
    rig.desktop->setWindows({windowRow({0, 0, 800, 600})});
    loop.advance(1);
    EXPECT_FALSE(rig.tag().isVisible());
    EXPECT_EQ(rig.badge(), "➤ 执行目标");

    // A pointer dropped while following: its timer does nothing.
    rig.startFollowing();
    number = rig.tag().windowNumber();
    // Resets the unique_ptr and so destroys the pointer, unlike the arrow call above, which clears
    // its state. Advancing the loop afterwards must not run a callback on the destroyed object.
    rig.pointer.reset();
    loop.advance(1);
    EXPECT_FALSE(ComputerDesktopPointer::pointerWindowNumbers().count(number));
}

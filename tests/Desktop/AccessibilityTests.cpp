// The accessibility side of the Linux desktop against a real GTK 4 application.

#include <gio/gio.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "Desktop/DesktopSession.h"

using namespace quillstar;
using namespace quillstar::test;

namespace {

// The tree walk below picks answers by index (0 role, 2 title, 4 children, 5 position, 6 size), so
// reordering this list means changing those indexes too.
const std::vector<std::string> kBulk = {"AXRole",     "AXSubrole", "AXTitle", "AXDescription",
                                        "AXChildren", "AXPosition", "AXSize", "AXIdentifier"};

// The roles the fixture shows, as the desktop's table maps them.
std::string expectedRole(const std::string& atspiRole, bool multiLine) {
    static const std::map<std::string, std::string> roles = {
        {"application", "AXApplication"}, {"frame", "AXWindow"},       {"dialog", "AXWindow"},
        {"panel", "AXGroup"},             {"password text", "AXTextField"}, {"push button", "AXButton"},
        {"label", "AXStaticText"},        {"list", "AXList"},          {"list item", "AXRow"},
        {"scroll pane", "AXScrollArea"},  {"filler", "AXGroup"}};
    // One-line and multi-line fields share the AT-SPI role "text", so the state bit decides, and
    // the table leaves that role out.
    if (atspiRole == "text") return multiLine ? "AXTextArea" : "AXTextField";
    auto it = roles.find(atspiRole);
    // A role missing from the table is expected to read as AXUnknown, so a new kind of widget in
    // the fixture needs an entry above unless the desktop does not map it either.
    return it == roles.end() ? "AXUnknown" : it->second;
}

// One node of an independent walk: pyatspi over libatspi, with its own connection.
struct Walked {
    int depth;
    // The AT-SPI name as reported; expectedRole turns it into the AX role for the comparison.
    std::string role;
    std::string name;
    int children;
    bool multiLine;
    std::optional<Rect> extents;  // relative to the window
};

// The script prints one JSON array per node, parent before children, and the order of the lines is
// the order of the result. A node without the Component interface prints null for its extents. If
// no application has this pid, next() raises, nothing is printed and the vector comes back empty.
std::vector<Walked> pyatspiWalk(std::int32_t pid) {
    const char* script = R"PY(
import json, sys, pyatspi
pid = int(sys.argv[1])
app = next(a for a in pyatspi.Registry.getDesktop(0) if a is not None and a.get_process_id() == pid)
def walk(a, depth):
    try:
        e = a.queryComponent().getExtents(pyatspi.WINDOW_COORDS)
        extents = [e.x, e.y, e.width, e.height]
    except NotImplementedError:
        extents = None
    multi = a.getState().contains(pyatspi.STATE_MULTI_LINE)
    print(json.dumps([depth, a.getRoleName(), a.name, a.childCount, multi, extents]))
    for child in a:
        walk(child, depth + 1)
walk(app, 0)
)PY";
    // The script goes in as a single quoted argument, which leaves the pid as sys.argv[1].
    Ran r = shell("/usr/bin/python3 -c " + test::quoted(script) + " " + std::to_string(pid));
    std::vector<Walked> out;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        // One line is one node even when a name contains a line break, because json.dumps escapes
        // it.
        auto j = nlohmann::json::parse(line);
        Walked w{j[0].get<int>(), j[1].get<std::string>(), j[2].get<std::string>(), j[3].get<int>(), j[4].get<bool>(),
                 std::nullopt};
        if (j[5].is_array()) w.extents = Rect{j[5][0].get<int>(), j[5][1].get<int>(), j[5][2].get<int>(), j[5][3].get<int>()};
        out.push_back(w);
    }
    return out;
}

// Positions here are on the screen, while the pyatspi extents are relative to the window.
// windowPosition is what turns one into the other.
struct Ours {
    int depth;
    std::string role;
    std::string title;
    int children;
    std::optional<AXPoint> position;
    std::optional<AXSize> size;
    AXPoint windowPosition;  // the position of the window that holds it
};

}  // namespace

TEST_F(DesktopTest, TheTreeReadsAsAnIndependentPyatspiWalkReadsIt) {
    // startFixture's own fatal assertions would leave only that function, so the wrapper is needed
    // to stop the test as well.
    ASSERT_NO_FATAL_FAILURE(startFixture(5));
    ASSERT_TRUE(command("password"));
    ASSERT_TRUE(command("window"));
    windowsOfFixture(2);

    // Our walk, every element through one bulk read.
    std::vector<Ours> ours;
    // A std::function, because the lambda has to call itself. `window` is passed by value, so each
    // branch carries the position of its own window and siblings do not disturb one another. A
    // fatal assertion in here ends only the current node, and its missing subtree then shows up in
    // the size comparison.
    std::function<void(const AXElement&, int, AXPoint)> walk = [&](const AXElement& e, int depth, AXPoint window) {
        e.setMessagingTimeout(2.0f);
        AXOutcome bulk = ax_->copyMultipleValues(e, kBulk);
        // The read as a whole succeeds even when single attributes have nothing to give; such a
        // slot holds an error value in place of the answer, as the title check below shows.
        ASSERT_EQ(bulk.error, AXError::success);
        const auto& v = *bulk.value.get<AXValue::List>();
        ASSERT_EQ(v.size(), kBulk.size());
        Ours o{depth, *v[0].get<std::string>(), "", 0, std::nullopt, std::nullopt, window};
        if (auto* t = v[2].get<std::string>()) o.title = *t;
        else EXPECT_EQ(v[2], AXValue(AXError::noValue)) << "an empty name is no value";
        const AXValue::List empty;
        // An element may answer with no list at all, which counts as zero children.
        const auto* kids = v[4].get<AXValue::List>() ? v[4].get<AXValue::List>() : &empty;
        o.children = static_cast<int>(kids->size());
        if (auto* p = v[5].get<AXPoint>()) o.position = *p;
        if (auto* s = v[6].get<AXSize>()) o.size = *s;
        // Depth 0 is the application and depth 1 its windows. The position is taken over before it
        // is stored, so a window's offset from itself is (0, 0) and everything below it is
        // measured from the same corner.
        if (depth == 1 && o.position) window = *o.position;
        o.windowPosition = window;
        // Stored before the children are visited. This gives the same parent-first order as the
        // Python walk, and the comparison pairs the two lists by index.
        ours.push_back(o);
        for (const auto& k : *kids) walk(*k.get<AXElement>(), depth + 1, window);
    };
    walk(application(), 0, {});

    auto theirs = pyatspiWalk(pid_);
    // Fatal, because the loop below indexes both lists with one counter.
    ASSERT_EQ(ours.size(), theirs.size());
    // Keeps two walks that both saw almost nothing from agreeing trivially.
    ASSERT_GT(ours.size(), 20u);
    for (std::size_t i = 0; i < ours.size(); ++i) {
        const auto& a = ours[i];
        const auto& b = theirs[i];
        SCOPED_TRACE("node " + std::to_string(i) + ": " + b.role + " \"" + b.name + "\"");
        EXPECT_EQ(a.depth, b.depth);
        EXPECT_EQ(a.role, expectedRole(b.role, b.multiLine));
        EXPECT_EQ(a.title, b.name);
        EXPECT_EQ(a.children, b.children);
        // Without a Component interface there is no place to compare, so our side must not report
        // a position either.
        if (!b.extents) {
            EXPECT_FALSE(a.position);
            continue;
        }
        ASSERT_TRUE(a.position && a.size);
        EXPECT_EQ(a.size->width, b.extents->width);
        EXPECT_EQ(a.size->height, b.extents->height);
        // Within its window the element sits where the application says.
        EXPECT_EQ(a.position->x - a.windowPosition.x, b.extents->x);
        EXPECT_EQ(a.position->y - a.windowPosition.y, b.extents->y);
    }
}

// Three sources have to agree: the X server for the window's origin, the application for a
// control's bounds inside it, and our accessibility reads. With an origin of (100, 50) and a
// control at (12, 40), AXPosition must be (112, 90).
TEST_F(DesktopTest, ScreenPositionsAreTheXWindowOriginPlusTheFixturesOwnBounds) {
    ASSERT_NO_FATAL_FAILURE(startFixture());
    ASSERT_TRUE(command("password"));
    ASSERT_TRUE(command("window"));  // with a header bar: its content lies inside the X window
    auto windows = windowsOfFixture(2);
    std::map<std::string, Rect> own;
    // The new window's controls have their places once it has been laid out.
    ASSERT_TRUE(spinUntil([&] {
        own = bounds();
        // Eight entries are the seven controls in the table below and the "window" entry used at
        // the end. A width of 0 means the button has not been laid out yet.
        return own.size() == 8u && own["second"].width > 0;
    }));
    auto main = xOrigin(xWindow("Quillstar Fixture"));
    std::uint32_t secondId = xWindow("Quillstar Fixture 2");
    auto second = xOrigin(secondId);
    // Each control carries the origin of the window that holds it; only "second" sits in the new
    // window.
    struct Case {
        const char* control;
        const char* role;
        const char* title;
        std::pair<int, int> origin;
    } cases[] = {
        {"entry", "AXTextField", "Name", main},       {"text", "AXTextArea", "Notes", main},
        {"press", "AXButton", "Press me", main},      {"other", "AXButton", "Other", main},
        {"list", "AXList", "Items", main},            {"password", "AXTextField", "Password", main},
        {"second", "AXButton", "Second", second},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.control);
        AXElement e = find(application(), c.role, c.title);
        ASSERT_TRUE(e);
        AXOutcome position = ax_->copyValue(e, "AXPosition");
        AXOutcome size = ax_->copyValue(e, "AXSize");
        ASSERT_EQ(position.error, AXError::success);
        ASSERT_EQ(size.error, AXError::success);
        const Rect& r = own.at(c.control);
        EXPECT_EQ(*position.value.get<AXPoint>(),
                  (AXPoint{static_cast<double>(c.origin.first + r.x), static_cast<double>(c.origin.second + r.y)}));
        EXPECT_EQ(*size.value.get<AXSize>(), (AXSize{static_cast<double>(r.width), static_cast<double>(r.height)}));
    }
    // The window list speaks of the decorated window the way its accessible frame does.
    AXElement secondWindow = find(application(), "AXWindow", "Quillstar Fixture 2");
    // The answers come in the order asked for: index 0 is the position, 1 the size.
    auto frame = ax_->copyMultipleValues(secondWindow, {"AXPosition", "AXSize"});
    ASSERT_EQ(frame.error, AXError::success);
    const auto& v = *frame.value.get<AXValue::List>();
    auto rows = windows_->windowList(false);
    ASSERT_TRUE(rows);
    // Matched by X window id, which ties the row to the same window whose origin was read above.
    auto row = std::find_if(rows->begin(), rows->end(), [&](const DesktopWindowRow& w) { return w.windowId == secondId; });
    ASSERT_NE(row, rows->end());
    const AXPoint p = *v[0].get<AXPoint>();
    const AXSize s = *v[1].get<AXSize>();
    EXPECT_EQ(*row->bounds, (DesktopRect{p.x, p.y, s.width, s.height}));
    // With an X origin of 100 and a "window" x of 14, the frame would have to start at 119.
    EXPECT_EQ(p.x, second.first + own.at("window").x + 5) << "GTK's resize border when nothing composites";
}

TEST_F(DesktopTest, AFrozenApplicationAnswersCannotCompleteWithinTheElementsTimeOut) {
    ASSERT_NO_FATAL_FAILURE(startFixture());
    AXElement window = windowsOfFixture(1)[0];
    // Short, so that the two calls made against the frozen application give up early.
    window.setMessagingTimeout(0.2f);
    // A good read with the same short time-out shows that the later failures come from the freeze
    // and not from the limit.
    ASSERT_EQ(title(window), "Quillstar Fixture");
    // Counted before the command is sent, so that a line from earlier cannot be taken for the
    // answer.
    std::size_t seen = lines_.size();
    // Written straight to the fixture, because the calls under test have to run during the freeze,
    // before its closing "ok freeze" line is waited for.
    ASSERT_FALSE(fixture_->write("freeze 5\n"));
    ASSERT_TRUE(spinUntil([&] { return lines_.size() > seen && lines_.back() == "frozen"; }));

    auto start = std::chrono::steady_clock::now();
    AXOutcome name = ax_->copyValue(window, "AXTitle");
    AXOutcome bulk = ax_->copyMultipleValues(window, kBulk);
    // Covers both calls. Even if the bulk read spent one time-out on each of its eight attributes,
    // the sum would be 9 × 0.2 = 1.8 seconds, well under the limit of 4 and the 5 of the freeze.
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(name.error, AXError::cannotComplete);
    EXPECT_TRUE(name.value.isNone());
    EXPECT_EQ(bulk.error, AXError::cannotComplete);
    // Bounded by the time-outs, not by the five frozen seconds.
    EXPECT_LT(took, 4.0);

    ASSERT_TRUE(waitForLine("ok freeze"));
    // The same element is read again after the thaw: an answer of cannotComplete must not stick to
    // it.
    window.setMessagingTimeout(2.0f);
    EXPECT_EQ(title(window), "Quillstar Fixture");
}

TEST_F(DesktopTest, AClosedWindowsElementsAreInvalid) {
    ASSERT_NO_FATAL_FAILURE(startFixture());
    AXElement window = windowsOfFixture(1)[0];
    // Found before the window closes, so the test holds a handle to something that then goes away.
    AXElement button = find(window, "AXButton", "Press me");
    ASSERT_TRUE(button);
    ASSERT_TRUE(command("close"));
    // Polled, since the closing reaches the accessibility side some time after the command. The
    // button below gets no such grace: once its window is invalid, it has to be invalid too.
    EXPECT_TRUE(spinUntil([&] { return ax_->copyValue(window, "AXTitle").error == AXError::invalidUIElement; }));
    EXPECT_EQ(ax_->copyValue(button, "AXRole").error, AXError::invalidUIElement);
    EXPECT_EQ(ax_->copyMultipleValues(button, kBulk).error, AXError::invalidUIElement);
    // The application stays, without windows.
    AXOutcome windows = ax_->copyValue(application(), "AXWindows");
    // Having no windows is a successful read of an empty list, not an error.
    ASSERT_EQ(windows.error, AXError::success);
    EXPECT_TRUE(windows.value.get<AXValue::List>()->empty());
}

TEST_F(DesktopTest, SwitchingAccessibilityOffDisablesEveryCall) {
    ASSERT_NO_FATAL_FAILURE(startFixture());
    AXElement window = windowsOfFixture(1)[0];
    // Writes the session's accessibility switch over D-Bus and reports whether gdbus succeeded.
    // Properties.Set takes a variant, which gdbus spells <true> or <false>; the single quotes keep
    // the shell from reading the angle brackets as redirections.
    auto set = [](bool on) {
        return shell(std::string("gdbus call --session --dest org.a11y.Bus --object-path /org/a11y/bus --method "
                                 "org.freedesktop.DBus.Properties.Set org.a11y.Status IsEnabled '<") +
                     (on ? "true" : "false") + ">' >/dev/null")
                   .status == 0;
    };
    EXPECT_TRUE(ax_->isEnabled());
    ASSERT_TRUE(set(false));
    EXPECT_FALSE(ax_->isEnabled());
    // A handle obtained while accessibility was on is refused as well, in single reads, bulk reads
    // and attribute listings alike.
    EXPECT_EQ(ax_->copyValue(window, "AXTitle").error, AXError::apiDisabled);
    EXPECT_EQ(ax_->copyMultipleValues(window, kBulk).error, AXError::apiDisabled);
    EXPECT_EQ(ax_->copyAttributeNames(application()).error, AXError::apiDisabled);
    // The switch belongs to the session and not to this process, so it has to be turned on again
    // here. The old handle then works as before.
    ASSERT_TRUE(set(true));
    EXPECT_TRUE(ax_->isEnabled());
    EXPECT_EQ(title(window), "Quillstar Fixture");
}

TEST_F(DesktopTest, ApplicationWindowsControlsAndFocusReadAsTheirRolesSay) {
    ASSERT_NO_FATAL_FAILURE(startFixture(5));
    // The harness installed the fixture's desktop file where GIO finds it.
    bool installed = false;
    // The list and its items belong to the caller, hence the full free below. An entry may have no
    // id, so the pointer is tested before it becomes a string.
    GList* infos = g_app_info_get_all();
    for (GList* i = infos; i; i = i->next)
        if (const char* id = g_app_info_get_id(G_APP_INFO(i->data)); id && std::string(id) == "org.quillstar.DesktopFixture.desktop")
            installed = true;
    g_list_free_full(infos, g_object_unref);
    EXPECT_TRUE(installed);

    AXElement app = application();
    EXPECT_EQ(ax_->copyValue(app, "AXRole").value, AXValue("AXApplication"));
    EXPECT_EQ(ax_->copyValue(ax_->applicationElement(static_cast<std::int32_t>(getpid())), "AXWindows").error,
              AXError::invalidUIElement)
        << "never our own process";

    ASSERT_TRUE(command("password"));
    ASSERT_TRUE(command("window"));
    ASSERT_TRUE(command("dialog"));
    // The main window, the second one and the dialog.
    auto windows = windowsOfFixture(3);
    ASSERT_EQ(windows.size(), 3u);
    AXElement dialog = find(app, "AXWindow", "Fixture Dialog");
    ASSERT_TRUE(dialog);
    EXPECT_EQ(ax_->copyValue(dialog, "AXSubrole").value, AXValue("AXDialog"));
    EXPECT_EQ(ax_->copyValue(dialog, "AXModal").value, AXValue(true));
    AXElement main = find(app, "AXWindow", "Quillstar Fixture");
    EXPECT_EQ(ax_->copyValue(main, "AXSubrole").value, AXValue("AXStandardWindow"));
    EXPECT_EQ(ax_->copyValue(main, "AXModal").value, AXValue(false));
    EXPECT_EQ(ax_->copyValue(main, "AXParent").value, AXValue(app)) << "a window's parent is its application";

    // The focused window is the active one; the main window the active frame, else the
    // front-most one.
    ASSERT_TRUE(spinUntil([&] {
        return ax_->copyValue(app, "AXFocusedWindow").value == AXValue(dialog);
    })) << shell("xdotool getactivewindow getwindowname").out;
    // Bottom to top.
    Ran stacking = shell("xprop -root _NET_CLIENT_LIST_STACKING");
    // Lower-case hex without padding, the form in which xprop prints window ids, so an id can be
    // searched for in its output.
    auto hex = [](std::uint32_t id) {
        char text[16];
        std::snprintf(text, sizeof text, "0x%x", id);
        return std::string(text);
    };
    auto mainAt = stacking.out.find(hex(xWindow("Quillstar Fixture")));
    auto secondAt = stacking.out.find(hex(xWindow("Quillstar Fixture 2")));
    ASSERT_NE(mainAt, std::string::npos);
    ASSERT_NE(secondAt, std::string::npos);
    // The output runs from bottom to top, so the larger offset is the window in front. npos is the
    // largest value there is, and a missing window would pass for the front-most without the two
    // assertions above.
    bool secondInFront = secondAt > mainAt;
    AXOutcome mainWindow = ax_->copyValue(app, "AXMainWindow");
    ASSERT_EQ(mainWindow.error, AXError::success);
    // The dialog has the focus but is no frame, so the answer must be one of the two frames. Which
    // of them lies higher is up to the window manager, so the expected title is worked out from
    // the stacking order.
    EXPECT_EQ(title(*mainWindow.value.get<AXElement>()), secondInFront ? "Quillstar Fixture 2" : "Quillstar Fixture");

    // Controls.
    AXElement password = find(main, "AXTextField", "Password");
    ASSERT_TRUE(password);
    // The role alone does not give a password field away, as it is AXTextField like the plain
    // entry; only the subrole tells them apart.
    EXPECT_EQ(ax_->copyValue(password, "AXSubrole").value, AXValue("AXSecureTextField"));
    AXElement entry = find(main, "AXTextField", "Name");
    AXElement notes = find(main, "AXTextArea", "Notes");
    AXElement press = find(main, "AXButton", "Press me");
    AXElement list = find(main, "AXList", "Items");
    ASSERT_TRUE(entry && notes && press && list);
    // The umlaut and the sharp s check that text beyond ASCII survives the way there and back.
    ASSERT_TRUE(command("settext Grüße, world"));
    EXPECT_EQ(ax_->copyValue(entry, "AXValue").value, AXValue("Grüße, world"));
    EXPECT_EQ(ax_->copyValue(notes, "AXValue").value, AXValue("First line\nSecond line"));
    EXPECT_EQ(ax_->isSettable(entry, "AXValue").value, true);
    EXPECT_EQ(ax_->isSettable(entry, "AXSelectedTextRange").value, true);
    EXPECT_EQ(ax_->isSettable(entry, "AXFocused").value, true);
    // For an attribute the element lacks, the question itself fails; the answer is not a plain
    // "false".
    EXPECT_EQ(ax_->isSettable(press, "AXValue").error, AXError::attributeUnsupported);
    EXPECT_EQ(ax_->isSettable(main, "AXMinimized").value, true);
    auto actions = ax_->copyActionNames(press);
    ASSERT_EQ(actions.error, AXError::success);
    EXPECT_EQ(actions.value, AXValue(AXValue::List{"AXPress"}));
    auto names = ax_->copyAttributeNames(entry);
    ASSERT_EQ(names.error, AXError::success);
    // These names have to be present; further ones do not fail the test.
    for (const char* n : {"AXRole", "AXTitle", "AXChildren", "AXPosition", "AXSize", "AXValue", "AXSelectedText"})
        EXPECT_NE(std::find(names.value.get<AXValue::List>()->begin(), names.value.get<AXValue::List>()->end(),
                            AXValue(n)),
                  names.value.get<AXValue::List>()->end())
            << n;
    // Two kinds of absence are kept apart here: attributeUnsupported when the element has no such
    // attribute, and noValue when it has one that is empty.
    EXPECT_EQ(ax_->copyValue(press, "AXSubrole").error, AXError::attributeUnsupported);
    EXPECT_EQ(ax_->copyValue(list, "AXIdentifier").error, AXError::noValue) << "an empty id is no value";
    EXPECT_EQ(ax_->copyValue(press, "AXPlaceholder").error, AXError::attributeUnsupported);
    EXPECT_EQ(ax_->copyValue(press, "AXDocument").error, AXError::attributeUnsupported) << "no Document interface";

    // Paged children agree with the whole list.
    AXOutcome rows = ax_->copyValue(list, "AXChildren");
    ASSERT_EQ(rows.error, AXError::success);
    // Refers into `rows`, which has to stay alive as long as `all` is used.
    const auto& all = *rows.value.get<AXValue::List>();
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(ax_->valueCount(list, "AXChildren").value, 5);
    // The numbers are the first index and the count: 1 and 2 give items 1 and 2. Asking for 10
    // from index 4 is cut to the one item left, while a negative start is an error and is not
    // clipped.
    EXPECT_EQ(ax_->copyValues(list, "AXChildren", 1, 2).value, AXValue(AXValue::List{all[1], all[2]}));
    EXPECT_EQ(ax_->copyValues(list, "AXChildren", 4, 10).value, AXValue(AXValue::List{all[4]}));
    EXPECT_EQ(ax_->copyValues(list, "AXChildren", -1, 1).error, AXError::illegalArgument);
    EXPECT_EQ(ax_->copyValue(*all[0].get<AXElement>(), "AXRole").value, AXValue("AXRow"));
    // Going down to a child and up again must give an element equal to the list it came from.
    EXPECT_EQ(ax_->copyValue(*all[0].get<AXElement>(), "AXParent").value, AXValue(list));

}

TEST_F(DesktopTest, TheFocusedElementIsTheOneTheLastFocusEventNamed) {
    ASSERT_NO_FATAL_FAILURE(startFixture());
    AXElement app = application();
    AXElement main = windowsOfFixture(1)[0];
    AXElement entry = find(main, "AXTextField", "Name");
    AXElement notes = find(main, "AXTextArea", "Notes");
    ASSERT_TRUE(entry && notes);
    // Clicks the middle of the element with the real pointer, so the focus moves as it would for a
    // user and not through our own calls. An element at (100, 40) of size 80 by 30 is clicked at
    // (140, 55).
    auto clickInto = [&](const AXElement& e) {
        auto frame = ax_->copyMultipleValues(e, {"AXPosition", "AXSize"});
        const auto& v = *frame.value.get<AXValue::List>();
        AXPoint p = *v[0].get<AXPoint>();
        AXSize s = *v[1].get<AXSize>();
        shell("xdotool mousemove " + std::to_string(static_cast<int>(p.x + s.width / 2)) + " " +
              std::to_string(static_cast<int>(p.y + s.height / 2)) + " click 1");
    };
    // With two targets in turn, the focus has to move at least once, whichever element had it at
    // the start.
    for (const AXElement& target : {notes, entry}) {
        SCOPED_TRACE(title(target));
        clickInto(target);
        // The focus event arrives some time after the click, so the answer is polled.
        EXPECT_TRUE(spinUntil([&] { return ax_->copyValue(app, "AXFocusedUIElement").value == AXValue(target); }));
        EXPECT_EQ(ax_->copyValue(target, "AXFocused").value, AXValue(true));
    }
    // The entry was clicked last, so the notes must have given the focus up.
    EXPECT_EQ(ax_->copyValue(notes, "AXFocused").value, AXValue(false));
}

TEST_F(DesktopTest, RaisingAWindowRestacksItAboveTheOthersAndLeavesTheFocus) {
    ASSERT_NO_FATAL_FAILURE(startFixture());
    ASSERT_TRUE(command("window"));
    windowsOfFixture(2);
    AXElement app = application();
    AXElement main = find(app, "AXWindow", "Quillstar Fixture");
    AXElement second = find(app, "AXWindow", "Quillstar Fixture 2");
    ASSERT_TRUE(main && second);
    // The raise goes through accessibility, but its effect is checked with the X server's own ids
    // and stacking list.
    const std::uint32_t mainId = xWindow("Quillstar Fixture");
    const std::uint32_t secondId = xWindow("Quillstar Fixture 2");
    ASSERT_TRUE(mainId && secondId);
    // The last id is the top-most. An empty list is ruled out first, because back() on it would be
    // undefined.
    auto onTop = [](std::uint32_t id) {
        auto ids = stackingBottomToTop();
        return !ids.empty() && ids.back() == id;
    };
    // The new window comes up in front and takes the focus.
    ASSERT_TRUE(spinUntil([&] { return onTop(secondId) && activeXWindow() == secondId; }))
        << shell("xprop -root _NET_CLIENT_LIST_STACKING").out;

    // Each way round, so a raise that does nothing cannot pass.
    for (const auto& [window, id] : {std::pair{main, mainId}, std::pair{second, secondId}}) {
        SCOPED_TRACE(title(window));
        EXPECT_EQ(ax_->performAction(window, "AXRaise"), AXError::success);
        EXPECT_TRUE(spinUntil([&] { return onTop(id); }, 10)) << shell("xprop -root _NET_CLIENT_LIST_STACKING").out;
        // The same id in both rounds: the second window took the focus at the start and has to
        // keep it even while the main window lies above it.
        EXPECT_EQ(activeXWindow(), secondId) << "raising is not activating";
    }

    // Only windows are raised, and no other action is performed.
    AXElement press = find(main, "AXButton", "Press me");
    ASSERT_TRUE(press);
    // An element that exists but cannot do the action answers actionUnsupported, whereas no
    // element at all is an illegal argument.
    struct Case {
        const char* what;
        AXElement element;
        const char* action;
        AXError expected;
    } cases[] = {
        {"another action on a window", main, "AXPress", AXError::actionUnsupported},
        {"an unknown action", main, "AXZoom", AXError::actionUnsupported},
        {"a raise of a control", press, "AXRaise", AXError::actionUnsupported},
        {"a raise of the application", app, "AXRaise", AXError::actionUnsupported},
        {"a raise of no element", AXElement(), "AXRaise", AXError::illegalArgument},
    };
    const auto before = stackingBottomToTop();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ax_->performAction(c.element, c.action), c.expected);
    }
    // Restacking goes through the window manager and may show late. Comparing at once could miss a
    // raise that should not have happened.
    settle(0.3);
    EXPECT_EQ(stackingBottomToTop(), before);

    // A window gone meanwhile is no longer there to raise.
    ASSERT_TRUE(command("close"));
    // The raise itself is repeated, since it may still succeed until the closing has come through.
    EXPECT_TRUE(spinUntil([&] { return ax_->performAction(main, "AXRaise") == AXError::invalidUIElement; }));
}

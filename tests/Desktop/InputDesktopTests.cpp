// Synthetic input through XTest on the real X server, read back from the fixture (what GTK says it
// received), pyatspi (the entry's text), the desktop-wide mouse monitor and xdotool: a click lands
// once on the control under it and is told from another tool's, typed text of any script comes
// out whole, held flags make shortcuts, the wheel moves the list, and a warp moves the pointer.

#include <algorithm>
#include <cmath>
#include <sstream>

#include "Desktop/DesktopSession.h"
#include "Platform/Gtk/X11GlobalMouseMonitor.h"
#include "Platform/Gtk/X11Input.h"
#include "Support/Text.h"

// Last: Xlib's macros would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/keysym.h>

using namespace quillstar;
using namespace quillstar::test;

namespace {

using Type = DesktopInputEventType;

class InputDesktopTest : public DesktopTest {
protected:
    void TearDown() override {
        input_.reset();
        DesktopTest::TearDown();
    }

    // Starts the fixture, its main window in front, and learns where its content is on screen.
    void start(int rows = 3) {
        ASSERT_NO_FATAL_FAILURE(startFixture(rows));
        input_ = std::make_unique<gtk::X11Input>();
        const std::uint32_t window = xWindow("Quillstar Fixture");
        ASSERT_NE(window, 0u);
        shell("xdotool windowactivate --sync " + std::to_string(window) + " 2>/dev/null");
        auto origin = xOrigin(window);
        // The window can be found before its first layout, when every control still measures 0.
        std::map<std::string, Rect> own;
        ASSERT_TRUE(spinUntil(
            [&] {
                own = bounds();
                return own.count("window") && own.at("window").width > 0;
            },
            10));
        content_ = {origin.first + own.at("window").x, origin.second + own.at("window").y};
    }

    // The centre on screen of the fixture's element named `name`, by its pyatspi extents
    // (relative to the window's content).
    DesktopPoint centre(const std::string& name) {
        const char* script = R"PY(
import sys, pyatspi
pid, name = int(sys.argv[1]), sys.argv[2]
app = next(a for a in pyatspi.Registry.getDesktop(0) if a is not None and a.get_process_id() == pid)
found = pyatspi.findDescendant(app, lambda a: a.name == name)
e = found.queryComponent().getExtents(pyatspi.WINDOW_COORDS)
print(e.x, e.y, e.width, e.height)
)PY";
        std::istringstream in(
            shell("/usr/bin/python3 -c " + quoted(script) + " " + std::to_string(pid_) + " " + quoted(name)).out);
        Rect r;
        in >> r.x >> r.y >> r.width >> r.height;
        EXPECT_GT(r.width, 0) << name << " has no extents";
        return {content_.first + r.x + r.width / 2.0, content_.second + r.y + r.height / 2.0};
    }

    // The entry's text through pyatspi, UTF-8.
    std::string entryText() {
        const char* script = R"PY(
import sys, pyatspi
pid = int(sys.argv[1])
app = next(a for a in pyatspi.Registry.getDesktop(0) if a is not None and a.get_process_id() == pid)
found = pyatspi.findDescendant(app, lambda a: a.name == 'Name' and 'Text' in pyatspi.listInterfaces(a))
t = found.queryText()
sys.stdout.buffer.write(t.getText(0, t.characterCount).encode('utf-8'))
)PY";
        return shell("/usr/bin/python3 -c " + quoted(script) + " " + std::to_string(pid_)).out;
    }

    bool post(DesktopInputEvent event) {
        event.userData = kSyntheticEventTag;
        return input_->postToSystem(event);
    }
    void click(DesktopPoint at) {
        ASSERT_TRUE(post(DesktopInputEvent::mouse(Type::leftMouseDown, at, 0)));
        ASSERT_TRUE(post(DesktopInputEvent::mouse(Type::leftMouseUp, at, 0)));
    }
    static DesktopInputEvent key(Type type, std::uint16_t code, std::optional<std::uint64_t> flags = std::nullopt) {
        DesktopInputEvent e;
        e.type = type;
        e.keyCode = code;
        if (flags) {
            e.flags = *flags;
            e.flagsWritten = true;
        }
        return e;
    }
    void press(std::uint16_t code, std::optional<std::uint64_t> flags = std::nullopt) {
        ASSERT_TRUE(post(key(Type::keyDown, code, flags)));
        ASSERT_TRUE(post(key(Type::keyUp, code, flags)));
    }
    void typeChunk(const std::string& utf8) {
        DesktopInputEvent down = key(Type::keyDown, 0);
        down.unicode = toUtf16(utf8);
        DesktopInputEvent up = down;
        up.type = Type::keyUp;
        ASSERT_TRUE(post(down));
        ASSERT_TRUE(post(up));
    }

    // Lines of the fixture's output from `from` on that are exactly `line` / start with `prefix`.
    std::size_t count(const std::string& line, std::size_t from = 0) const {
        return static_cast<std::size_t>(std::count(lines_.begin() + static_cast<long>(from), lines_.end(), line));
    }
    std::vector<std::string> starting(const std::string& prefix, std::size_t from = 0) const {
        std::vector<std::string> out;
        for (std::size_t i = from; i < lines_.size(); ++i)
            if (lines_[i].rfind(prefix, 0) == 0) out.push_back(lines_[i]);
        return out;
    }
    // Waits until the fixture printed `line` after `from`, then gives it time for anything more.
    // A miss names what the fixture did print, which is what tells a lost event from a lost fixture.
    ::testing::AssertionResult printed(const std::string& line, std::size_t from = 0) {
        bool seen = spinUntil([&] { return count(line, from) > 0; }, 10);
        settle(0.3);
        if (seen) return ::testing::AssertionSuccess();
        std::string all;
        for (std::size_t i = from; i < lines_.size(); ++i) all += "\n  " + lines_[i];
        return ::testing::AssertionFailure() << "\"" << line << "\" not printed; the fixture printed:" << all;
    }

    std::unique_ptr<gtk::X11Input> input_;
    std::pair<double, double> content_;
};

}  // namespace

TEST(X11InputSteps, OneWheelStepPerFiftyPixelsRoundedAndAtLeastOne) {
    const struct {
        std::int32_t pixels;
        int steps;
    } cases[] = {{0, 0}, {1, 1}, {-1, 1}, {24, 1}, {50, 1}, {74, 1}, {75, 2}, {-120, 2}, {500, 10}};
    for (const auto& c : cases) EXPECT_EQ(gtk::X11Input::wheelSteps(c.pixels), c.steps) << c.pixels;
}

TEST(X11InputSteps, NothingGoesToOneProcessOnly) {
    gtk::X11Input input;
    EXPECT_FALSE(input.canPostToProcess());
    EXPECT_FALSE(input.postToProcess(1, DesktopInputEvent::mouse(Type::leftMouseDown, {1, 1}, 0)));
}

TEST_F(InputDesktopTest, AClickActivatesTheButtonUnderItOnceAndIsToldFromAnotherToolsClick) {
    ASSERT_NO_FATAL_FAILURE(start());
    gtk::X11GlobalMouseMonitor monitor;
    std::vector<GlobalMouseEvent> presses;
    auto connection = monitor.install([&](const GlobalMouseEvent& e) { presses.push_back(e); });

    const DesktopPoint button = centre("Press me");
    ASSERT_NO_FATAL_FAILURE(click(button));
    ASSERT_TRUE(printed("clicked Press me"));
    EXPECT_EQ(count("clicked Press me"), 1u);
    EXPECT_EQ(count("clicked Other"), 0u);
    EXPECT_EQ(count("press 1 1"), 1u);
    EXPECT_EQ(count("release 1 1"), 1u);
    ASSERT_TRUE(spinUntil([&] { return presses.size() >= 1; }, 10));
    EXPECT_TRUE(presses[0].ownInput);
    ASSERT_TRUE(presses[0].location);
    EXPECT_EQ(*presses[0].location, (DesktopPoint{std::round(button.x), std::round(button.y)}));

    const std::size_t seen = lines_.size();
    ASSERT_EQ(shell("xdotool click 1").status, 0);
    ASSERT_TRUE(spinUntil([&] { return presses.size() >= 2; }, 10));
    EXPECT_FALSE(presses[1].ownInput) << "another tool's click is the user's";
    EXPECT_TRUE(printed("clicked Press me", seen));
}

TEST_F(InputDesktopTest, TwoClicksSpacedAsAUsersAreOneDoubleClick) {
    ASSERT_NO_FATAL_FAILURE(start());
    // Bare window below the controls: nothing there takes the click over.
    const DesktopPoint empty{content_.first + 400, content_.second + 560};
    ASSERT_NO_FATAL_FAILURE(click(empty));
    g_usleep(60'000);
    ASSERT_NO_FATAL_FAILURE(click(empty));
    ASSERT_TRUE(printed("release 1 2"));
    EXPECT_EQ(starting("press "), (std::vector<std::string>{"press 1 1", "press 1 2"}));
}

TEST_F(InputDesktopTest, TextOfAnyScriptIsTypedWholeAndTheSpareKeycodesAreGivenBack) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(click(centre("Name")));
    const std::string text = "aZ中é€😀";
    ASSERT_NO_FATAL_FAILURE(typeChunk(text));
    // A second chunk reuses what the first mapped and adds its own.
    ASSERT_NO_FATAL_FAILURE(typeChunk("中ß x"));
    input_->endAction();
    ASSERT_TRUE(spinUntil([&] { return entryText() == text + "中ß x"; }, 10)) << entryText();

    // Nothing of the typing stays on the keyboard.
    Display* display = XOpenDisplay(nullptr);
    ASSERT_TRUE(display);
    int first = 0, last = 0, per = 0;
    XDisplayKeycodes(display, &first, &last);
    KeySym* syms = XGetKeyboardMapping(display, static_cast<KeyCode>(first), last - first + 1, &per);
    std::vector<KeySym> all(syms, syms + (last - first + 1) * per);
    XFree(syms);
    XCloseDisplay(display);
    for (KeySym typed : {KeySym{0x1004e2d} /* 中 */, KeySym{0x101f600} /* 😀 */})
        EXPECT_EQ(std::find(all.begin(), all.end(), typed), all.end()) << std::hex << typed;
    // A GTK application that starts while the keyboard's remapping notices are still going
    // round ignores its first pointer events; the display is shared with the next test.
    settle(2);
}

TEST_F(InputDesktopTest, HeldFlagsMakeShortcutsAndTheEditingKeysEdit) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(command("settext hello world"));
    ASSERT_NO_FATAL_FAILURE(click(centre("Name")));
    // The entry has the focus once the click is over; a shortcut sent sooner may reach the
    // widget that had it before.
    ASSERT_TRUE(printed("release 1 1"));
    // Command+A: Control held while the A key goes down and up.
    ASSERT_NO_FATAL_FAILURE(press(0x00, DesktopInputFlags::command));
    input_->endAction();
    ASSERT_TRUE(printed("key a"));
    EXPECT_EQ(starting("key "), (std::vector<std::string>{"key Control_L", "key a"}));

    // Typing replaces the whole selection.
    ASSERT_NO_FATAL_FAILURE(typeChunk("abc"));
    input_->endAction();
    ASSERT_TRUE(spinUntil([&] { return entryText() == "abc"; }, 10)) << entryText();

    // Released by the end of the action: a plain A is a letter again.
    const struct {
        std::uint16_t code;
        std::string after;
    } edits[] = {{123, "abc"}, {51, "ac"}, {0x00, "aac"}, {123, "aac"}, {117, "ac"}, {115, "ac"}, {117, "c"}};
    for (const auto& e : edits) {
        ASSERT_NO_FATAL_FAILURE(press(e.code));
        EXPECT_TRUE(spinUntil([&] { return entryText() == e.after; }, 10)) << e.code << ": " << entryText();
    }
    input_->endAction();
}

TEST_F(InputDesktopTest, TheWheelMovesTheListAndANoughtScrollPostsNothing) {
    ASSERT_NO_FATAL_FAILURE(start(40));
    // Over a row in view: the list itself reaches far below the part of it that is shown.
    DesktopInputEvent scroll = DesktopInputEvent::mouse(Type::scrollWheel, centre("Row 1"), 0);
    // Negative is down: the list's content moves up.
    scroll.scrollDy = -120;
    ASSERT_TRUE(post(scroll));
    ASSERT_TRUE(spinUntil([&] { return starting("scroll ").size() >= 2; }, 10));
    EXPECT_TRUE(spinUntil([&] { return !starting("list-scrolled ").empty(); }, 10));
    auto moved = starting("list-scrolled ");
    ASSERT_FALSE(moved.empty());
    EXPECT_GT(std::stod(moved.back().substr(14)), 0);

    scroll.scrollDy = 0;
    EXPECT_TRUE(post(scroll));
    scroll.scrollDy = 50;
    ASSERT_TRUE(post(scroll));
    ASSERT_TRUE(spinUntil([&] { return starting("scroll ").size() >= 3; }, 10));
    settle(0.3);
    EXPECT_EQ(starting("scroll "), (std::vector<std::string>{"scroll 0 1", "scroll 0 1", "scroll 0 -1"}));
}

TEST_F(InputDesktopTest, AWarpMovesThePointerToTheNearestPixel) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(input_->warp({321.4, 222.6}));
    EXPECT_EQ(shell("xdotool getmouselocation").out.substr(0, 12), "x:321 y:223 ");
}

// "type" actions and the background driver on the real desktop: text typed into the fixture's
// entry and text view through X11, written through the accessibility bus, and handed to a driver
// stand-in while the fixture runs under the id "com.apple.Notes". What the fixture holds
// afterwards is read by python3-pyatspi (tests/Desktop/fixtures/ax-text.py), never by the
// engine; the driver's writes are made by python3-pyatspi too (tests/Desktop/fixtures/
// cua-ax-write.py, run by the runtime fixture tests/Execution/fixtures/cua-runtime.js).

#include <gio/gdesktopappinfo.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "Desktop/ClientWindow.h"
#include "Desktop/DesktopSession.h"
#include "Execution/Support/CuaRuntime.h"
#include "Observation/Support/ObservationFixture.h"
#include "Platform/Gtk/X11Input.h"
#include "Quillstar/Execution/ComputerAutomationEngine.h"

using namespace quillstar;
using namespace quillstar::test;

namespace {

// Serves as the desktop entry's file name, the fixture's --app-id and the harness's appId_, which
// have to agree for the desktop and the engine to mean the same application.
const std::string kNotes = "com.apple.Notes";

std::filesystem::path desktopHelper(const std::string& name) {
    // Without the variable the path is relative, which works only when the tests run from the
    // source root.
    const char* source = std::getenv("QUILLSTAR_SOURCE_DIR");
    return std::filesystem::path(source ? source : ".") / "tests/Desktop/fixtures" / name;
}

// SHA-256 of the bytes as sha256sum prints it.
std::string sha256sum(const std::string& text) {
    // The %s format prints the text as it is, percent signs and backslashes included, and adds no
    // newline that would change the hash. The first 64 characters of the output are the hex
    // digest; the file name column follows.
    return shell("printf %s " + quoted(text) + " | sha256sum").out.substr(0, 64);
}

// Adds to the engine harness a real X11 keyboard and pointer, an independent reader for the
// fixture's text and, for tests that ask for it, a scripted driver. A test first prepares the
// fixture, then observes, acts on that observation and compares the engine's record with what
// pyatspi reads.
class TextEntryDesktop : public EngineDesktopTest {
protected:
    void SetUp() override {
        EngineDesktopTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        actionSeconds_ = 40;
        // No driver is installed at this point, so this engine has no runtime to turn to.
        // installDriver() replaces it with one that has.
        engine_ = makeEngine();
    }
    void TearDown() override {
        // The engine goes first, because it may have been built with locations that come from
        // cua_.
        engine_.reset();
        cua_.reset();
        std::error_code ignored;
        // The entry lies in the session's data folder, not in the test's home, so left there it
        // would still be found by later tests. The error code overload keeps a failed removal from
        // throwing during teardown.
        if (!notesEntry_.empty()) std::filesystem::remove(notesEntry_, ignored);
        EngineDesktopTest::TearDown();
    }

    // Real X11 input, and the driver's runtime once a test installed one.
    std::unique_ptr<ComputerAutomationEngine> makeEngine() {
        return EngineDesktopTest::makeEngine(std::make_shared<gtk::X11Input>(),
                                             cua_ ? cua_->locations() : BrowserRuntimeProcess::LocationProvider());
    }

    // The text control named `name` ("Name" the entry, "Notes" the text view) as pyatspi reads
    // it, after `then` (ax-text.py's "caret N" or "select S E") when given.
    Json axText(const std::string& name, const std::string& then = "") {
        Ran r = shell("/usr/bin/python3 " + quoted(desktopHelper("ax-text.py").string()) + " " +
                      std::to_string(pid_) + " " + quoted(name) + " " + then);
        auto parsed = json::parse(r.out);
        // A failed read is recorded without ending the test, and an empty object is returned, so
        // callers' lookups fall back to their defaults.
        EXPECT_TRUE(parsed && parsed->is_object()) << "ax-text.py " << name << " " << then << ": " << r.out;
        return parsed && parsed->is_object() ? *parsed : Json::object();
    }
    // The placeholder keeps a control that could not be read apart from one that is empty.
    std::string axValue(const std::string& name) { return axText(name).value("text", std::string("<unread>")); }


    // The fixture under the id "com.apple.Notes": its desktop entry in the session's data
    // folder, found by the desktop before the fixture starts under that id.
    void startAsNotes() {
        const char* data = std::getenv("XDG_DATA_HOME");
        ASSERT_TRUE(data);
        notesEntry_ = std::filesystem::path(data) / "applications" / (kNotes + ".desktop");
        std::filesystem::create_directories(notesEntry_.parent_path());
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the desktop is asked for it.
        std::ofstream(notesEntry_) << "[Desktop Entry]\nType=Application\nName=Notes\nExec="
                                   << QUILLSTAR_DESKTOP_FIXTURE << " --app-id " << kNotes << "\nNoDisplay=true\n";
        // The desktop may notice a new entry only after a moment, so it is asked again until it
        // answers with an object. Only whether there was one is used after the unref.
        ASSERT_TRUE(spinUntil([] {
            GDesktopAppInfo* info = g_desktop_app_info_new((kNotes + ".desktop").c_str());
            if (info) g_object_unref(info);
            return info != nullptr;
        }, 10)) << "the desktop does not see the entry";
        appId_ = kNotes;
        ASSERT_NO_FATAL_FAILURE(startFixture(3, {"--app-id", kNotes}));
    }

    // A driver build in the test's home ("cua-driver-…-linux-x64" holding an executable
    // "cua-driver") and the runtime fixture answering for it, with the display and the buses
    // left where the programs its steps run find them.
    void installDriver() {
        const std::filesystem::path build = home_->path() / ".rovuzu" / "tools" / "cua-driver-1.0.0-linux-x64";
        std::filesystem::create_directories(build);
        // The script does nothing; it only has to exist and be executable. What the driver appears
        // to do comes from the steps a test writes through cua_.
        std::ofstream(build / "cua-driver") << "#!/bin/sh\nexit 0\n";
        std::filesystem::permissions(build / "cua-driver", std::filesystem::perms::owner_all);
        cua_ = std::make_unique<CuaRuntime>(home_->path());
        // A variable that is not set is left out, since an empty value would not mean the same as
        // a missing one to the programs that read it.
        Json variables = Json::object();
        for (const char* name : {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS"})
            if (const char* value = std::getenv(name)) variables[name] = value;
        cua_->writeEnvironment(variables);
        // The locations are passed when an engine is built, so the one from SetUp would not learn
        // of the driver.
        engine_ = makeEngine();
    }
    // A step that runs a real write through the accessibility bus, so the fixture's text changes
    // as it would with a working driver.
    Json driverWrite() const {
        return CuaRuntime::run({"/usr/bin/python3", desktopHelper("cua-ax-write.py").string()});
    }

    std::unique_ptr<CuaRuntime> cua_;
    std::filesystem::path notesEntry_;
};

}  // namespace

TEST_F(TextEntryDesktop, UnicodeTypingReplacesTheFilledEntryAndInsertsWhereTheClickPutTheCaret) {
    ASSERT_NO_FATAL_FAILURE(startFixture());
    ASSERT_TRUE(command("settext Guten Tag, Welt"));
    ASSERT_TRUE(command("setnotes alpha beta gamma delta"));
    const std::uint32_t xid = xWindow(kFixtureTitle);
    ASSERT_NE(xid, 0u);
    {
        SCOPED_TRACE("replace in the entry, the window behind another one");
        // Covers the fixture and takes the activation. Waiting until the cover is active makes the
        // later check meaningful: the fixture can be the active window again only if something
        // activated it.
        ClientWindow cover({.title = "Cover", .x = 0, .y = 0, .width = 1600, .height = 1000});
        ASSERT_TRUE(windows_->activateWindow(cover.id()));
        ASSERT_TRUE(spinUntil([&] { return activeXWindow() == cover.id(); }));
        const Json reply = observe();
        const std::string entry = idOf(elementOf(reply, "AXTextField", "Name"));
        // Remembers how many lines the fixture has printed, so that the checks below look only at
        // input that arrived because of the action.
        const std::size_t seen = lines_.size();
        const std::string typed = "Zürich 東京 €5 😀";
        Executed e = act(reply, {{"type", "type"},
                                 {"text", typed},
                                 {"inputMode", "unicode"},
                                 {"editMode", "replace"},
                                 {"elementId", entry}});
        EXPECT_EQ(e.failure, std::nullopt);
        EXPECT_TRUE(e.dispatchStarted);
        // Input sent through X11 is recorded as dispatched, not confirmed, and without hashes.
        // Whether the text arrived is for the test to find out by polling.
        EXPECT_EQ(engine_->lastExecution(),
                  (Json{{"path", "foreground_input"}, {"editMode", "replace"}, {"effect", "dispatched"}}));
        EXPECT_EQ(activeXWindow(), xid) << "activated";
        EXPECT_TRUE(spinUntil([&] { return axValue("Name") == typed; }, 10)) << axValue("Name");
        // The entry is read again after a pause, so that a late key that adds to or changes the
        // right text is noticed.
        settle(0.3);
        EXPECT_EQ(axValue("Name"), typed) << ::testing::PrintToString(printed("", seen));
        // The focusing click, then Control+A, then the text.
        EXPECT_EQ(printed("press ", seen), std::vector<std::string>{"press 1 1"});
        const auto keys = printed("key ", seen);
        // Two keys for Control+A and at least one for the text. The check also guards the range
        // below, which takes the first two elements.
        ASSERT_GT(keys.size(), 2u);
        EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 2),
                  (std::vector<std::string>{"key Control_L", "key a"}));
    }
    {
        SCOPED_TRACE("insert in the text view at a point");
        const Json reply = observe();
        const Json notes = elementOf(reply, "AXTextArea", "Notes");
        const Json b = notes.value("bounds", Json::object());
        // Inside "gamma", on the first line: image pixels, as the window's own.
        const int x = static_cast<int>(b.value("x", 0.0)) + 90, y = static_cast<int>(b.value("y", 0.0)) + 8;
        // Where a click there puts the caret, as xdotool clicks and pyatspi reads; then the caret
        // goes back to the start.
        const auto [ox, oy] = xOrigin(xid);
        // The bounds count from the window's corner while xdotool wants screen coordinates, hence
        // the added origin. With the window at 100 and x at 110 the click goes to 210.
        shell("xdotool mousemove --sync " + std::to_string(ox + x) + " " + std::to_string(oy + y) + " click 1");
        settle(0.3);
        const std::string before = axValue("Notes");
        const Json clicked = axText("Notes");
        const std::int64_t at = clicked.value("caret", std::int64_t{-1});
        // The caret must lie strictly inside the text, or an insertion at its very start or end
        // could pass for one at the clicked place.
        ASSERT_GT(at, 0);
        ASSERT_LT(at, static_cast<std::int64_t>(before.size()));
        // Puts the caret away from the clicked place, so that the insertion lands there only if
        // the action's own click moves it back.
        EXPECT_EQ(axText("Notes", "caret 0").value("caret", -1), 0);

        // Observed afresh, because the click and the caret move came after the first observation
        // and the action should be judged by the present state.
        const Json again = observe();
        Executed e = act(again, {{"type", "type"},
                                 {"text", "東京"},
                                 {"inputMode", "unicode"},
                                 {"editMode", "insert"},
                                 {"x", x},
                                 {"y", y}});
        EXPECT_EQ(e.failure, std::nullopt);
        EXPECT_EQ(engine_->lastExecution(),
                  (Json{{"path", "foreground_input"}, {"editMode", "insert"}, {"effect", "dispatched"}}));
        // The text is ASCII up to the caret: its characters are its bytes.
        const std::string expected = before.substr(0, static_cast<std::size_t>(at)) + "東京" +
                                     before.substr(static_cast<std::size_t>(at));
        EXPECT_TRUE(spinUntil([&] { return axValue("Notes") == expected; }, 10)) << axValue("Notes");
        // The caret counts characters: the two inserted ones move it by 2, from 13 to 15, although
        // they take six bytes in UTF-8.
        EXPECT_EQ(axText("Notes").value("caret", -1), at + 2);
    }
}

// Runs replace, insert and append on both controls without typing. Each result is checked from
// three sides: the engine's own record, pyatspi's reading, and the hash in the next observation.
TEST_F(TextEntryDesktop, AccessibilityWritesReadBackAsTheNextObservationSeesThem) {
    ASSERT_NO_FATAL_FAILURE(startFixture());
    struct Case {
        const char* what;
        const char* control;  // the accessible name
        const char* role;
        std::string start;    // one line
        std::string prepare;  // ax-text.py's "caret N" / "select S E", in characters
        const char* editMode;
        std::string text;
        std::string expected;
    } cases[] = {
        {"replace in the entry", "Name", "AXTextField", "Grüße aus Bern", "", "replace", "Zürich 東京 €5 😀",
         "Zürich 東京 €5 😀"},
        // The emoji is one character and two UTF-16 units: "Grüße" is characters 2 to 7.
        {"insert over a selection in the entry", "Name", "AXTextField", "😀 Grüße aus Bern", "select 2 7", "insert",
         "Hallo", "😀 Hallo aus Bern"},
        {"append to the entry", "Name", "AXTextField", "Preis", "", "append", " €5 😀", "Preis €5 😀"},
        {"replace in the text view", "Notes", "AXTextArea", "alt", "", "replace", "Zeile eins\nZeile 二 😀",
         "Zeile eins\nZeile 二 😀"},
        {"insert at the caret in the text view", "Notes", "AXTextArea", "😀 vor nach", "caret 6", "insert", "東京 ",
         "😀 vor 東京 nach"},
        {"append to the text view", "Notes", "AXTextArea", "Anfang", "", "append", "\nEnde €", "Anfang\nEnde €"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const bool entry = std::string(c.control) == "Name";
        ASSERT_TRUE(command((entry ? "settext " : "setnotes ") + c.start));
        // Has to follow the command that sets the text, since it places the caret or selection in
        // it. In "😀 vor nach" caret 6 stands before the "n"; counted in UTF-16 units that place
        // would be 7, so mixing up the units puts the text one character off.
        if (!c.prepare.empty()) axText(c.control, c.prepare);
        const Json start = axText(c.control);
        // If the starting text is wrong, no later comparison means anything, so the test stops
        // here.
        ASSERT_EQ(start.value("text", std::string()), c.start);

        const Json reply = observe();
        const Json element = elementOf(reply, c.role, c.control);
        const std::size_t seen = lines_.size();
        // Unlike the typing test, the action names no inputMode, and the text goes through the
        // accessibility bus instead of the keyboard.
        Executed e = act(
            reply, {{"type", "type"}, {"text", c.text}, {"editMode", c.editMode}, {"elementId", idOf(element)}});
        EXPECT_EQ(e.failure, std::nullopt);
        EXPECT_TRUE(e.dispatchStarted);
        const Json after = axText(c.control);
        EXPECT_EQ(after.value("text", std::string()), c.expected);

        const Json record = engine_->lastExecution();
        EXPECT_EQ(record.value("path", std::string()), "ax_write");
        EXPECT_EQ(record.value("editMode", std::string()), c.editMode);
        EXPECT_EQ(record.value("effect", std::string()), "confirmed");
        EXPECT_EQ(record.value("textHash", std::string()), sha256sum(c.text));
        // The text before and after was hashed by the helper, outside the engine, so these two
        // checks show that the engine read the same text as pyatspi.
        EXPECT_EQ(record.value("beforeHash", std::string()), start.value("sha256", std::string()));
        EXPECT_EQ(record.value("afterHash", std::string()), after.value("sha256", std::string()));
        // Six fields are checked above. For the text view the seventh is documentId, compared
        // below; anything further in the record fails here.
        EXPECT_EQ(record.size(), 7u) << record.dump();
        // Written through the bus: no pointer and no key reached the window.
        settle(0.2);
        EXPECT_EQ(printed("press ", seen), std::vector<std::string>{});
        EXPECT_EQ(printed("key ", seen), std::vector<std::string>{});

        const Json next = elementOf(observe(), c.role, c.control);
        // The two defaults differ on purpose in effect: a hash missing on both sides does not
        // compare as equal. The same holds for documentId.
        EXPECT_EQ(next.value("valueHash", std::string("<none>")), record.value("afterHash", std::string()));
        if (!entry) {
            EXPECT_EQ(next.value("documentId", std::string("<none>")), record.value("documentId", std::string()));
        }
    }
}

// Takes one engine through four driver requests in a row. The cases build on each other, since the
// steps are used up in order and each case starts from the text the one before it left.
TEST_F(TextEntryDesktop, AsNotesWithADriverTheWritesGoToItFallBackWhenItSentNothingAndEnterGoesInTheBackground) {
    ASSERT_NO_FATAL_FAILURE(installDriver());
    ASSERT_NO_FATAL_FAILURE(startAsNotes());
    ASSERT_TRUE(command("settext Grüße"));
    const std::uint32_t xid = xWindow(kFixtureTitle);
    ASSERT_NE(xid, 0u);
    // One step for each action: two real writes, a failure that says nothing was sent, and a bare
    // confirmation for the Enter key.
    cua_->writeSteps(Json::array({driverWrite(), driverWrite(),
                                  CuaRuntime::fail("CUA_NOT_SENT", false, "驱动未发送输入", "prepare"),
                                  CuaRuntime::reply({{"effect", "confirmed"}})}));
    // Read once for all cases, which holds because nothing in this test moves the window.
    const auto [ox, oy] = xOrigin(xid);
    struct Case {
        const char* what;
        const char* control;
        const char* role;
        const char* editMode;
        std::string text;
        std::string path;
    } cases[] = {
        {"replace in the text view by the driver", "Notes", "AXTextArea", "replace", "Notizen 😀\n第二行",
         "cua_ax"},
        {"append to the entry by the driver", "Name", "AXTextField", "append", " 東京 €5", "cua_ax"},
        {"replace in the entry after the driver sent nothing", "Name", "AXTextField", "replace", "Zürich", "ax_write"},
    };
    std::size_t request = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Json start = axText(c.control);
        const std::string current = start.value("text", std::string());
        // The second case turns "Grüße" into "Grüße 東京 €5"; the third then replaces that with
        // "Zürich".
        const std::string expected = std::string(c.editMode) == "append" ? current + c.text : c.text;
        const Json reply = observe();
        const Json element = elementOf(reply, c.role, c.control);
        Executed e = act(
            reply, {{"type", "type"}, {"text", c.text}, {"editMode", c.editMode}, {"elementId", idOf(element)}});
        EXPECT_EQ(e.failure, std::nullopt);
        EXPECT_TRUE(e.dispatchStarted);
        const Json after = axText(c.control);
        EXPECT_EQ(after.value("text", std::string()), expected);
        const Json record = engine_->lastExecution();
        // In the third case the driver is asked first and reports that it sent nothing, so the
        // engine writes the text itself and the record shows ax_write. After a failure that might
        // have sent something, a second write could double the text.
        EXPECT_EQ(record.value("path", std::string()), c.path) << record.dump();
        EXPECT_EQ(record.value("effect", std::string()), "confirmed");
        EXPECT_EQ(record.value("afterHash", std::string()), after.value("sha256", std::string()));

        const auto requests = cua_->requests();
        // The list of requests grows over the whole test, so the count goes 1, 2, 3. The third
        // case counts too: falling back does not mean that the driver was passed over.
        ASSERT_EQ(requests.size(), ++request);
        const Json& sent = requests.back();
        EXPECT_EQ(sent.value("op", std::string()), "cua_action");
        EXPECT_EQ(sent.value("mode", std::string()), c.editMode);
        EXPECT_EQ(sent.value("nativeMethod", std::string()), "set_value");
        EXPECT_EQ(sent.value("role", std::string()), c.role);
        EXPECT_EQ(sent.value("text", std::string()), c.text);
        // The driver is given the hash of the text as it was before the write, which ties the
        // request to the state that was observed.
        EXPECT_EQ(sent.value("valueHash", std::string()), start.value("sha256", std::string()));
        EXPECT_EQ(sent.value("pid", std::int64_t{0}), pid_);
        EXPECT_EQ(sent.value("windowId", std::int64_t{0}), static_cast<std::int64_t>(xid));
        // The element's frame on the screen: the window's corner plus its place in the image.
        const Json& b = element["bounds"];
        // With the window's corner at (100, 50), an element at (12, 30) in the image is sent as
        // (112, 80). Width and height stay as they are.
        EXPECT_EQ(sent.value("bounds", Json()), (Json{{"x", ox + b.value("x", 0.0)},
                                        {"y", oy + b.value("y", 0.0)},
                                        {"width", b.value("width", 0.0)},
                                        {"height", b.value("height", 0.0)}}));
    }
    {
        SCOPED_TRACE("enter in the text view by the driver");
        const std::string before = axValue("Notes");
        const Json reply = observe();
        const std::string notes = idOf(elementOf(reply, "AXTextArea", "Notes"));
        const std::size_t seen = lines_.size();
        Executed e = act(reply, {{"type", "key"}, {"keys", Json::array({"Enter"})}, {"elementId", notes}});
        EXPECT_EQ(e.failure, std::nullopt);
        EXPECT_TRUE(e.dispatchStarted);
        // The whole record is compared: a key press handled by the driver has a path and an
        // effect, but no edit mode and no text hashes.
        EXPECT_EQ(engine_->lastExecution(), (Json{{"path", "cua_background"}, {"effect", "confirmed"}}));
        const auto requests = cua_->requests();
        ASSERT_EQ(requests.size(), 4u);
        EXPECT_EQ(requests.back().value("mode", std::string()), "key");
        // The action's "Enter" reaches the driver under the name "return".
        EXPECT_EQ(requests.back().value("key", std::string()), "return");
        EXPECT_EQ(requests.back().value("role", std::string()), "AXTextArea");
        EXPECT_EQ(requests.back().value("valueHash", std::string()), sha256sum(before));
        // The driver's answer was all: nothing reached the window from here.
        settle(0.3);
        EXPECT_EQ(printed("key ", seen), std::vector<std::string>{});
        // The scripted step only answers and presses nothing, so the text must be unchanged. A
        // line break here would mean that the engine had sent the key as well.
        EXPECT_EQ(axValue("Notes"), before);
    }
}

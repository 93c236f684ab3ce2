// The tree scan over the real accessibility bus: the fixture window's nodes against an independent
// pyatspi walk of the same window, the text values against sha256sum, the windows a person must
// handle, the dialog state and the comparable encodings of two scans.

#include <nlohmann/json.hpp>

#include <sstream>

#include "Desktop/DesktopSession.h"
#include "Platform/Gtk/AtspiRoles.h"
#include "Quillstar/Observation/ComputerAutomation.h"
#include "Quillstar/Observation/ComputerObservationState.h"
#include "Support/MainLoop.h"
#include "Support/Task.h"

using namespace quillstar;
using namespace quillstar::test;

namespace {

const std::string kAppId = "org.quillstar.DesktopFixture";
const std::string kMainTitle = "Quillstar Fixture";
// Both refusal texts are compared in full with errorDescription(), so a change of wording in the
// engine needs the same change here.
const std::string kTooLarge = "该窗口控件结构过大，暂时无法完整检查，请缩小任务范围";
const std::string kPassword = "密码窗口需要您亲自操作";

// One element of the window as pyatspi sees it, in pre-order from the window itself.
struct Walked {
    std::uint32_t role = 0;
    // One bit for each state, at the position of the state's number (state 3 sets bit 3, value 8),
    // as the script's sum builds it. The tests hand it to axRolesFor together with the role.
    std::uint64_t states = 0;
    std::string name;
    // Empty for an element without the Component interface, for which the script prints null in
    // place of the four numbers.
    std::optional<Rect> extents;  // window coordinates
};

// An independent walk of the fixture's top-level window titled `title`: libatspi through
// pyatspi, on its own connection.
std::vector<Walked> pyatspiWalk(std::int32_t pid, const std::string& title) {
    // Each element is printed as one JSON line before its children are walked, which gives the
    // pre-order the node comparison relies on. json.dumps escapes line breaks inside names, so
    // reading line by line cannot split a record. next() raises when no application or window
    // matches, and then no element is printed.
    const char* script = R"PY(
import json, sys, pyatspi
pid, title = int(sys.argv[1]), sys.argv[2]
app = next(a for a in pyatspi.Registry.getDesktop(0) if a is not None and a.get_process_id() == pid)
window = next(w for w in app if w.name == title)
def walk(a):
    try:
        e = a.queryComponent().getExtents(pyatspi.WINDOW_COORDS)
        extents = [e.x, e.y, e.width, e.height]
    except NotImplementedError:
        extents = None
    states = sum(1 << int(s) for s in a.getState().getStates())
    print(json.dumps([int(a.getRole()), states, a.name, extents]))
    for child in a:
        walk(child)
walk(window)
)PY";
    Ran r = shell("/usr/bin/python3 -c " + quoted(script) + " " + std::to_string(pid) + " " + quoted(title));
    std::vector<Walked> out;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        auto j = nlohmann::json::parse(line);
        Walked w{j[0].get<std::uint32_t>(), j[1].get<std::uint64_t>(), j[2].get<std::string>(), std::nullopt};
        if (j[3].is_array())
            w.extents = Rect{j[3][0].get<int>(), j[3][1].get<int>(), j[3][2].get<int>(), j[3][3].get<int>()};
        out.push_back(w);
    }
    return out;
}

// The text of the element named `name` in the fixture's main window, through pyatspi's Text
// interface, piped into `filter`.
std::string pyatspiText(std::int32_t pid, const std::string& name, const std::string& filter) {
    // The text goes out as raw UTF-8 bytes with no newline added, so a filter that hashes or
    // counts sees exactly the element's text.
    const char* script = R"PY(
import sys, pyatspi
pid, name = int(sys.argv[1]), sys.argv[2]
app = next(a for a in pyatspi.Registry.getDesktop(0) if a is not None and a.get_process_id() == pid)
found = pyatspi.findDescendant(app, lambda a: a.name == name and 'Text' in pyatspi.listInterfaces(a))
sys.stdout.buffer.write(found.queryText().getText(0, -1).encode('utf-8'))
)PY";
    // The filter is put into the command line unquoted, so it may be a whole command with its own
    // arguments, while the script and the name are quoted.
    return shell("/usr/bin/python3 -c " + quoted(script) + " " + std::to_string(pid) + " " + quoted(name) + " | " +
                 filter)
        .out;
}

class TreeScanDesktop : public DesktopTest {
protected:
    void SetUp() override {
        DesktopTest::SetUp();
        // A skip in the base SetUp returns only from that function, so it has to be asked for here
        // before ax_ is used.
        if (IsSkipped()) return;
        // The harness owns the accessibility; the engine only borrows it.
        std::shared_ptr<DesktopAccessibility> borrowed(ax_.get(), [](DesktopAccessibility*) {});
        engine_ = std::make_unique<ComputerAutomation>(ComputerAutomation::Services{borrowed, nullptr, {}});
    }
    void TearDown() override {
        // The engine goes first: its pointer to the accessibility has a deleter that does nothing
        // and so would not keep the object alive past the base TearDown. After a skipped SetUp
        // engine_ is null and the reset has no effect.
        engine_.reset();
        DesktopTest::TearDown();
    }

    // What one readTree call leaves behind. The count, table and nodes are filled by reference
    // while the scan runs, so the count can be read even when the scan ended in an error.
    struct Scan {
        bool ended = false;
        std::optional<ComputerControlError> error;
        // The message of an exception other than ComputerControlError. No test expects one, so
        // scan() itself fails the test when this is not empty.
        std::string otherError;
        std::int64_t count = 0;
        ComputerAutomation::ElementTable elements;
        std::vector<Json> nodes;

        // Gives the first match in scan order, or null. The pointer leads into nodes, so it is
        // good only while this Scan lives and its nodes stay unchanged.
        const Json* node(const std::string& role, const std::string& label) const {
            for (const Json& n : nodes)
                if (n["role"] == role && n["label"] == label) return &n;
            return nullptr;
        }
    };

    // Screen points, as the window's own position and size say.
    DesktopRect frameOf(const AXElement& window) {
        // The values are read back in the order asked for: index 0 is the position, index 1 the
        // size.
        AXOutcome frame = ax_->copyMultipleValues(window, {"AXPosition", "AXSize"});
        EXPECT_EQ(frame.error, AXError::success);
        const auto& v = *frame.value.get<AXValue::List>();
        const AXPoint p = *v[0].get<AXPoint>();
        const AXSize s = *v[1].get<AXSize>();
        return {p.x, p.y, s.width, s.height};
    }

    // One whole scan of `window` at scale 1, as an observation starts it.
    Scan scan(const AXElement& window) {
        // Shared, because readTree writes into its fields and the callback sets its flags later.
        // The callback's copy of the pointer keeps it alive even if the wait below gives up first.
        auto s = std::make_shared<Scan>();
        auto task = engine_->readTree(window, kAppId, frameOf(window), 1.0, [] { return true; },
                                      MainLoop::main().uptime() + 300, 0, s->count, s->elements, s->nodes);
        spawn<void>(std::move(task), [s](Outcome<void> o) {
            s->ended = true;
            if (!o.error) return;
            try {
                // An exception pointer can only be sorted by type by throwing it again. A
                // ComputerControlError is kept whole, so that tests expecting a refusal can check
                // its code and text.
                std::rethrow_exception(o.error);
            } catch (const ComputerControlError& e) {
                s->error = e;
            } catch (const std::exception& e) {
                s->otherError = e.what();
            }
        });
        // This wait of 400 is longer than the 300 added to the uptime for readTree, which leaves
        // room for the scan to end by itself first.
        EXPECT_TRUE(spinUntil([&] { return s->ended; }, 400)) << "the scan never ended";
        EXPECT_EQ(s->otherError, "");
        return *s;
    }

    // Found by its title, since some tests open a second window or a dialog in the same
    // application.
    AXElement mainWindow() {
        AXElement window = find(application(), "AXWindow", kMainTitle);
        EXPECT_TRUE(window);
        return window;
    }

    std::unique_ptr<ComputerAutomation> engine_;
};

ComputerObservationState::Normalized normalized(const std::vector<Json>& nodes) {
    return ComputerObservationState::normalizeObservationElements(nodes, [] {});
}

}  // namespace

TEST_F(TreeScanDesktop, TheWindowsNodesAreTheElementsAPyatspiWalkFindsInsideIt) {
    ASSERT_NO_FATAL_FAILURE(startFixture(5));
    ASSERT_TRUE(command("window"));  // another window, whose elements stay out
    windowsOfFixture(2);
    Scan s = scan(mainWindow());
    ASSERT_FALSE(s.error) << s.error->errorDescription().value_or("");

    auto walked = pyatspiWalk(pid_, kMainTitle);
    ASSERT_FALSE(walked.empty());
    ASSERT_TRUE(walked[0].extents);
    // The walk starts at the window, so walked[0] is the window itself. Extents are in window
    // coordinates, which puts the window's own rectangle at 0, 0.
    const Rect window{0, 0, walked[0].extents->width, walked[0].extents->height};
    std::vector<Walked> inside;
    // Keeps elements with a positive size that overlap the window by some area; touching an edge
    // is not enough. In a window 400 wide, an element at x 400 is dropped and one at x 399 stays,
    // while one at x -10 with width 10 is dropped too.
    for (const Walked& w : walked)
        if (w.extents && w.extents->width > 0 && w.extents->height > 0 && w.extents->x < window.width &&
            window.x < w.extents->x + w.extents->width && w.extents->y < window.height &&
            window.y < w.extents->y + w.extents->height)
            inside.push_back(w);
    // The count takes in elements without a node as well, so it is held against the whole walk,
    // and the nodes against the filtered one.
    EXPECT_EQ(s.count, static_cast<std::int64_t>(walked.size())) << "every element visited";
    ASSERT_EQ(s.nodes.size(), inside.size());
    // Without a lower bound, two nearly empty trees would agree and the comparison would prove
    // little.
    ASSERT_GT(inside.size(), 15u);
    // Index i means the same element on both sides only because both lists are in pre-order and
    // equally long, hence the size assertion above.
    for (std::size_t i = 0; i < inside.size(); ++i) {
        const Json& node = s.nodes[i];
        const Walked& w = inside[i];
        SCOPED_TRACE("node " + std::to_string(i) + ": " + node.dump());
        // The expected role goes through the project's own axRolesFor, so this checks the role and
        // states read from the bus, not the mapping table itself.
        EXPECT_EQ(node["role"], std::string(gtk::axRolesFor(w.role, w.states).role));
        // Bounds can be compared directly with window coordinates because scan() passes the
        // window's own frame and scale 1.
        EXPECT_EQ(node["bounds"]["x"].get<double>(), w.extents->x);
        EXPECT_EQ(node["bounds"]["y"].get<double>(), w.extents->y);
        EXPECT_EQ(node["bounds"]["width"].get<double>(), w.extents->width);
        EXPECT_EQ(node["bounds"]["height"].get<double>(), w.extents->height);
    }
    EXPECT_FALSE(s.node("AXButton", "Second")) << "the other window's button";
}

TEST_F(TreeScanDesktop, TextValuesCarryTheHashAndUtf16LengthOfTheWholeTextAndTheEntryCanBeEdited) {
    ASSERT_NO_FATAL_FAILURE(startFixture());
    ASSERT_TRUE(command("settext Grüße"));
    // The fixture's two lines, then one with an astral character and CJK.
    for (const std::string setnotes : {"", "Grüße 😀 第二行 \"x\""}) {
        SCOPED_TRACE(setnotes);
        if (!setnotes.empty()) {
            ASSERT_TRUE(command("setnotes " + setnotes));
        }
        Scan s = scan(mainWindow());
        ASSERT_FALSE(s.error) << s.error->errorDescription().value_or("");
        const Json* notes = s.node("AXTextArea", "Notes");
        ASSERT_TRUE(notes);
        // sha256sum prints 64 hex digits and then a file mark. The size check keeps a failed pipe
        // from passing as a short hash, and substr cuts the mark off.
        const std::string sum = pyatspiText(pid_, "Notes", "sha256sum");
        ASSERT_GE(sum.size(), 64u);
        EXPECT_EQ((*notes)["valueHash"], sum.substr(0, 64));
        // UTF-16-LE has no byte order mark and takes two bytes a unit, so half the byte count is
        // the number of units.
        const std::string units =
            pyatspiText(pid_, "Notes", "/usr/bin/python3 -c 'import sys; print(len(sys.stdin.buffer.read().decode().encode(\"utf-16-le\")) // 2)'");
        EXPECT_EQ((*notes)["valueLength"], std::stoll(units));
        if (!setnotes.empty()) {
            // Five letters, a space, two units for the emoji, a space, three CJK characters, a
            // space and the quoted x with its two quotes: 5 + 1 + 2 + 1 + 3 + 1 + 3 = 16.
            EXPECT_EQ((*notes)["valueLength"], 16) << "the emoji is two units";
        }
        EXPECT_TRUE(notes->contains("documentId"));

        const Json* entry = s.node("AXTextField", "Name");
        ASSERT_TRUE(entry);
        EXPECT_EQ((*entry)["value"], "Grüße");
        EXPECT_EQ((*entry)["editCapabilities"], Json::array({"replace", "append", "insert"}));
        const Json* press = s.node("AXButton", "Press me");
        ASSERT_TRUE(press);
        EXPECT_FALSE(press->contains("editCapabilities"));
    }
}

TEST_F(TreeScanDesktop, APasswordEntryEndsTheScan) {
    ASSERT_NO_FATAL_FAILURE(startFixture());
    ASSERT_TRUE(command("password"));
    // The refusal must come out as the scan's error; a finished scan that merely lists the
    // password entry fails here.
    Scan s = scan(mainWindow());
    ASSERT_TRUE(s.error);
    EXPECT_EQ(s.error->code(), "HUMAN_REQUIRED");
    EXPECT_EQ(s.error->errorDescription(), kPassword);
}

TEST_F(TreeScanDesktop, TheModalDialogScannedAsRootCarriesTheModalBarrier) {
    ASSERT_NO_FATAL_FAILURE(startFixture());
    ASSERT_TRUE(command("dialog"));
    windowsOfFixture(2);
    AXElement dialog = find(application(), "AXWindow", "Fixture Dialog");
    ASSERT_TRUE(dialog);
    Scan d = scan(dialog);
    ASSERT_FALSE(d.error) << d.error->errorDescription().value_or("");
    ASSERT_FALSE(d.nodes.empty());
    EXPECT_EQ(d.nodes[0]["role"], "AXWindow");
    EXPECT_EQ(d.nodes[0]["label"], "Fixture Dialog");
    // The default of false makes a missing key a plain test failure.
    EXPECT_EQ(d.nodes[0].value("_modalBarrier", false), true);
    EXPECT_FALSE(ComputerObservationState::normalizeRespectingModalBarrier(d.nodes, [] {}).empty());
    // Either role is accepted for the dialog's button text.
    EXPECT_TRUE(d.node("AXButton", "Dialog OK") || d.node("AXStaticText", "Dialog OK"));

    // The dialog is still open during this scan, so the barrier has to belong to the dialog's own
    // root and not to every window of the application.
    Scan m = scan(mainWindow());
    ASSERT_FALSE(m.error) << m.error->errorDescription().value_or("");
    for (const Json& n : m.nodes) EXPECT_FALSE(n.contains("_modalBarrier")) << n.dump();
    EXPECT_EQ(ComputerObservationState::normalizeRespectingModalBarrier(m.nodes, [] {}), "");
}

TEST_F(TreeScanDesktop, TwoScansOfTheStillWindowEncodeAlikeAndNewTextMakesThemDiffer) {
    ASSERT_NO_FATAL_FAILURE(startFixture());
    AXElement window = mainWindow();
    // The toolkit makes some of a new window's accessible objects late, on first use: the window
    // is still once two scans in a row find as many elements.
    Scan first = scan(window);
    Scan second = scan(window);
    // Moving second into first keeps the compared pair consecutive. The loop also ends on an error
    // or after ten more scans, so the assertions below check again for errors and equal sizes.
    for (int i = 0; i < 10 && !first.error && !second.error && first.nodes.size() != second.nodes.size(); ++i) {
        settle(0.1);
        first = std::move(second);
        second = scan(window);
    }
    ASSERT_FALSE(first.error || second.error);
    ASSERT_EQ(first.nodes.size(), second.nodes.size());
    // Because the ids differ, the equal encodings below also show that normalizing leaves them
    // out.
    EXPECT_NE(first.nodes[0]["id"], second.nodes[0]["id"]) << "fresh ids each scan";
    auto a = normalized(first.nodes);
    auto b = normalized(second.nodes);
    EXPECT_FALSE(a.observation.empty());
    EXPECT_EQ(a.observation, b.observation);
    EXPECT_EQ(a.execution, b.execution);

    ASSERT_TRUE(command("settext new text"));
    Scan third = scan(window);
    ASSERT_FALSE(third.error);
    auto c = normalized(third.nodes);
    // Both encodings have to react: one that ignored the entry's text would pass the equality
    // checks above and miss the change.
    EXPECT_NE(c.observation, b.observation);
    EXPECT_NE(c.execution, b.execution);
}

TEST_F(TreeScanDesktop, AWindowOf6000ElementsIsScannedAndOneMoreGivesTheSizeRefusal) {
    ASSERT_NO_FATAL_FAILURE(startFixture());
    ASSERT_TRUE(command("labels 1"));
    // Measured with the first label already in place. The next command adds to what is there, so
    // with a base of 40 it would add 5960 labels to reach exactly 6000.
    const auto base = static_cast<std::int64_t>(pyatspiWalk(pid_, kMainTitle).size());
    ASSERT_LT(base, 6000);
    ASSERT_TRUE(command("labels " + std::to_string(6000 - base), 60));
    // The independent walk confirms the tree's size first, so a failure after it points at the
    // scan and not at the fixture.
    ASSERT_EQ(pyatspiWalk(pid_, kMainTitle).size(), 6000u);
    AXElement window = mainWindow();
    Scan full = scan(window);
    EXPECT_FALSE(full.error) << full.error->errorDescription().value_or("");
    EXPECT_EQ(full.count, 6000);

    ASSERT_TRUE(command("labels 1"));
    ASSERT_EQ(pyatspiWalk(pid_, kMainTitle).size(), 6001u);
    Scan over = scan(window);
    ASSERT_TRUE(over.error);
    // The password refusal has the same code, so only the description tells the two apart.
    EXPECT_EQ(over.error->code(), "HUMAN_REQUIRED");
    EXPECT_EQ(over.error->errorDescription(), kTooLarge);
    // The element that goes over the limit is counted before the scan stops.
    EXPECT_EQ(over.count, 6001);
}

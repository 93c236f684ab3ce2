// The tree scan on a scripted window: which elements become nodes and what the nodes say, the
// windows a person must handle, the limits, children that cannot be read, and the diagnostics
// the role scan collects.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <regex>
#include <set>

#include "Observation/Support/ObservationFixture.h"
#include "Observation/Support/SimTree.h"
#include "Quillstar/Observation/ComputerObservationState.h"
#include "Support/Crypto.h"

using namespace quillstar;
using namespace quillstar::test;

namespace {

using E = AXError;
using State = ComputerObservationState;

// The default application for scan(), used where a test needs no application-specific rule. The
// identifiers below it are passed as appId by the tests whose expected result depends on the
// application.
const std::string kEditor = "org.example.Editor";
const std::string kWeChat = "com.tencent.xinWeChat";
const std::string kQQMusic = "com.tencent.QQMusicMac";
const std::string kCalendar = "com.apple.iCal";
const std::string kNotes = "com.apple.notes";

// The messages are expected results, not inputs: they go into the failures that a scan's own
// failure is compared with, so a changed wording in the engine needs the same change here.
const std::string kTooLarge = "该窗口控件结构过大，暂时无法完整检查，请缩小任务范围";
const std::string kPassword = "密码窗口需要您亲自操作";
const std::string kSystemDialog = "系统授权、密码或隐私窗口需要您亲自操作";
const std::string kTerminal = "终端或命令控制台需要您亲自操作";
const std::string kChildrenFailed = "目标子控件读取失败";

// A refusal carries a code and a message but no stage, status or role, unlike the read failures
// expected further down.
Failure human(const std::string& message) { return failure("HUMAN_REQUIRED", message); }

// The window in screen points, and an image of half its size.
constexpr DesktopRect kWindowFrame{100, 50, 800, 600};
// Bounds in a node are the frame less the window's origin, times this scale. kInside at (150, 80)
// with size 40 by 20 becomes x (150 - 100) * 0.5 = 25, y (80 - 50) * 0.5 = 15, width 20 and height
// 10.
constexpr double kScale = 0.5;
// The default frame of test elements. It lies within the window and has an area, so an element
// that uses it gets a node unless a test scripts something else.
constexpr DesktopRect kInside{150, 80, 40, 20};

// Counts pieces, not bytes: repeat("标", 250) is 250 characters but 750 bytes in UTF-8. That lets
// the limit tests tell a limit in characters from one in bytes. Zero times gives an empty string.
std::string repeat(const std::string& piece, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += piece;
    return text;
}

// Each test gets a fresh window and element tree. A test builds children under the window, scripts
// the answers of single elements where needed, and then calls scan(), which runs the engine to its
// end and returns what it left behind.
class TreeScan : public ObservationTest {
protected:
    // The application, its window and the elements built here share this process. Tests that need
    // a foreign element make one under kPid + 1.
    static constexpr std::int32_t kPid = 420;

    // Registers the application element, from which the focus tests have the focused element read.
    // The window is handed to the engine directly, so it is never added as a child of the
    // application. Its standard subrole keeps it from counting as a dialog.
    TreeScan() {
        desktop->setApplication(kPid, app);
        window = element("AXWindow", kWindowFrame);
        set(window, "AXSubrole", "AXStandardWindow");
        set(window, "AXTitle", "Notes");
    }

    // The engine fills count, elements and nodes by reference while it runs, so they hold partial
    // results after a failure. The limit tests rely on this when they check the count of a refused
    // scan.
    struct Scan {
        std::optional<Failure> failure;
        std::int64_t count = 0;
        ComputerAutomation::ElementTable elements;
        std::vector<Json> nodes;

        // The node labelled `label`; a failed expectation and null when there is none.
        const Json* node(const std::string& label) const {
            // Returns the first match in scan order, so labels should be unique where this is
            // used. The pointer leads into this Scan's own vector and is valid until the Scan is
            // reassigned or destroyed.
            for (const Json& n : nodes)
                if (n.value("label", "") == label) return &n;
            ADD_FAILURE() << "no node labelled " << label;
            return nullptr;
        }
        // Adds no failed expectation when the label is missing, so it suits checks that a node is
        // absent.
        bool hasNode(const std::string& label) const {
            return std::any_of(nodes.begin(), nodes.end(), [&](const Json& n) { return n.value("label", "") == label; });
        }
        // A node may be shown without being a target. It is a target when its id is a key of the
        // element table. The node must have an id.
        bool entered(const Json& node) const { return elements.count(node["id"].get<std::string>()) > 0; }
        // Keeps the order of the nodes, so comparing the result also checks the order of the scan.
        std::vector<std::string> labels() const {
            std::vector<std::string> all;
            for (const Json& n : nodes) all.push_back(n.value("label", ""));
            return all;
        }
    };

    // An element of the application, with its role and, when given, its frame in screen points.
    AXElement element(const std::string& role, std::optional<DesktopRect> frame = kInside) {
        // A frame of std::nullopt leaves both AXPosition and AXSize unset, which is not the same
        // as a frame without area.
        return tree.element(role, frame);
    }
    // An empty title leaves AXTitle unset. A test that needs a title that exists but is empty must
    // set the attribute itself, because the scan treats the two differently.
    AXElement add(const AXElement& parent, const std::string& role, const std::string& title = "",
                  std::optional<DesktopRect> frame = kInside) {
        return tree.add(parent, role, title, frame);
    }
    // Lets a table of cases reuse one window. The tree's own list is dropped too; otherwise the
    // next add() would bring the earlier children back.
    void removeChildren(const AXElement& parent) { tree.removeChildren(parent); }
    void set(const AXElement& e, const std::string& attribute, AXValue value) { tree.set(e, attribute, std::move(value)); }

    // `left` is the time budget in seconds, counted from the loop's present uptime, so several
    // scans in one test each get their own deadline.
    Scan scan(const std::string& appId = kEditor, double left = 60) {
        Scan s;
        std::optional<Outcome<void>> outcome;
        // The task writes into `s` and `outcome` by reference. Both must outlive it, which is why
        // the loop is driven to the end of the scan before this method returns.
        spawn<void>(engine.readTree(window, appId, kWindowFrame, kScale, isBound(), loop.uptime() + left, 0, s.count,
                                    s.elements, s.nodes),
                    [&outcome](Outcome<void> o) { outcome = std::move(o); }, cancel);
        // A scan that never ends is reported here, and the check below then avoids reading an
        // outcome that was not set.
        EXPECT_TRUE(loop.runUntil([&] { return outcome.has_value(); })) << "the scan never ended";
        if (outcome) s.failure = failureOf(outcome->error);
        return s;
    }

    // Declared before `window` and initialised before the constructor's body runs, because the
    // body builds the window through this tree.
    SimTree tree{desktop, kPid, kInside};
    AXElement app = desktop->makeElement(kPid);
    AXElement window;
};

}  // namespace

// ---- Limits ------------------------------------------------------------------------------------

TEST_F(TreeScan, SizeLimitCountsEveryElementTheWindowIncluded) {
    // `children` leaves out the window, so the number of elements scanned is one more.
    struct Case {
        const char* name;
        int children;  // below the window; the last one lies outside it
        std::optional<Failure> failure;
    };
    // The limit is 6000 elements: 5999 children and the window fit, one more child does not. The
    // extra child would get no node, so the second case shows that the limit counts elements, not
    // nodes.
    const std::vector<Case> cases{
        {"6000 elements with the window: scanned whole", 5999, std::nullopt},
        {"6001: refused, though the last lies outside", 6000, human(kTooLarge)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<AXElement> list;
        // The last child is placed far beyond the window's right and bottom edges, which lie at
        // 900 and 650.
        for (int i = 0; i < c.children; ++i)
            list.push_back(element("AXStaticText", i + 1 == c.children ? DesktopRect{5000, 5000, 10, 10} : kInside));
        // One call with the finished list instead of add(), which would pass the growing list to
        // the desktop on every append. It also replaces the children of the case before.
        desktop->setChildren(window, list);
        const Scan s = scan();
        EXPECT_EQ(s.failure, c.failure);
        // Holds for the refused case too: the 6001st element is counted before the limit is
        // checked.
        EXPECT_EQ(s.count, c.children + 1);
        // The window and the 5998 inside.
        if (!c.failure) {
            // With 5999 children, one has no node, so 5998 children and the window give 5999
            // nodes, the same number as `children`.
            EXPECT_EQ(s.nodes.size(), static_cast<std::size_t>(c.children));
        }
    }
}

// The window is level 1, so 31 nested groups reach level 32, the deepest that is allowed.
TEST_F(TreeScan, DepthLimitAllowsThirtyTwoLevels) {
    AXElement deepest = window;
    // Each new group becomes the parent of the next, which makes a single chain.
    for (int depth = 1; depth <= 31; ++depth) deepest = add(deepest, "AXGroup", "level " + std::to_string(depth));
    Scan s = scan();
    ASSERT_EQ(s.failure, std::nullopt);
    EXPECT_TRUE(s.hasNode("level 31"));
    EXPECT_EQ(s.count, 32);

    // This button is at level 33. The tree has just 33 elements, far below the size limit, so the
    // refusal can come only from the depth, although both limits give the same message.
    add(deepest, "AXButton", "too deep");
    s = scan();
    EXPECT_EQ(s.failure, human(kTooLarge));
    EXPECT_EQ(s.count, 33);  // counted before it was refused
}

// ---- Windows a person must handle ---------------------------------------------------------------

TEST_F(TreeScan, GuardsRefuseWhatAPersonMustHandle) {
    // A case without a failure is a near miss that must be scanned to its end. The frame comes
    // last so that most rows can leave it out.
    struct Case {
        const char* name;
        std::string role;
        std::map<std::string, AXValue> attributes;
        std::optional<Failure> failure;
        std::optional<DesktopRect> frame = kInside;
    };
    // The rows come in pairs of hit and near miss. "Touch ID " stops the scan on a sheet but not
    // on a plain window or a group. " Terminal\n" matches after trimming, while "Terminal 1" does
    // not, and the word on a button is ignored. The password field outside the window shows that
    // guards apply even to elements that would get no node.
    const std::vector<Case> cases{
        {"password field by role, outside the window", "AXSecureTextField", {}, human(kPassword),
         DesktopRect{5000, 5000, 10, 10}},
        {"password field by subrole", "AXTextField", {{"AXSubrole", "AXSecureTextField"}}, human(kPassword)},
        {"sheet titled \"Touch ID \"", "AXSheet", {{"AXTitle", "Touch ID "}}, human(kSystemDialog)},
        {"dialog asking to control", "AXWindow",
         {{"AXSubrole", "AXDialog"}, {"AXTitle", "\"Helper\" Would Like to Control this computer"}},
         human(kSystemDialog)},
        {"system dialog described in Chinese", "AXWindow",
         {{"AXSubrole", "AXSystemDialog"}, {"AXDescription", "需要管理员密码"}}, human(kSystemDialog)},
        {"window titled \"Touch ID \": not a dialog", "AXWindow", {{"AXTitle", "Touch ID "}}, std::nullopt},
        {"group titled \"Touch ID \": not a dialog", "AXGroup", {{"AXTitle", "Touch ID "}}, std::nullopt},
        {"text area described \" Terminal\\n\"", "AXTextArea", {{"AXDescription", " Terminal\n"}}, human(kTerminal)},
        {"tab group titled \"DEBUG CONSOLE\"", "AXTabGroup", {{"AXTitle", "\tDEBUG CONSOLE\u3000"}}, human(kTerminal)},
        {"group titled 调试控制台", "AXGroup", {{"AXTitle", "调试控制台"}}, human(kTerminal)},
        {"text area described \"Terminal 1\"", "AXTextArea", {{"AXDescription", "Terminal 1"}}, std::nullopt},
        {"button titled \"Terminal\"", "AXButton", {{"AXTitle", "Terminal"}}, std::nullopt},
        {"terminal widget of the desktop (subrole AXTerminal)", "AXTextArea",
         {{"AXSubrole", "AXTerminal"}, {"AXTitle", "bash"}}, human(kTerminal)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A refused target from the case before would otherwise still end this scan.
        removeChildren(window);
        // The target sits one level below an unnamed group, so the guards are tested on a nested
        // element and not on a direct child of the window.
        AXElement group = add(window, "AXGroup");
        AXElement target = add(group, c.role, "", c.frame);
        // Set after the element was added without a title, so AXTitle exists only in the rows that
        // name it.
        for (const auto& [attribute, value] : c.attributes) set(target, attribute, value);
        // A later sibling of the group: its node proves that the scan went on past the target.
        add(window, "AXButton", "after");
        const Scan s = scan();
        EXPECT_EQ(s.failure, c.failure);
        if (!c.failure) {
            EXPECT_TRUE(s.hasNode("after"));
        }
    }
}

TEST_F(TreeScan, PasswordFieldEndsTheScanBeforeItsTitleIsRead) {
    AXElement field = add(window, "AXSecureTextField", "secret");
    // The bulk read gives up, so every attribute of the field is a call of its own.
    desktop->queueBulk(field, {E::cannotComplete, {}});
    // The second queued result makes a repeated bulk read fail as well; otherwise the retry could
    // still deliver the attributes together.
    desktop->queueBulk(field, {E::cannotComplete, {}});
    EXPECT_EQ(scan().failure, human(kPassword));
    std::vector<std::string> reads;
    for (const auto& call : desktop->calls())
        if (call.element == field && call.method == "copyValue") reads.push_back(call.attribute);
    // The list is compared whole and in order. A read of the title, or a second read of the role,
    // would fail the test.
    EXPECT_EQ(reads, (std::vector<std::string>{"AXRole", "AXSubrole"}));
}

// ---- Nodes ---------------------------------------------------------------------------------------

TEST_F(TreeScan, NodesInPreOrderWithBoundsInImagePixels) {
    // The window covers x from 100 to 900 and y from 50 to 650. The frames below are placed
    // against these edges.
    AXElement toolbar = add(window, "AXToolbar", "toolbar", DesktopRect{100, 50, 800, 40});
    add(toolbar, "AXButton", "save", DesktopRect{150, 60, 40, 20});
    // Outside the window, or without area: no node, yet their children are scanned.
    AXElement outside = add(window, "AXGroup", "outside", DesktopRect{950, 50, 100, 100});
    // Lies within the window although its parent starts at x = 950, so skipping a parent's subtree
    // would lose it.
    add(outside, "AXButton", "inside again", DesktopRect{200, 200, 10, 10});
    // No height here and no width in the next group: either one being zero is enough to leave the
    // element without a node.
    AXElement flat = add(window, "AXGroup", "flat", DesktopRect{200, 200, 100, 0});
    add(flat, "AXStaticText", "under flat", DesktopRect{200, 200, 30, 10});
    AXElement narrow = add(window, "AXGroup", "narrow", DesktopRect{200, 200, 0, 10});
    add(narrow, "AXStaticText", "under narrow", DesktopRect{200, 200, 30, 10});
    add(window, "AXImage", "corner", DesktopRect{60, 10, 100, 80});  // overlaps in part
    // Has neither position nor size, so no bounds can be worked out for it. Its child must still
    // be found.
    AXElement frameless = add(window, "AXGroup", "frameless", std::nullopt);
    add(frameless, "AXButton", "under frameless", DesktopRect{300, 300, 20, 20});

    const Scan s = scan();
    ASSERT_EQ(s.failure, std::nullopt);
    // A parent comes before its children, and a subtree is finished before the next sibling. The
    // children of elements without a node take the place where their parent would have stood.
    EXPECT_EQ(s.labels(), (std::vector<std::string>{"Notes", "toolbar", "save", "inside again", "under flat",
                                                    "under narrow", "corner", "under frameless"}));
    // Eight nodes plus the four elements without one: outside, flat, narrow and frameless.
    EXPECT_EQ(s.count, 12);
    EXPECT_EQ(s.node("Notes")->at("bounds"), (Json{{"x", 0.0}, {"y", 0.0}, {"width", 400.0}, {"height", 300.0}}));
    // x is (150 - 100) * 0.5 = 25 and y is (60 - 50) * 0.5 = 5. The offset is taken from the
    // window and not from the toolbar that holds the button.
    EXPECT_EQ(s.node("save")->at("bounds"), (Json{{"x", 25.0}, {"y", 5.0}, {"width", 20.0}, {"height", 10.0}}));
    // The whole frame, not clipped: negative and beyond the window's edge.
    EXPECT_EQ(s.node("corner")->at("bounds"), (Json{{"x", -20.0}, {"y", -20.0}, {"width", 50.0}, {"height", 40.0}}));
    const Json* save = s.node("save");
    EXPECT_EQ(save->at("role"), "AXButton");
    EXPECT_TRUE(s.entered(*save));
    // In a window without unreadable parts, each node is also a target.
    EXPECT_EQ(s.elements.size(), s.nodes.size());
    // Optional keys are left out altogether when they do not apply, not written as null or false.
    // Code that reads a node must allow for their absence.
    EXPECT_FALSE(save->contains("enabled"));
    EXPECT_FALSE(save->contains("value"));
    EXPECT_FALSE(save->contains("_modalBarrier"));
    EXPECT_FALSE(save->contains("_unavailableMetadata"));
    // The id has the form of a random (version 4) UUID in upper case: the third group starts with
    // 4 and the fourth with 8, 9, A or B.
    EXPECT_TRUE(std::regex_match(save->at("id").get<std::string>(),
                                 std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")));
}

TEST_F(TreeScan, LabelIsTheTitleElseTheDescription) {
    struct Case {
        const char* name;
        std::map<std::string, AXValue> attributes;
        std::string label;
    };
    // One character over the limit of 250. At three bytes each this is 753 bytes, so a cut by
    // bytes would give a much shorter label.
    const std::string longLabel = repeat("标", 251);
    // The description is a fallback for a missing title, not for an empty one: the second row has
    // a description and still ends with an empty label.
    const std::vector<Case> cases{
        {"title", {{"AXTitle", "Open"}, {"AXDescription", "opens"}}, "Open"},
        {"an empty title still counts", {{"AXTitle", ""}, {"AXDescription", "opens"}}, ""},
        {"no title: the description", {{"AXDescription", "opens"}}, "opens"},
        {"neither", {}, ""},
        {"cut to 250 characters", {{"AXTitle", longLabel}}, repeat("标", 250)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        removeChildren(window);
        AXElement button = add(window, "AXButton");
        for (const auto& [attribute, value] : c.attributes) set(button, attribute, value);
        const Scan s = scan();
        ASSERT_EQ(s.failure, std::nullopt);
        // The window and the button. The button is then taken by its position, because two of the
        // rows leave it without a label to search for.
        ASSERT_EQ(s.nodes.size(), 2u);
        EXPECT_EQ(s.nodes[1]["label"], c.label);
        // The digest covers the whole label.
        const auto* title = c.attributes.count("AXTitle") ? c.attributes.at("AXTitle").get<std::string>() : nullptr;
        // For the long title this is the uncut text of 251 characters, while the label has 250.
        // Without a title the expected label is already the whole text, since no description here
        // is long enough to be cut.
        const std::string whole = title ? *title : c.label;
        EXPECT_EQ(s.nodes[1]["_semanticDigest"], State::semanticDigest("AXButton", "", whole, std::nullopt));
    }
}

TEST_F(TreeScan, ValueGroup) {
    // 1501 characters, the first outside the Basic Multilingual Plane (two UTF-16 units).
    const std::string longValue = "\U0001F600" + repeat("a", 1500);
    // The flags say which attributes the desktop reports as settable. `editable` is the expected
    // effect on the node.
    struct Case {
        const char* name;
        std::string role;
        AXValue value;
        std::optional<Json> expected;  // the value keys; nothing: none at all
        bool settableValue = false;
        bool settableRange = false;
        bool editable = false;
    };
    // The value is cut at 1500 characters, but valueLength gives the whole text in UTF-16 units: 2
    // for the first character plus 1500 makes 1502. Exactly 1500 characters still count as
    // complete. An empty string is a value and gets its keys; a number gets none.
    const std::vector<Case> cases{
        {"1501 characters", "AXTextField", longValue,
         Json{{"value", "\U0001F600" + repeat("a", 1499)},
              {"valueHash", "851025a3fda8986d2c3b613eeb031d3eaf31ac64c8b8e61b0233b8417f74f604"},
              {"valueLength", 1502},
              {"valueComplete", false}}},
        {"1500 characters, settable value", "AXTextField", repeat("a", 1500),
         Json{{"value", repeat("a", 1500)},
              {"valueHash", sha256Hex(repeat("a", 1500))},
              {"valueLength", 1500},
              {"valueComplete", true}},
         true, false, true},
        {"settable selection", "AXComboBox", "", Json{{"value", ""},
                                                     {"valueHash", sha256Hex("")},
                                                     {"valueLength", 0},
                                                     {"valueComplete", true}},
         false, true, true},
        {"a number is no value", "AXSlider", 0.5, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        removeChildren(window);
        AXElement field = add(window, c.role, "field");
        set(field, "AXValue", c.value);
        if (c.settableValue) desktop->setSettable(field, "AXValue", {E::success, true});
        // Here the value itself is not settable, so the edit capabilities must come from the
        // selection.
        if (c.settableRange) {
            desktop->setSettable(field, "AXSelectedText", {E::success, true});
            desktop->setSettable(field, "AXSelectedTextRange", {E::success, true});
        }
        const Scan s = scan();
        ASSERT_EQ(s.failure, std::nullopt);
        const Json* node = s.node("field");
        ASSERT_NE(node, nullptr);
        // The four keys are present together or absent together. Reading with a null default turns
        // a missing key into a mismatch that names the key.
        for (const char* key : {"value", "valueHash", "valueLength", "valueComplete"}) {
            if (c.expected) EXPECT_EQ(node->value(key, Json()), c.expected->at(key)) << key;
            else EXPECT_FALSE(node->contains(key)) << key;
        }
        // No role in this table gets a document identity; the next test covers the text area,
        // which does.
        EXPECT_FALSE(node->contains("documentId"));
        if (c.editable) EXPECT_EQ(node->value("editCapabilities", Json()), (Json{"replace", "append", "insert"}));
        else EXPECT_FALSE(node->contains("editCapabilities"));
        // Asking a number for its string gives a null pointer, so the slider's digest is expected
        // to be made without a value.
        const std::optional<std::string> whole =
            c.value.get<std::string>() ? std::optional(*c.value.get<std::string>()) : std::nullopt;
        // The digest takes the uncut value. A change after character 1500 therefore still changes
        // it, although the shortened value looks the same.
        EXPECT_EQ(node->at("_semanticDigest"), State::semanticDigest(c.role, "", "field", whole));
    }
}

// The expected identity comes from the engine's own documentIdentity(), called with the same
// application, process, element and text. The test ties the node to that method without fixing the
// form of the result.
TEST_F(TreeScan, TextAreaNamesItsDocument) {
    AXElement area = add(window, "AXTextArea", "body");
    set(area, "AXValue", "first line\nsecond");
    set(area, "AXDocument", "file:///documents/a.txt");
    const Scan s = scan();
    ASSERT_EQ(s.failure, std::nullopt);
    EXPECT_EQ(s.node("body")->value("documentId", Json()),
              engine.documentIdentity(kEditor, kPid, area, "first line\nsecond"));
    // The value read is direct, under 0.75 s.
    for (const auto& call : desktop->calls())
        if (call.element == area && call.attribute == "AXValue") {
            EXPECT_FLOAT_EQ(call.timeout, 0.75f);
        }
}

// Whether the key appears depends on the role, on the identifier's length and on how the element
// was read.
TEST_F(TreeScan, NativeIdentifierOfActionableElements) {
    struct Case {
        const char* name;
        std::string role;
        std::optional<std::string> identifier;
        bool present;
        bool bulkGivesUp = false;
    };
    // The limit is 500 characters, and a longer identifier is dropped, not cut. The last row loses
    // its identifier because the reads one by one, which replace a failed bulk read, do not ask
    // for it.
    const std::vector<Case> cases{
        {"button", "AXButton", "save-button", true},
        {"500 characters", "AXButton", repeat("字", 500), true},
        {"501 characters", "AXButton", repeat("字", 501), false},
        {"empty", "AXButton", "", false},
        {"none", "AXButton", std::nullopt, false},
        {"static text is not actionable", "AXStaticText", "caption", false},
        {"bulk read gave up", "AXButton", "save-button", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        removeChildren(window);
        AXElement e = add(window, c.role, "target");
        set(e, "AXSubrole", "AXToggle");
        // Keeps "none" apart from "empty": the first leaves the attribute unset, the second sets
        // an empty string. Both end without the key.
        if (c.identifier) set(e, "AXIdentifier", *c.identifier);
        if (c.bulkGivesUp) {
            desktop->queueBulk(e, {E::cannotComplete, {}});
            desktop->queueBulk(e, {E::cannotComplete, {}});
        }
        const Scan s = scan();
        ASSERT_EQ(s.failure, std::nullopt);
        const Json* node = s.node("target");
        ASSERT_NE(node, nullptr);
        if (c.present)
            EXPECT_EQ(node->value("_nativeIdentifier", Json()),
                      State::semanticDigest(c.role, "AXToggle", *c.identifier, std::nullopt));
        else
            EXPECT_FALSE(node->contains("_nativeIdentifier"));
        // The semantic digest is made from the label and stays the same in each row of one role,
        // with or without an identifier. The native identifier uses the same function with the
        // identifier in the label's place.
        EXPECT_EQ(node->at("_semanticDigest"), State::semanticDigest(c.role, "AXToggle", "target", std::nullopt));
    }
}

TEST_F(TreeScan, ElementReadOneByOneWhenTheBulkReadGivesUp) {
    // The empty title leaves AXTitle unset, so the label must come from the description. This
    // shows that the fallback also works when attributes are read singly.
    AXElement group = add(window, "AXGroup", "", DesktopRect{120, 60, 50, 50});
    set(group, "AXDescription", "panel");
    AXElement child = add(group, "AXButton", "inner");
    desktop->queueBulk(group, {E::cannotComplete, {}});
    desktop->queueBulk(group, {E::cannotComplete, {}});
    const Scan s = scan();
    ASSERT_EQ(s.failure, std::nullopt);
    EXPECT_EQ(s.node("panel")->at("bounds"), (Json{{"x", 10.0}, {"y", 5.0}, {"width", 25.0}, {"height", 25.0}}));
    EXPECT_TRUE(s.hasNode("inner"));
    // A multiset keeps repeated reads, so the check below finds a missing read as well as a
    // doubled one.
    std::multiset<std::string> reads;
    for (const auto& call : desktop->calls())
        if (call.element == group && call.method == "copyValue") reads.insert(call.attribute);
    for (const char* attribute : {"AXRole", "AXSubrole", "AXTitle", "AXDescription", "AXPosition", "AXSize",
                                  "AXChildren", "AXValue"})
        EXPECT_EQ(reads.count(attribute), 1u) << attribute;
    // The identifier is left out of the single reads, which is why an element read this way has no
    // native identifier.
    EXPECT_EQ(reads.count("AXIdentifier"), 0u);
}

// An unreadable subrole does not end the scan, as an unreadable role does. The node is kept and
// names what is missing.
TEST_F(TreeScan, UnavailableSubrole) {
    struct Case {
        const char* name;
        std::string appId;
        std::string role;
        bool entered;
    };
    // The button stays in the element table, while the group is shown but left out of it.
    const std::vector<Case> cases{
        {"button: still a target", kCalendar, "AXButton", true},
        {"group: shown, not a target", kNotes, "AXGroup", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        removeChildren(window);
        AXElement e = add(window, c.role, "target");
        // Replaces the attribute's answer with an error, which is different from an element that
        // has no subrole.
        desktop->setAttributeOutcome(e, "AXSubrole", {E::failure, {}});
        set(e, "AXValue", "text");
        const Scan s = scan(c.appId);
        ASSERT_EQ(s.failure, std::nullopt);
        const Json* node = s.node("target");
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(s.entered(*node), c.entered);
        EXPECT_EQ(node->value("_unavailableMetadata", Json()), (Json{"subrole"}));
        // `enabled` is written as false for the node that cannot be a target and is absent
        // otherwise.
        if (c.entered) EXPECT_FALSE(node->contains("enabled"));
        else EXPECT_EQ(node->value("enabled", Json()), false);
        // Without a subrole the value is not trusted.
        EXPECT_FALSE(node->contains("value"));
        EXPECT_FALSE(node->contains("valueHash"));
    }
}

// A sheet gets the mark by its role, a window by its dialog subrole. The titles must not match a
// system dialog, or the scan would end with a refusal before there was a node to check.
TEST_F(TreeScan, DialogsCarryTheModalBarrier) {
    add(window, "AXSheet", "Save changes?");
    AXElement dialog = add(window, "AXWindow", "Preferences");
    set(dialog, "AXSubrole", "AXDialog");
    const Scan s = scan();
    ASSERT_EQ(s.failure, std::nullopt);
    EXPECT_EQ(s.node("Save changes?")->value("_modalBarrier", Json()), true);
    EXPECT_EQ(s.node("Preferences")->value("_modalBarrier", Json()), true);
    EXPECT_FALSE(s.node("Notes")->contains("_modalBarrier"));
}

TEST_F(TreeScan, CalendarSelection) {
    struct Case {
        const char* name;
        std::string appId;
        std::string role;
        // An error together with a value, so that a row can script a failed read as well as an odd
        // answer.
        AXOutcome selected;
        std::optional<bool> key;
    };
    // The key needs this application, a fitting role and a Boolean answer. A number or a failed
    // read costs the node its key but does not end the scan. An unselected row still gets the key,
    // as false.
    const std::vector<Case> cases{
        {"selected cell", kCalendar, "AXCell", {E::success, true}, true},
        {"unselected row", kCalendar, "AXRow", {E::success, false}, false},
        {"not a Boolean", kCalendar, "AXButton", {E::success, 1.0}, std::nullopt},
        {"read fails", kCalendar, "AXList", {E::cannotComplete, {}}, std::nullopt},
        {"another role", kCalendar, "AXStaticText", {E::success, true}, std::nullopt},
        {"another application", kEditor, "AXCell", {E::success, true}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        removeChildren(window);
        AXElement e = add(window, c.role, "day");
        desktop->setAttributeOutcome(e, "AXSelected", c.selected);
        const Scan s = scan(c.appId);
        ASSERT_EQ(s.failure, std::nullopt);
        // A null stands for a missing key on both sides, so false and absent remain different
        // results.
        EXPECT_EQ(s.node("day")->value("selected", Json()), c.key ? Json(*c.key) : Json());
    }
}

// ---- Focus and the QQ Music rule ----------------------------------------------------------------

TEST_F(TreeScan, FocusedElementOfTheWindowsOwnProcess) {
    AXElement field = add(window, "AXTextField", "field");
    AXElement stranger = desktop->makeElement(kPid + 1);
    struct Case {
        const char* name;
        AXOutcome focused;
        AXElement expected;
    };
    // The first row scripts an alias of the field, and the stored element must compare equal to
    // the field itself. In the other rows the stored element must end up empty.
    const std::vector<Case> cases{
        {"same process", {E::success, desktop->alias(field)}, field},
        {"another process", {E::success, stranger}, AXElement()},
        {"read fails", {E::cannotComplete, {}}, AXElement()},
        {"not an element", {E::success, "field"}, AXElement()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without an old value here, the rows that expect an empty element would pass even if the
        // scan never touched the stored one.
        Access::scanFocusedElement(engine) = window;  // left from an earlier run
        desktop->setAttributeOutcome(app, "AXFocusedUIElement", c.focused);
        // A focus that cannot be read or used does not fail the scan; it only leaves no focused
        // element.
        EXPECT_EQ(scan().failure, std::nullopt);
        EXPECT_TRUE(Access::scanFocusedElement(engine) == c.expected);
    }
}

TEST_F(TreeScan, QQMusicUnknownElementsTellWhetherTheyAct) {
    struct Case {
        // `left` is the scan's budget in seconds and `timeout` the limit expected on the call that
        // reads the action names.
        const char* name;
        std::function<void(const AXElement&)> script;
        std::optional<bool> actionable;  // nothing: no key
        std::string role = "AXUnknown";
        double left = 60;
        float timeout = 0.1f;
    };
    const AXElement stranger = desktop->makeElement(kPid + 1);
    // One positive sign is enough: a press-like action, a settable value or focus, or being the
    // focused element. An answer that comes with an error is ignored, even if it carries AXPress
    // or true. The timeout is the time left, held between 0.001 and 0.1 s: 60 s gives 0.1, 0.05 s
    // gives 0.05 and 0.0005 s gives 0.001.
    const std::vector<Case> cases{
        {"nothing to act on", [](const AXElement&) {}, false},
        {"a press-like action",
         [&](const AXElement& e) { desktop->setActionNames(e, {E::success, AXValue::List{"AXScrollToVisible", "AXPick"}}); },
         true},
        {"action names unreadable",
         [&](const AXElement& e) { desktop->setActionNames(e, {E::cannotComplete, AXValue::List{"AXPress"}}); }, false},
        {"value settable", [&](const AXElement& e) { desktop->setSettable(e, "AXValue", {E::success, true}); }, true},
        {"focus settable", [&](const AXElement& e) { desktop->setSettable(e, "AXFocused", {E::success, true}); }, true},
        {"focus settable, but the call failed",
         [&](const AXElement& e) { desktop->setSettable(e, "AXFocused", {E::cannotComplete, true}); }, false},
        {"the focused element",
         [&](const AXElement& e) { desktop->setAttribute(app, "AXFocusedUIElement", desktop->alias(e)); }, true},
        {"focus in another process",
         [&](const AXElement&) { desktop->setAttribute(app, "AXFocusedUIElement", stranger); }, false},
        {"50 ms left", [](const AXElement&) {}, false, "AXUnknown", 0.05, 0.05f},
        {"under a millisecond left", [](const AXElement&) {}, false, "AXUnknown", 0.0005, 0.001f},
        {"a known role", [](const AXElement&) {}, std::nullopt, "AXButton"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        removeChildren(window);
        // The focus is scripted on the application, which outlives the case, so it must be cleared
        // by hand. Actions and settable flags belong to the element, which is new in each case.
        desktop->removeAttribute(app, "AXFocusedUIElement");
        AXElement e = add(window, c.role, "control");
        // Runs once the element exists and is in the tree, because most scripts change that very
        // element.
        c.script(e);
        // The call log then covers this scan and not the ones before it.
        desktop->clearCalls();
        const Scan s = scan(kQQMusic, c.left);
        ASSERT_EQ(s.failure, std::nullopt);
        const Json* node = s.node("control");
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->value("_nativeActionable", Json()), c.actionable ? Json(*c.actionable) : Json());
        for (const auto& call : desktop->calls())
            if (call.element == e && call.method == "copyActionNames") {
                EXPECT_FLOAT_EQ(call.timeout, c.timeout);
            }
        // Actionable or not decides whether its identifier counts.
        EXPECT_EQ(State::isActionableElement(*node), c.actionable.value_or(true));
    }
}

// ---- Children that cannot be read ------------------------------------------------------------------

TEST_F(TreeScan, ChildrenFailureRule) {
    // The children read of `e` ends with stage "children_page" and kAXErrorFailure: the paged read
    // fails on a page of one, and the recount before the relations finds nothing.
    auto pageFailure = [this](const AXElement& e) {
        // The four answers are used up in order: the full read fails, the count of 1 leads to a
        // paged read, the page fails, and the second count returns 0. The order of the two queued
        // counts matters, since swapping them would leave no page to read.
        desktop->setAttributeOutcome(e, "AXChildren", {E::failure, {}});
        desktop->queueCount(e, "AXChildren", {E::success, 1});
        desktop->queuePage(e, "AXChildren", {E::failure, {}});
        desktop->queueCount(e, "AXChildren", {E::success, 0});
    };
    // Gives status -25204, the "cannot complete" error, where pageFailure gives -25200.
    auto cannotComplete = [this](const AXElement& e) {
        desktop->setAttributeOutcome(e, "AXChildren", {E::cannotComplete, {}});
    };
    struct Case {
        const char* name;
        std::string appId;
        std::string role;
        std::function<void(const AXElement&)> script;
        std::optional<Failure> failure;
        bool inside = true;
        bool switchOff = false;
    };
    // A failure is tolerated only in a narrow case: a page failure with -25200 in the first
    // application while its switch is on, or on an unknown element in the second one. Another
    // status, another role, the switch off or another application ends the scan, and the failure
    // then names the stage, status and role.
    const std::vector<Case> cases{
        {"WeChat, page failure: marked in place", kWeChat, "AXGroup", pageFailure, std::nullopt},
        {"WeChat, outside the window: a placeholder", kWeChat, "AXGroup", pageFailure, std::nullopt, false},
        {"WeChat, -25204", kWeChat, "AXGroup", cannotComplete,
         failure("ACCESSIBILITY_READ_FAILED", kChildrenFailed, "children", -25204, "AXGroup")},
        {"WeChat with its switch off", kWeChat, "AXGroup",
         [&](const AXElement& e) { desktop->setAttributeOutcome(e, "AXChildren", {E::failure, {}}); },
         failure("ACCESSIBILITY_READ_FAILED", kChildrenFailed, "children", -25200, "AXGroup"), true, true},
        {"QQ Music, unknown element: marked", kQQMusic, "AXUnknown", pageFailure, std::nullopt},
        {"QQ Music, a group", kQQMusic, "AXGroup", pageFailure,
         failure("ACCESSIBILITY_READ_FAILED", kChildrenFailed, "children_page", -25200, "AXGroup")},
        {"another application", kEditor, "AXGroup",
         [&](const AXElement& e) { desktop->setAttributeOutcome(e, "AXChildren", {E::failure, {}}); },
         failure("ACCESSIBILITY_READ_FAILED", kChildrenFailed, "children", -25200, "AXGroup")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        removeChildren(window);
        // Written for each case, on as well as off, so that the case with the switch off does not
        // affect later rows.
        defaults->set("FernhillDesktopV2Enabled." + c.appId, !c.switchOff);
        AXElement broken = add(window, c.role, "broken", c.inside ? kInside : DesktopRect{5000, 5000, 10, 10});
        // A real child below the broken element: its label would show up if the scan used children
        // that it had reported as unreadable.
        add(broken, "AXButton", "hidden child");
        add(window, "AXButton", "sibling");
        // Runs after the children were added, so that the scripted answers stand in place of the
        // child list just set.
        c.script(broken);
        const Scan s = scan(c.appId);
        EXPECT_EQ(s.failure, c.failure);
        if (c.failure) continue;
        EXPECT_FALSE(s.hasNode("hidden child"));
        EXPECT_TRUE(s.hasNode("sibling"));
        if (c.inside) {
            const Json* node = s.node("broken");
            ASSERT_NE(node, nullptr);
            // The mark says that the subtree is unknown, not empty. The node is also disabled and
            // kept out of the element table, so it can be seen but is not a target.
            EXPECT_EQ(node->value("childrenUnavailable", Json()), true);
            EXPECT_EQ(node->value("enabled", Json()), false);
            EXPECT_FALSE(s.entered(*node));
            EXPECT_EQ(s.labels(), (std::vector<std::string>{"Notes", "broken", "sibling"}));
        } else {
            // The window, the placeholder and the sibling. The placeholder has an empty label
            // although the element has a title, so it is found by its position.
            ASSERT_EQ(s.nodes.size(), 3u);
            const Json& placeholder = s.nodes[1];
            // The id and the five keys checked below; nothing else about the element is passed on.
            EXPECT_EQ(placeholder.size(), 6u);
            EXPECT_EQ(placeholder["role"], c.role);
            EXPECT_EQ(placeholder["label"], "");
            EXPECT_EQ(placeholder["childrenUnavailable"], true);
            EXPECT_EQ(placeholder["enabled"], false);
            EXPECT_EQ(placeholder["bounds"], (Json{{"x", 0}, {"y", 0}, {"width", 0}, {"height", 0}}));
            // Comparing numbers treats 0 and 0.0 as equal, so the type is checked separately.
            // Ordinary bounds are floating-point numbers.
            EXPECT_TRUE(placeholder["bounds"]["x"].is_number_integer());
            EXPECT_FALSE(s.entered(placeholder));
            EXPECT_NE(placeholder["id"], s.nodes[2]["id"]);
        }
        // The broken element is missing from the table in both forms, marked in place or as a
        // placeholder.
        EXPECT_EQ(s.elements.size(), 2u);  // the window and the sibling
    }
}

TEST_F(TreeScan, ChildrenFailureKeepsItsCodeUnderItsOwnMessage) {
    // A children read that pauses before its second attempt, while the deadline passes or the
    // session lets go of the task.
    desktop->setAttributeOutcome(window, "AXChildren", {E::cannotComplete, {}});
    // With 0.1 s in all, the deadline falls into the pause between the two attempts. The failure
    // therefore has the stage "budget" and no status, but keeps the message about children and the
    // role of the element being read.
    Scan s = scan(kEditor, 0.1);
    EXPECT_EQ(s.failure, failure("ACCESSIBILITY_READ_FAILED", kChildrenFailed, "budget", std::nullopt, "AXWindow"));

    // This scan has the default 60 s, so the lost binding ends it and not the deadline. The change
    // is timed to fall into the same pause.
    auto unbind = loop.schedule(0.1, [this] { bound = false; });
    s = scan();
    // The code tells the true cause, while the message is the one for children and not the usual
    // text for an unbound session. The role is set separately, as there is no stage or status to
    // pass with it.
    Failure lost = failure("COMPUTER_NOT_BOUND", kChildrenFailed);
    lost.role = "AXWindow";
    EXPECT_EQ(s.failure, lost);
}

// ---- Whole runs -------------------------------------------------------------------------------------

TEST_F(TreeScan, TwoRunsOfAStillWindowDifferOnlyInTheirIds) {
    // The tree mixes elements with different optional keys, such as an editable text area, a sheet
    // and a button with an identifier, so that the comparison covers those keys as well.
    AXElement toolbar = add(window, "AXToolbar", "toolbar");
    add(toolbar, "AXButton", "bold");
    add(toolbar, "AXCheckBox", "wrap");
    AXElement area = add(window, "AXTextArea", "body");
    set(area, "AXValue", "hello\nworld");
    desktop->setSettable(area, "AXValue", {E::success, true});
    AXElement sheet = add(window, "AXSheet", "Save?");
    AXElement ok = add(sheet, "AXButton", "OK");
    set(ok, "AXIdentifier", "ok-button");

    const Scan first = scan();
    const Scan second = scan();
    ASSERT_EQ(first.failure, std::nullopt);
    ASSERT_EQ(second.failure, std::nullopt);
    // The window, the toolbar and its two controls, the text area, the sheet and its button.
    ASSERT_EQ(first.nodes.size(), 7u);
    ASSERT_EQ(first.nodes.size(), second.nodes.size());
    for (std::size_t i = 0; i < first.nodes.size(); ++i) {
        // Copies, because the ids must be removed before comparing while the originals are still
        // needed to look up the elements.
        Json a = first.nodes[i], b = second.nodes[i];
        EXPECT_NE(a["id"], b["id"]);
        a.erase("id");
        b.erase("id");
        EXPECT_EQ(a, b);
        // The ids differ between runs, yet both must lead to the same element.
        EXPECT_TRUE(first.elements.at(first.nodes[i]["id"].get<std::string>()) ==
                    second.elements.at(second.nodes[i]["id"].get<std::string>()));
    }
    EXPECT_EQ(first.count, second.count);
    // Guards the comparison above: two runs that both lacked these keys would also be equal.
    EXPECT_TRUE(first.node("OK")->contains("_nativeIdentifier"));
    EXPECT_TRUE(first.node("body")->contains("documentId"));
}

TEST_F(TreeScan, EveryElementStartsWithTheCheckpoint) {
    add(window, "AXButton", "one");
    struct Case {
        const char* name;
        std::function<void()> prepare;
        Failure failure;
    };
    // The second row sets the active epoch one ahead of the current one. A mismatch means that the
    // window was touched since the action began, and the scan must stop.
    const std::vector<Case> cases{
        {"unbound", [this] { bound = false; }, notBound()},
        {"an action's epoch moved on",
         [this] {
             Access::activeInputEpoch(engine) = Access::inputEpoch(engine) + 1;
         },
         failure("TARGET_STATE_CHANGED", "目标窗口受到用户操作，旧动作已暂停；请重新观察")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both states belong to the fixture and survive a case, so they are put back before the
        // next one is prepared.
        bound = true;
        Access::activeInputEpoch(engine).reset();
        c.prepare();
        const Scan s = scan();
        EXPECT_EQ(s.failure, c.failure);
        // The window is counted and the scan then stops, so its child is never reached.
        EXPECT_EQ(s.count, 1);
    }
    bound = true;
    Access::activeInputEpoch(engine).reset();
    // A budget of 0 puts the deadline at the present moment, so the first checkpoint already finds
    // it spent.
    EXPECT_EQ(scan(kEditor, 0).failure, budgetSpent());
}

TEST_F(TreeScan, RoleMustBeText) {
    struct Case {
        const char* name;
        AXOutcome role;
        Failure failure;
    };
    // The number was read successfully, so its failure has status 0 and a message of its own. The
    // other two are failed reads and carry the status of the error. All three have the stage
    // "role" and end the scan.
    const std::vector<Case> cases{
        {"a number", {E::success, 3.0}, failure("ACCESSIBILITY_READ_FAILED", "目标窗口安全属性无效，请重试", "role", 0)},
        {"no value", {E::noValue, {}}, readFailed("role", -25212)},
        {"a dead element", {E::invalidUIElement, {}}, readFailed("role", -25202)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        removeChildren(window);
        AXElement e = add(window, "AXButton", "odd");
        // Replaces the role that add() has just set.
        desktop->setAttributeOutcome(e, "AXRole", c.role);
        EXPECT_EQ(scan().failure, c.failure);
    }
}

// ---- Diagnostics of the role scan ---------------------------------------------------------------------

TEST(RecordUnavailableAttribute, KeepsThirtyTwoDistinctFailures) {
    // Eight stages with five codes make 40 different failures, eight more than are kept.
    const std::vector<std::string> stages{"role",     "subrole",        "title",         "description",
                                          "children", "children_count", "children_page", "children_relations"};
    const std::vector<std::int32_t> codes{-25200, -25201, -25202, -25204, -25211};
    std::vector<ComputerReadDiagnostic> diagnostics, expected;
    for (const auto& stage : stages)
        for (std::int32_t code : codes) {
            ComputerAutomation::recordUnavailableAttribute(stage, code, diagnostics, "AXGroup");
            // The expected list stops growing at 32, in the order of the calls. Six whole stages
            // give 30 entries, so the last two are "children_page" with -25200 and -25201.
            if (expected.size() < 32) expected.push_back(*ComputerReadDiagnostic::make(stage, code, "AXGroup"));
        }
    // Shows which ones are kept as well as how many: the first 32 stay, and later failures do not
    // push out earlier ones.
    EXPECT_EQ(diagnostics, expected);
    EXPECT_EQ(diagnostics.size(), 32u);
}

TEST(RecordUnavailableAttribute, RecordsOnlyNewFailuresOfKnownStages) {
    struct Case {
        const char* name;
        std::string stage;
        std::int32_t code;
        std::optional<std::string> role;
        std::size_t kept;  // of the two identical calls
    };
    // A missing value, an unsupported attribute and success are ordinary answers and are not
    // recorded. Stage names are compared exactly, so "Title" is unknown. An unknown role loses
    // only the role: the failure is recorded without it, and the second call then counts as a
    // repeat.
    const std::vector<Case> cases{
        {"the same failure twice", "title", -25204, "AXButton", 1},
        {"no value", "title", -25212, "AXButton", 0},
        {"unsupported", "title", -25205, "AXButton", 0},
        {"success", "title", 0, "AXButton", 0},
        {"a stage outside the list", "Title", -25204, "AXButton", 0},
        {"a role outside the list is dropped", "title", -25204, "AXSlider", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ComputerReadDiagnostic> diagnostics;
        ComputerAutomation::recordUnavailableAttribute(c.stage, c.code, diagnostics, c.role);
        // The same call again, so that `kept` tells a repeat that was dropped (1) from a failure
        // that was never recorded (0).
        ComputerAutomation::recordUnavailableAttribute(c.stage, c.code, diagnostics, c.role);
        EXPECT_EQ(diagnostics.size(), c.kept);
    }
    std::vector<ComputerReadDiagnostic> diagnostics;
    ComputerAutomation::recordUnavailableAttribute("title", -25204, diagnostics, "AXButton");
    ComputerAutomation::recordUnavailableAttribute("title", -25204, diagnostics, "AXGroup");
    ComputerAutomation::recordUnavailableAttribute("title", -25200, diagnostics, "AXButton");
    // The second call differs from the first only in its role and the third only in its code.
    // Either difference makes a new failure.
    EXPECT_EQ(diagnostics.size(), 3u);
}

// The observation read chain on a scripted window: two scans around a screenshot of exactly that
// window, what is offered when the window stood still or changed, the snapshot it stores, and the
// reply's screenshot, notes, pointer, focus and window context.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Observation/Support/ObservationFixture.h"
#include "Observation/Support/SimTree.h"
#include "Platform/Sim/SimDesktopApplications.h"
#include "Quillstar/Observation/ComputerObservationState.h"
#include "Support/Crypto.h"
#include "Support/Image/ImageCodec.h"

using namespace quillstar;
using namespace quillstar::test;

namespace {

using E = AXError;
using State = ComputerObservationState;
using Read = SimDesktop::ScreenRead;
using Script = SimDesktop::ScreenScript;

// The editor goes through the direct capture, while WeChat and QQ Music are visual-first
// applications: with desktop v2 on they get the verified capture, and a subtree that cannot be
// read is marked in place instead of ending the read.
const std::string kEditor = "org.example.Editor";
const std::string kWeChat = "com.tencent.xinWeChat";
const std::string kQQMusic = "com.tencent.QQMusicMac";

// Failures are compared with their message, so these texts must match the engine's exactly.
// kDialogChanged and kNothingStable both come with the code OBSERVATION_CHANGED, and the text is
// what tells the two apart.
const std::string kWindowChanged = "目标窗口已变化，请重新读取";
const std::string kDialogChanged = "读取期间对话框状态已变化，请重新观察";
const std::string kNothingStable = "读取时没有可确认稳定身份的交互控件，请重新读取";
const std::string kNotEncoded = "无法生成窗口截图";

// Notes for the reply's limitations array, where the order counts: indexed, alternate, dynamic,
// then the note on partial content. The metadata note is left out when the partial note is given.
const std::string kIndexedNote = "子控件整值读取失败后已通过系统计数与索引完整读取，并核对数量；未跳过安全子树。";
const std::string kAlternateNote =
    "子控件已通过替代关系读取，并核对全部子控件计数、唯一身份与直接父节点；未跳过失败子树。";
const std::string kDynamicNote =
    "窗口包含动态内容；本快照只提供两次完整安全扫描中身份、语义和位置均一致的交互控件。动态区不提供操作引用，"
    "坐标只可命中这些稳定控件；浏览器可用 cmd+l 聚焦地址栏。";
const std::string kMetadataNote =
    "系统应用部分非安全辅助说明不可用；角色、输入框安全子角色和全部子控件仍已检查，不可读取子角色的普通分组不提供动作引用。";
const std::string kPartialNote =
    "QQ音乐自绘内容子树读取失败，返回部分AX结构与同窗口截图；缺失子树并非空树，该节点无AX动作引用，使用当前视觉目标继续。";

constexpr std::int32_t kPid = 610;
constexpr std::uint32_t kWindowId = 91;
// 1600 points wide: the screenshot is 1440 × 900 at scale 0.9.
constexpr DesktopRect kFrame{100, 100, 1600, 1000};
constexpr DesktopRect kInside{150, 180, 120, 30};

DesktopWindowRow windowRow(std::uint32_t id, DesktopRect bounds, std::optional<std::int32_t> pid = kPid) {
    return {id, pid, 0, bounds, 1.0, true};
}

DesktopRect shifted(DesktopRect r, double dx, double dy, double dw, double dh) {
    return {r.x + dx, r.y + dy, r.width + dw, r.height + dh};
}

// Builds one scripted window and one engine per test. A test adds controls, sets hooks such as
// betweenScans, encoder or bindingCheck, and calls observe(); afterwards it can compare the reply
// with the stored snapshot and with a fresh scan from currentNodes(). Tests that loop over a table
// call reset() at the start of each row, because the fixture is not rebuilt between rows.
class ReadObservation : public ObservationTest {
protected:
    ReadObservation() {
        desktop->setApplication(kPid, app);
        window = element("AXWindow", kFrame);
        set(window, "AXSubrole", "AXStandardWindow");
        set(window, "AXTitle", "Editor");
        desktop->setWindows({windowRow(kWindowId, kFrame)});
        // A small picture keeps the resampling to the screenshot's size cheap.
        Bitmap picture(16, 10, false);
        picture.fill({200, 210, 220, 255});
        // Every id that a test puts in the window list has a picture, so capturing the wrong
        // candidate would succeed and show up as a wrong windowId in the reply.
        for (std::uint32_t id : {kWindowId, 5u, 6u, 7u, 8u}) desktop->setWindowImage(id, picture);
    }

    ComputerAutomation::Services readerServices() {
        ComputerAutomation::Services s = services();
        s.windows = desktop;
        s.applications = applications;
        // The encoder hook is looked up at call time, so a test can set it after the reader
        // exists. The quality is recorded before the hook runs, which makes refused encodings
        // count too.
        s.encodeJpeg = [this](const Bitmap& image, int quality) -> std::optional<std::string> {
            qualities.push_back(quality);
            if (encoder) return encoder(image, quality);
            return ImageCodec::jpeg(image, quality);
        };
        return s;
    }

    AXElement element(const std::string& role, std::optional<DesktopRect> frame = kInside) {
        return tree.element(role, frame);
    }
    AXElement add(const AXElement& parent, const std::string& role, const std::string& title = "",
                  DesktopRect frame = kInside) {
        return tree.add(parent, role, title, frame);
    }
    void set(const AXElement& e, const std::string& attribute, AXValue value) { tree.set(e, attribute, std::move(value)); }

    // A button, a text field and a clock text.
    void editorControls() {
        // Save gets an AXIdentifier and Name does not, which lets the snapshot test check that
        // identifiers are kept just for targets that have one. The clock is no target, so changing
        // its title makes the window dynamic while both targets stay stable.
        save = add(window, "AXButton", "Save", {150, 180, 80, 30});
        set(save, "AXIdentifier", "save-button");
        name = add(window, "AXTextField", "Name", {300, 180, 200, 30});
        clock = add(window, "AXStaticText", "10:00", {600, 180, 60, 30});
    }

    // The children read of `e` fails in a way the visual-first applications mark in place, for
    // both scans.
    void childrenFailTwice(const AXElement& e) {
        // The failing AXChildren value is set once and holds for both scans, whereas counts and
        // pages are queued per scan. One scan takes three of them: a count of 1, a failed page,
        // then a count of 0. The reply then names children_relations with -25200 as the
        // diagnostic.
        desktop->setAttributeOutcome(e, "AXChildren", {E::failure, {}});
        for (int scan = 0; scan < 2; ++scan) {
            desktop->queueCount(e, "AXChildren", {E::success, 1});
            desktop->queuePage(e, "AXChildren", {E::failure, {}});
            desktop->queueCount(e, "AXChildren", {E::success, 0});
        }
    }

    // Either failure is set or reply holds the observation. reply stays null after a failure, so
    // the helpers below are for successful reads.
    struct Result {
        std::optional<Failure> failure;
        Json reply;
        bool ok() const { return !failure; }

        std::set<std::string> labels() const {
            std::set<std::string> all;
            for (const Json& e : reply["elements"]) all.insert(e.value("label", ""));
            return all;
        }
        std::string idOf(const std::string& label) const {
            for (const Json& e : reply["elements"])
                if (e.value("label", "") == label) return e["id"].get<std::string>();
            ADD_FAILURE() << "no element labelled " << label;
            return {};
        }
    };

    // left is the time in seconds until the deadline, counted from loop.uptime(). preparedFrame is
    // what the engine is told the window's frame was, so passing something other than kFrame
    // scripts a window that moved before the read.
    Result observe(const std::string& appId = kEditor, bool windowContext = false, double left = 60,
                   DesktopRect preparedFrame = kFrame) {
        applications->setRunning(appId, {DesktopRunningApplication{.pid = kPid}});
        ComputerAutomation::PreparedWindow prepared{{appId, kPid}, window, preparedFrame, std::nullopt};
        ComputerAutomation::StageReporter report = [this](const std::string& stage) {
            stages.push_back(stage);
            // The hook runs inside the report of verify_controls, when the first scan and the
            // capture are done and the second scan has not read anything yet. A change made here
            // is therefore seen by the second scan alone.
            if (stage == "verify_controls" && betweenScans) betweenScans();
        };
        auto outcome = run(reader.readObservation(appId, prepared, loop.uptime() + left,
                                                  bindingCheck ? bindingCheck : isBound(), report, windowContext));
        Result r;
        r.failure = failureOf(outcome.error);
        if (outcome.value) r.reply = *outcome.value;
        return r;
    }

    // The window as a scan reads it now.
    std::vector<Json> currentNodes(const std::string& appId = kEditor) {
        // These locals are filled through references while the read runs on the loop, so the
        // function must not return before the read has finished; runUntil below waits for that.
        std::int64_t count = 0;
        ComputerAutomation::ElementTable elements;
        std::vector<Json> nodes;
        std::optional<Outcome<void>> done;
        // Frame and scale must be the ones observe() leads to, since the encodings of this scan
        // and of the stored snapshot are compared as text. 0.9 is the scale of kFrame: 1440 /
        // 1600.
        spawn<void>(reader.readTree(window, appId, kFrame, 0.9, isBound(), loop.uptime() + 60, 0, count, elements, nodes),
                    [&done](Outcome<void> o) { done = std::move(o); }, cancel);
        EXPECT_TRUE(loop.runUntil([&] { return done.has_value(); }));
        EXPECT_TRUE(done && done->ok());
        return nodes;
    }
    // Its execution encoding, and that of its node labelled `label` alone.
    std::string currentState() { return State::normalizeObservationElements(currentNodes(), [] {}).execution; }
    std::string currentTargetState(const std::string& label) {
        for (const Json& node : currentNodes())
            if (node.value("label", "") == label) return State::normalizeObservationElements({node}, [] {}).execution;
        ADD_FAILURE() << "no node labelled " << label;
        return {};
    }
    std::string currentNativeIdentifier(const std::string& label) {
        for (const Json& node : currentNodes())
            if (node.value("label", "") == label) return node.value("_nativeIdentifier", "");
        return {};
    }

    // The window without controls, nothing scripted around it, the engine without a snapshot.
    void reset() {
        // Runs before the row's own script, or it would wipe that script. It leaves alone the
        // application switches, the capture evidence, the child read counters, the frontmost pid
        // and AXFocusedWindow, so a table that varies one of these writes it in each row.
        tree.clear();
        desktop->setChildren(window, {});
        desktop->removeAttribute(app, "AXFocusedUIElement");
        desktop->setWindows({windowRow(kWindowId, kFrame)});
        desktop->setPointer(std::nullopt);
        betweenScans = nullptr;
        encoder = nullptr;
        bindingCheck = nullptr;
        bound = true;
        stages.clear();
        qualities.clear();
        // Clears what the previous row stored, so that a later check for no snapshot cannot trip
        // over it and a check for one cannot be met by it.
        snapshot().reset();
        Access::visualFrame(reader).reset();
    }

    std::optional<ComputerAutomation::Snapshot>& snapshot() { return Access::snapshot(reader); }

    SimTree tree{desktop, kPid, kInside};
    AXElement app = desktop->makeElement(kPid);
    AXElement window, save, name, clock;
    std::shared_ptr<SimDesktopApplications> applications = std::make_shared<SimDesktopApplications>(desktop);
    std::function<std::optional<std::string>(const Bitmap&, int)> encoder;
    std::vector<int> qualities;
    // Must come after applications, which readerServices() copies into the services during
    // initialisation. encoder and qualities are also declared earlier, so they outlive the reader
    // whose encoding callback uses them.
    ComputerAutomation reader{readerServices()};
    std::function<void()> betweenScans;
    std::function<bool()> bindingCheck;
    std::vector<std::string> stages;
};

}  // namespace

// The scale is 1440 over the longer side, capped at 1, so 1200 x 800 stays as it is. Both sides
// are multiplied, cut down to whole pixels and kept at 1 or more: for 1441 x 100 the height is 100
// x 1440 / 1441 = 99.93, which gives 99.
TEST(ObservationImageGeometry, LongerSideAtMost1440Pixels) {
    struct Case {
        DesktopRect frame;
        double scale;
        int width, height;
    };
    const Case cases[] = {
        {{0, 0, 2880, 1800}, 0.5, 1440, 900},
        {{0, 0, 1200, 800}, 1, 1200, 800},
        {{0, 0, 1441, 100}, 1440.0 / 1441, 1440, 99},
        // 1440 / 2205 × 2205 falls just below 1440 in double precision.
        {{0, 0, 2205, 30}, 1440.0 / 2205, 1439, 19},
        {{0, 0, 900, 3000}, 0.48, 432, 1440},
        {{0, 0, 10000, 2}, 0.144, 1440, 1},  // 0.288 raised to one pixel
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.frame.width << " x " << c.frame.height);
        const auto g = ComputerAutomation::imageGeometry(c.frame);
        EXPECT_DOUBLE_EQ(g.scale, c.scale);
        EXPECT_EQ(g.width, c.width);
        EXPECT_EQ(g.height, c.height);
    }
}

// The reference case: nothing changes between the scans, so the window, both targets and the clock
// text are offered, and no limitation is noted. The rest checks that reply and snapshot agree on
// ids, image size, targets and time.
TEST_F(ReadObservation, StillWindowOffersEveryNode) {
    editorControls();
    desktop->setAttribute(app, "AXFocusedUIElement", desktop->alias(save));
    const double before = loop.now();
    const Result r = observe();
    ASSERT_TRUE(r.ok()) << testing::PrintToString(*r.failure);

    EXPECT_EQ(stages, (std::vector<std::string>{"read_controls", "capture_window", "verify_controls"}));
    EXPECT_EQ(r.labels(), (std::set<std::string>{"Editor", "Save", "Name", "10:00"}));
    EXPECT_EQ(r.reply["appId"], kEditor);
    EXPECT_EQ(r.reply["windowId"], "91");
    EXPECT_EQ(r.reply["width"], 1440);
    EXPECT_EQ(r.reply["height"], 900);
    EXPECT_EQ(r.reply["limitations"], Json::array());
    EXPECT_FALSE(r.reply.contains("accessibility"));
    EXPECT_FALSE(r.reply.contains("windowContext"));
    EXPECT_EQ(r.reply["focusedElementId"], r.idOf("Save"));

    // The screenshot: a JPEG of the captured window at quality 85, at the image's size.
    const std::string screenshot = r.reply["screenshot"];
    const std::string prefix = "data:image/jpeg;base64,";
    // rfind with position 0 can match at the start alone, so this is a prefix test. It has to stop
    // the test on failure, because the next line cuts the prefix off.
    ASSERT_EQ(screenshot.rfind(prefix, 0), 0u);
    const auto jpeg = base64Decode(std::string_view(screenshot).substr(prefix.size()));
    ASSERT_TRUE(jpeg);
    const auto decoded = ImageCodec::decodeBitmap(*jpeg);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width(), 1440);
    EXPECT_EQ(decoded->height(), 900);
    EXPECT_EQ(qualities, std::vector<int>{85});
    ASSERT_FALSE(desktop->screenCalls().empty());
    // The capture is also asked for at the reduced size, not at the window's 1600 x 1000 points.
    EXPECT_EQ(desktop->screenCalls().back().width, 1440);
    EXPECT_EQ(desktop->screenCalls().back().height, 900);

    ASSERT_TRUE(snapshot());
    const auto& s = *snapshot();
    EXPECT_EQ(s.id, r.reply["snapshot"]);
    EXPECT_EQ(s.id.size(), 36u);
    EXPECT_EQ(s.appId, kEditor);
    EXPECT_EQ(s.pid, kPid);
    EXPECT_EQ(s.windowId, kWindowId);
    EXPECT_TRUE(s.window == window);
    EXPECT_EQ(s.frame, kFrame);
    EXPECT_EQ(s.width, 1440);
    EXPECT_EQ(s.height, 900);
    EXPECT_DOUBLE_EQ(s.scale, 0.9);
    EXPECT_FALSE(s.stableOnly);
    EXPECT_EQ(s.modalState, "");
    EXPECT_EQ(s.state, currentState());
    EXPECT_GE(s.createdAt, before);
    EXPECT_LE(s.createdAt, loop.now());
    // capturedAt is createdAt in whole milliseconds, cut rather than rounded: 12.3456 seconds
    // become 12345.
    EXPECT_EQ(r.reply["capturedAt"], static_cast<std::int64_t>(std::trunc(s.createdAt * 1000)));
    // The actionable elements are targets, each with its own encoding; the save button keeps
    // its native identifier.
    std::set<std::string> targets;
    // Targets are a narrower group than offered elements: the window and the clock are in the
    // reply, yet they have no target encoding.
    for (const auto& [id, encoding] : s.targetStates) targets.insert(id);
    EXPECT_EQ(targets, (std::set<std::string>{r.idOf("Save"), r.idOf("Name")}));
    EXPECT_EQ(s.targetStates.at(r.idOf("Save")), currentTargetState("Save"));
    EXPECT_EQ(s.targetStates.at(r.idOf("Name")), currentTargetState("Name"));
    const std::string native = currentNativeIdentifier("Save");
    ASSERT_FALSE(native.empty());
    EXPECT_EQ(s.targetIdentifiers, (std::map<std::string, std::string>{{r.idOf("Save"), native}}));
    EXPECT_TRUE(s.elements.at(r.idOf("Save")) == save);
    std::set<std::string> offered;
    for (const Json& e : r.reply["elements"]) offered.insert(e["id"].get<std::string>());
    // This holds in one direction: whatever is in the element table must be offered. The reverse
    // is not required, so an offered text may have no handle.
    for (const auto& [id, element] : s.elements) EXPECT_TRUE(offered.contains(id)) << id;
    // The table's ids once each, the controls in the order they were scanned (the reply sorts).
    EXPECT_EQ(std::set<std::string>(s.elementOrder.begin(), s.elementOrder.end()).size(), s.elements.size());
    std::vector<std::string> controls;
    for (const std::string& id : s.elementOrder)
        if (id == r.idOf("Save") || id == r.idOf("Name") || id == r.idOf("10:00")) controls.push_back(id);
    // The expected order is the one in which editorControls() added the controls. A label missing
    // from the table is left out here, and the check for at least two entries below keeps the
    // comparison from passing on an empty list.
    std::vector<std::string> scanned;
    for (const char* label : {"Save", "Name", "10:00"})
        if (s.elements.contains(r.idOf(label))) scanned.push_back(r.idOf(label));
    EXPECT_EQ(controls, scanned);
    EXPECT_GE(scanned.size(), 2u);
    // Desktop v2 is on for the editor: its image is kept under the snapshot's id.
    ASSERT_TRUE(Access::visualFrame(reader));
    EXPECT_EQ(Access::visualFrame(reader)->id, s.id);
    EXPECT_EQ(Access::visualFrame(reader)->image.width(), 1440);
}

// A single changed text makes the whole read dynamic. The reply then narrows to interactive
// controls that were identical in both scans, so the unchanged window node goes as well as the
// clock, and stableOnly records this in the snapshot.
TEST_F(ReadObservation, ChangedTextOffersOnlyStableTargets) {
    editorControls();
    betweenScans = [this] { set(clock, "AXTitle", "10:01"); };
    const Result r = observe();
    ASSERT_TRUE(r.ok()) << testing::PrintToString(*r.failure);

    EXPECT_EQ(r.labels(), (std::set<std::string>{"Save", "Name"}));
    EXPECT_EQ(r.reply["limitations"], Json::array({kDynamicNote}));
    ASSERT_TRUE(snapshot());
    EXPECT_TRUE(snapshot()->stableOnly);
    // The state still holds the whole second reading, the changed text included.
    EXPECT_EQ(snapshot()->state, currentState());
    std::set<std::string> ids;
    for (const auto& [id, element] : snapshot()->elements) ids.insert(id);
    EXPECT_EQ(ids, (std::set<std::string>{r.idOf("Save"), r.idOf("Name")}));
}

// A new dialog ends the read even though Save and Name are still stable. With no dialog, a stable
// target is needed, and the unchanged clock does not count as one. QQ Music gets past that rule
// when the reply has a node marked for unreadable children.
TEST_F(ReadObservation, ChangesBetweenScansThatEndTheRead) {
    struct Case {
        const char* name;
        std::string appId;
        std::function<void()> change;  // between the scans
        std::optional<Failure> failure;
        std::set<std::string> offered = {};
        bool marked = false;  // a node whose children cannot be read
    };
    const std::vector<Case> cases{
        {"a sheet opens while the other controls stay", kEditor,
         [&] { add(window, "AXSheet", "Save changes?", {500, 300, 400, 200}); },
         failure("OBSERVATION_CHANGED", kDialogChanged)},
        {"every target changes", kEditor,
         [&] {
             set(save, "AXTitle", "Saved");
             set(name, "AXTitle", "Title");
         },
         failure("OBSERVATION_CHANGED", kNothingStable)},
        {"QQ Music offers its marked node instead", kQQMusic,
         [&] {
             set(save, "AXTitle", "Saved");
             set(name, "AXTitle", "Title");
         },
         std::nullopt, {"player"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        editorControls();
        // The marked node is added before the read, so both scans meet the same failure and the
        // node compares as stable.
        if (c.marked) childrenFailTwice(add(window, "AXUnknown", "player", {400, 400, 300, 300}));
        betweenScans = c.change;
        const Result r = observe(c.appId);
        EXPECT_EQ(r.failure, c.failure);
        if (c.failure) {
            EXPECT_FALSE(snapshot());
            continue;
        }
        EXPECT_EQ(r.labels(), c.offered);
        ASSERT_TRUE(snapshot());
        EXPECT_TRUE(snapshot()->stableOnly);
        EXPECT_TRUE(snapshot()->targetStates.empty());  // the marked node does not act
        EXPECT_EQ(r.reply["limitations"], Json::array({kDynamicNote, kPartialNote}));
        // The verified capture took the image, which desktop v2 keeps.
        EXPECT_EQ(Access::captureEvidence(reader), (Json{{"provider", "screencapturekit"}}));
        ASSERT_TRUE(Access::visualFrame(reader));
        EXPECT_EQ(Access::visualFrame(reader)->id, snapshot()->id);
    }
}

// The limit is 4 x 1024 x 1024 = 4,194,304 bytes, inclusive, and applies to the JPEG before
// base64, which turns that many bytes into 5,592,408 characters. Too much data and no data end in
// the same failure.
TEST_F(ReadObservation, ScreenshotOfAtMostFourMebibytes) {
    struct Case {
        const char* name;
        std::optional<std::size_t> bytes;  // nothing: the encoder gives no data
        bool accepted;
    };
    const Case cases[] = {
        {"exactly 4,194,304 bytes", 4194304, true},
        {"one byte more", 4194305, false},
        {"no data", std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        editorControls();
        encoder = [&c](const Bitmap&, int) -> std::optional<std::string> {
            if (!c.bytes) return std::nullopt;
            return std::string(*c.bytes, '\x5a');
        };
        const Result r = observe();
        // One entry means one attempt: an oversized picture is not encoded again at a lower
        // quality.
        EXPECT_EQ(qualities, std::vector<int>{85});
        if (!c.accepted) {
            EXPECT_EQ(r.failure, failure("SCREEN_CAPTURE_FAILED", kNotEncoded, "screenshot_encode", std::nullopt));
            EXPECT_FALSE(snapshot());
            // The second scan never ran.
            EXPECT_EQ(stages, (std::vector<std::string>{"read_controls", "capture_window"}));
            continue;
        }
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r.reply["screenshot"], "data:image/jpeg;base64," + base64Encode(std::string(*c.bytes, '\x5a')));
    }
}

// The editor's window is found in the list by owner and frame. Each of x, y, width and height must
// differ by less than 3 points, so 2.9 passes and 3 does not. List order decides among matches:
// window 8, one point off, wins over window 91, which fits exactly.
TEST_F(ReadObservation, DirectCaptureTakesTheFirstWindowWithin3Points) {
    struct Case {
        const char* name;
        std::vector<DesktopWindowRow> rows;
        std::optional<std::string> windowId;  // nothing: the window has changed
    };
    const std::vector<Case> cases{
        {"2.9 points off in every value",
         {windowRow(5, kFrame, kPid + 1), windowRow(6, kFrame, std::nullopt), windowRow(7, shifted(kFrame, 2.9, -2.9, 2.9, -2.9))},
         "7"},
        {"the first of two candidates", {windowRow(8, shifted(kFrame, 1, 0, 0, 0)), windowRow(kWindowId, kFrame)}, "8"},
        {"3 points off in x", {windowRow(7, shifted(kFrame, 3, 0, 0, 0))}, std::nullopt},
        {"3 points off in y", {windowRow(7, shifted(kFrame, 0, -3, 0, 0))}, std::nullopt},
        {"3 points off in width", {windowRow(7, shifted(kFrame, 0, 0, 3, 0))}, std::nullopt},
        {"3 points off in height", {windowRow(7, shifted(kFrame, 0, 0, 0, -3))}, std::nullopt},
        {"only another process at the frame", {windowRow(5, kFrame, kPid + 1)}, std::nullopt},
        {"only a window without a process", {windowRow(6, kFrame, std::nullopt)}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        editorControls();
        // Has to follow reset(), which puts the standard row back.
        desktop->setWindows(c.rows);
        const Result r = observe();
        if (!c.windowId) {
            EXPECT_EQ(r.failure, failure("WINDOW_CHANGED", kWindowChanged));
            continue;
        }
        ASSERT_TRUE(r.ok()) << testing::PrintToString(*r.failure);
        EXPECT_EQ(r.reply["windowId"], *c.windowId);
        EXPECT_EQ(snapshot()->windowId, std::stoul(*c.windowId));
    }
}

// Both conditions are needed, as the four combinations show. The evidence is filled with an old
// record first, so an untouched record tells that the direct capture ran, and a replaced one that
// the verified capture did.
TEST_F(ReadObservation, VerifiedCaptureOnlyForVisualFirstApplicationsWithTheSwitchOn) {
    // The record an earlier verified capture left: only another verified capture replaces it.
    const Json earlier = {{"provider", "windowserver"}, {"fallbackStage", "screenshot_capture"}};
    struct Case {
        const char* name;
        std::string appId;
        bool switchOn;
        bool verified;
    };
    const Case cases[] = {
        {"WeChat with desktop v2", kWeChat, true, true},
        {"WeChat without it", kWeChat, false, false},
        {"another application with desktop v2", kEditor, true, false},
        {"another application without it", kEditor, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        editorControls();
        // The switch is stored per application id and reset() does not clear it, so the off rows
        // write false explicitly.
        defaults->set("FernhillDesktopV2Enabled." + c.appId, c.switchOn);
        Access::captureEvidence(reader) = earlier;
        const Result r = observe(c.appId);
        ASSERT_TRUE(r.ok()) << testing::PrintToString(*r.failure);
        const Json expected = c.verified ? Json{{"provider", "screencapturekit"}} : earlier;
        EXPECT_EQ(Access::captureEvidence(reader), expected);
        // The image is kept under the snapshot's id whenever desktop v2 is on, whichever way it came.
        ASSERT_EQ(Access::visualFrame(reader).has_value(), c.switchOn);
        if (c.switchOn) {
            EXPECT_EQ(Access::visualFrame(reader)->id, r.reply["snapshot"]);
        }
    }
}

// The live frame must equal the prepared one exactly, unlike the 3 points allowed when the
// screenshot window is looked up: a hundredth of a point in height is enough to end the read. The
// process and the window must also still be there after the second scan has been announced, and a
// failure leaves no snapshot.
TEST_F(ReadObservation, WindowMustStayExactlyAsPrepared) {
    struct Case {
        const char* name;
        DesktopRect prepared;
        std::function<void()> betweenScans;
    };
    const std::vector<Case> cases{
        {"prepared frame half a point off", shifted(kFrame, 0.5, 0, 0, 0), nullptr},
        {"prepared height a hundredth off", shifted(kFrame, 0, 0, 0, 0.01), nullptr},
        {"the process ends during the second scan", kFrame, [this] { applications->setTerminated(kPid); }},
        {"the window goes during the second scan", kFrame,
         [this] {
             // Keep this row last: reset() does not itself put position and size back on the
             // shared window.
             desktop->removeAttribute(window, "AXPosition");
             desktop->removeAttribute(window, "AXSize");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        editorControls();
        betweenScans = c.betweenScans;
        const Result r = observe(kEditor, false, 60, c.prepared);
        EXPECT_EQ(r.failure, failure("WINDOW_CHANGED", kWindowChanged));
        EXPECT_FALSE(snapshot());
    }
}

// A refusal from the desktop becomes a failure that names the stage and carries the desktop's
// code, here 8, as its status; the text BadMatch does not reach the message. An empty answer and a
// missing answer bring no such code, so those rows expect no status.
TEST_F(ReadObservation, CaptureFailures) {
    const DesktopScreenError refused{8, "BadMatch"};
    struct Case {
        const char* name;
        Read read;
        Script script;
        Failure failure;
    };
    const std::vector<Case> cases{
        {"window list refused", Read::shareableWindows, Script::failure(refused),
         failure("SCREEN_CAPTURE_FAILED", "无法读取目标应用的截图窗口", "screenshot_window_list", 8)},
        {"image refused", Read::captureWindow, Script::failure(refused),
         failure("SCREEN_CAPTURE_FAILED", "目标窗口截图失败", "screenshot_capture", 8)},
        // The screen read's own failures pass unchanged.
        {"window list empty-handed", Read::shareableWindows, Script::nothing(),
         failure("SCREEN_CAPTURE_FAILED", "截图窗口枚举未返回内容")},
        {"image never answered", Read::captureWindow, Script::noAnswer(),
         failure("SCREEN_CAPTURE_FAILED", "窗口截图系统调用超时，未取得可用画面", "screenshot_capture", std::nullopt)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        editorControls();
        desktop->queueScreenAnswer(c.read, c.script);
        const double start = loop.uptime();
        const Result r = observe();
        EXPECT_EQ(r.failure, c.failure);
        EXPECT_FALSE(snapshot());
        // The deadline is 60 seconds away here, yet a capture without an answer has to give up
        // within 8. The small addition absorbs rounding in the clock difference.
        EXPECT_LE(loop.uptime() - start, 8.0 + 1e-9);
    }
}

// The notes keep a fixed order whichever of them apply. A counter above zero gives one note,
// whatever its size: two indexed reads still add a single entry.
TEST_F(ReadObservation, LimitationNotesInTheirOrder) {
    struct Case {
        const char* name;
        std::int64_t indexed, alternate;
        bool textChanges;
        Json notes;
    };
    const Case cases[] = {
        {"nothing to note", 0, 0, false, Json::array()},
        {"indexed reads", 2, 0, false, Json::array({kIndexedNote})},
        {"alternate relations", 0, 1, false, Json::array({kAlternateNote})},
        {"all three", 1, 1, true, Json::array({kIndexedNote, kAlternateNote, kDynamicNote})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        editorControls();
        // The counters are written directly rather than raised by scripted failing reads, and the
        // read must not clear them, or the notes would be missing.
        Access::indexedChildReads(reader) = c.indexed;
        Access::alternateChildReads(reader) = c.alternate;
        if (c.textChanges) betweenScans = [this] { set(clock, "AXTitle", "10:01"); };
        const Result r = observe();
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r.reply["limitations"], c.notes);
        EXPECT_FALSE(r.reply.contains("accessibility"));
    }
}

// An unreadable title on a button does not end the read in WeChat. The note on unreadable metadata
// gives way to the partial note once a subtree is missing, and of the two problems just the
// missing subtree adds the accessibility block.
TEST_F(ReadObservation, UnreadableMetadataAndSubtrees) {
    struct Case {
        const char* name;
        bool titleFails;    // a button whose title cannot be read
        bool childrenFail;  // a group whose children cannot be read
        Json notes;
    };
    const Case cases[] = {
        {"metadata only", true, false, Json::array({kMetadataNote})},
        {"metadata and a subtree", true, true, Json::array({kPartialNote})},
        {"a subtree only", false, true, Json::array({kPartialNote})},
    };
    const Json block = {{"available", false}, {"diagnostic", {{"stage", "children_relations"}, {"status", -25200}}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        defaults->set("FernhillDesktopV2Enabled." + kWeChat, true);
        AXElement send = add(window, "AXButton", "Send", {150, 180, 80, 30});
        if (c.titleFails) desktop->setAttributeOutcome(send, "AXTitle", {E::failure, {}});
        if (c.childrenFail) {
            AXElement chat = add(window, "AXGroup", "chat", {400, 400, 300, 300});
            // The group really has a child, so the failed read hides something instead of covering
            // an empty list.
            add(chat, "AXButton", "hidden");
            childrenFailTwice(chat);
        }
        const Result r = observe(kWeChat);
        ASSERT_TRUE(r.ok()) << testing::PrintToString(*r.failure);
        EXPECT_EQ(r.reply["limitations"], c.notes);
        if (c.childrenFail) EXPECT_EQ(r.reply["accessibility"], block);
        else EXPECT_FALSE(r.reply.contains("accessibility"));
        if (c.childrenFail) {
            // The comparison with block treats -25200 and -25200.0 as equal, because the JSON
            // library compares numbers by value. This check makes sure an integer is sent.
            EXPECT_TRUE(r.reply["accessibility"]["diagnostic"]["status"].is_number_integer());
        }
    }
}

// The position is the pointer's offset from the window's corner, divided by the window's size and
// multiplied by the image's: (500 - 100) / 1600 x 1440 = 360. The left and top edges belong to the
// window; the right and bottom ones, at 1700 and 1100, do not.
TEST_F(ReadObservation, CursorPositionInImagePixels) {
    struct Case {
        const char* name;
        std::optional<DesktopPoint> pointer;
        std::optional<Json> position;
    };
    const std::vector<Case> cases{
        {"top-left corner", DesktopPoint{100, 100}, Json{{"x", 0.0}, {"y", 0.0}}},
        {"inside", DesktopPoint{500, 350}, Json{{"x", 360.0}, {"y", 225.0}}},
        {"right edge", DesktopPoint{1700, 500}, std::nullopt},
        {"bottom edge", DesktopPoint{500, 1100}, std::nullopt},
        {"left of the window", DesktopPoint{99.5, 500}, std::nullopt},
        {"no pointer", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        editorControls();
        desktop->setPointer(c.pointer);
        const Result r = observe();
        ASSERT_TRUE(r.ok());
        if (!c.position) {
            EXPECT_FALSE(r.reply.contains("cursorPosition"));
            continue;
        }
        ASSERT_TRUE(r.reply.contains("cursorPosition"));
        EXPECT_DOUBLE_EQ(r.reply["cursorPosition"]["x"].get<double>(), (*c.position)["x"].get<double>());
        EXPECT_DOUBLE_EQ(r.reply["cursorPosition"]["y"].get<double>(), (*c.position)["y"].get<double>());
    }
    // Near the far corner the position is fractional.
    reset();
    editorControls();
    desktop->setPointer(DesktopPoint{1699.5, 1099.5});
    const Result r = observe();
    ASSERT_TRUE(r.ok());
    // Gives 1439.55 here and 899.55 below: the result is neither rounded to a pixel nor held to
    // the last pixel index.
    EXPECT_DOUBLE_EQ(r.reply["cursorPosition"]["x"].get<double>(), 1599.5 / 1600 * 1440);
    EXPECT_DOUBLE_EQ(r.reply["cursorPosition"]["y"].get<double>(), 999.5 / 1000 * 900);
}

// Being in the reply is not enough: the clock and the window are offered but are no targets, so no
// focus is reported. A focused target that changed between the scans is no longer offered, and its
// id must not appear either.
TEST_F(ReadObservation, FocusedElementOnlyWhenItIsAnOfferedTarget) {
    struct Case {
        const char* name;
        // A function, not a handle, because editorControls() makes new elements in each row, after
        // this table has been built.
        std::function<AXElement()> focused;  // the empty handle: nothing focused
        std::optional<std::string> label;
        bool textChanges = false;
    };
    const std::vector<Case> cases{
        {"a text field", [this] { return name; }, "Name"},
        {"a static text", [this] { return clock; }, std::nullopt},
        {"the window", [this] { return window; }, std::nullopt},
        {"nothing", [] { return AXElement(); }, std::nullopt},
        {"a target that changed between the scans", [this] { return save; }, std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        editorControls();
        if (AXElement focus = c.focused()) desktop->setAttribute(app, "AXFocusedUIElement", desktop->alias(focus));
        if (c.textChanges) betweenScans = [this] { set(save, "AXTitle", "Saved"); };
        const Result r = observe();
        ASSERT_TRUE(r.ok()) << testing::PrintToString(*r.failure);
        if (c.label) EXPECT_EQ(r.reply["focusedElementId"], r.idOf(*c.label));
        else EXPECT_FALSE(r.reply.contains("focusedElementId"));
    }
}

// frontmost is present in each row, while focused appears only if the probe returned an element.
// The probe may take 0.1 seconds or the time left, whichever is less: a capture of 0.95 leaves
// 0.05, and one of 0.995 leaves 0.005, under the 10 ms that a probe needs.
TEST_F(ReadObservation, WindowContextBlock) {
    AXElement other = desktop->makeElement(kPid);
    struct Case {
        const char* name;
        std::optional<AXOutcome> focusedWindow;  // nothing: not scripted
        std::optional<std::int32_t> frontmost;
        double captureDelay;  // the deadline is 1 s after the start
        Json expected;
        std::optional<float> probeTimeout;  // nothing: no probe
    };
    // The frame is given in desktop points, not in pixels of the 1440 x 900 image.
    const Json base = {{"pid", kPid}, {"x", 100.0}, {"y", 100.0}, {"width", 1600.0}, {"height", 1000.0}};
    auto with = [&](Json extra) {
        Json block = base;
        block.update(extra);
        return block;
    };
    const std::vector<Case> cases{
        {"focused and frontmost", AXOutcome{E::success, desktop->alias(window)}, kPid, 0,
         with({{"frontmost", true}, {"focused", true}}), 0.1f},
        {"another window focused, another process in front", AXOutcome{E::success, other}, kPid + 1, 0,
         with({{"frontmost", false}, {"focused", false}}), 0.1f},
        {"focus unreadable, nothing in front", AXOutcome{E::cannotComplete, {}}, std::nullopt, 0,
         with({{"frontmost", false}}), 0.1f},
        {"focus not an element", AXOutcome{E::success, "window"}, kPid, 0, with({{"frontmost", true}}), 0.1f},
        {"50 ms left", AXOutcome{E::success, desktop->alias(window)}, kPid, 0.95,
         with({{"frontmost", true}, {"focused", true}}), 0.05f},
        {"under 10 ms left", AXOutcome{E::success, desktop->alias(window)}, kPid, 0.995, with({{"frontmost", true}}),
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        editorControls();
        // reset() does not touch this attribute, so the previous row's answer is removed by hand.
        desktop->removeAttribute(app, "AXFocusedWindow");
        if (c.focusedWindow) desktop->setAttributeOutcome(app, "AXFocusedWindow", *c.focusedWindow);
        desktop->setFrontmostPid(c.frontmost);
        // The late picture uses up part of the one second given to observe() below, which sets how
        // much is left for the probe.
        if (c.captureDelay > 0) desktop->queueScreenAnswer(Read::captureWindow, Script::after(c.captureDelay));
        // Without this, the loop below could pick up the probe of an earlier row.
        desktop->clearCalls();
        const Result r = observe(kEditor, true, 1.0);
        ASSERT_TRUE(r.ok()) << testing::PrintToString(*r.failure);
        EXPECT_EQ(r.reply["windowContext"], c.expected);
        std::optional<float> probe;
        for (const auto& call : desktop->calls())
            if (call.method == "copyValue" && call.attribute == "AXFocusedWindow") probe = call.timeout;
        ASSERT_EQ(probe.has_value(), c.probeTimeout.has_value());
        if (probe) {
            EXPECT_FLOAT_EQ(*probe, *c.probeTimeout);
        }
    }
}

// With the window context requested, the binding is checked once more after the snapshot is
// stored, and its loss takes back both the snapshot and the kept image. Without it a loss at that
// point goes unnoticed, so the reply goes out and the snapshot stays.
TEST_F(ReadObservation, BindingLostOnceTheSnapshotIsStored) {
    struct Case {
        const char* name;
        bool windowContext;
    };
    for (const Case& c : {Case{"with the window context", true}, Case{"without it", false}}) {
        SCOPED_TRACE(c.name);
        reset();
        editorControls();
        // Bound until the snapshot is there.
        bindingCheck = [this] { return !snapshot().has_value(); };
        // 5 ms is below the 10 ms a focus probe needs, so the loss must be noticed without one.
        const Result r = observe(kEditor, c.windowContext, 0.005);
        if (c.windowContext) {
            EXPECT_EQ(r.failure, notBound());
            EXPECT_FALSE(snapshot());
            EXPECT_FALSE(Access::visualFrame(reader));
        } else {
            ASSERT_TRUE(r.ok()) << testing::PrintToString(*r.failure);
            EXPECT_FALSE(r.reply.contains("windowContext"));
            ASSERT_TRUE(snapshot());
            EXPECT_EQ(snapshot()->id, r.reply["snapshot"]);
        }
    }
}

// Two ways to stop a read from outside. An error thrown by the reporter comes out with its own
// code and message, and no later stage starts; a lost binding is noticed at the next check.
// observe() is not used, because its own reporter does not refuse stages.
TEST_F(ReadObservation, StageReporterAndBindingEndTheRead) {
    struct Case {
        const char* name;
        std::string refusedStage;  // the reporter throws there; empty: it never does
        std::string unbindAt;      // the binding fails from this stage on
        Failure failure;
        std::vector<std::string> stages;
        std::size_t images;  // window images asked for
    };
    // failure() takes the code first, ComputerControlError the message first; both spell the same
    // error.
    const Failure refusal = failure("INVALID_ACTION", "refused");
    const std::vector<Case> cases{
        {"reporter refuses the capture", "capture_window", "", refusal, {"read_controls", "capture_window"}, 0},
        {"reporter refuses the second scan", "verify_controls", "", refusal,
         {"read_controls", "capture_window", "verify_controls"}, 1},
        // Caught by the checkpoint after the window list, before the image is asked for.
        {"binding lost once the capture began", "", "capture_window", notBound(), {"read_controls", "capture_window"},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        editorControls();
        // reset() does not clear the list of screen calls, so images are counted from this offset.
        const std::size_t callsBefore = desktop->screenCalls().size();
        // Holds until the named stage has been reported and fails from then on, since stages only
        // grows during a read.
        bindingCheck = [this, &c] {
            return c.unbindAt.empty() ||
                   std::find(stages.begin(), stages.end(), c.unbindAt) == stages.end();
        };
        betweenScans = nullptr;
        applications->setRunning(kEditor, {DesktopRunningApplication{.pid = kPid}});
        ComputerAutomation::PreparedWindow prepared{{kEditor, kPid}, window, kFrame, std::nullopt};
        auto report = [this, &c](const std::string& stage) {
            // Recorded before the throw, so a refused stage still appears in the expected list.
            stages.push_back(stage);
            if (stage == c.refusedStage) throw ComputerControlError("refused", "INVALID_ACTION");
        };
        auto outcome =
            run(reader.readObservation(kEditor, prepared, loop.uptime() + 60, bindingCheck, report, false));
        EXPECT_EQ(failureOf(outcome.error), c.failure);
        EXPECT_EQ(stages, c.stages);
        EXPECT_EQ(std::count_if(desktop->screenCalls().begin() + static_cast<std::ptrdiff_t>(callsBefore),
                                desktop->screenCalls().end(),
                                [](const auto& call) { return call.read == Read::captureWindow; }),
                  static_cast<std::ptrdiff_t>(c.images));
        EXPECT_FALSE(snapshot());
    }
}

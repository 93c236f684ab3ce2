// The control panel on the recording window view and virtual time: its layout and placement,
// the approval card, its sheet and decisions, the activity log, the preview's binding to one
// request and snapshot, screenshots and markers, the four ways a preview ends, keeping clear of
// an action's point, and the panel as the computer bridge makes it by default.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "Computer/Support/ComputerBridgeFixture.h"
#include "Platform/Sim/SimComputerWindows.h"
#include "Platform/Sim/SimDesktop.h"
#include "Platform/Sim/SimUserDefaults.h"
#include "Quillstar/Computer/ComputerControlPanel.h"
#include "Support/Crypto.h"
#include "Support/ManualLoop.h"
#include "TestSupport/TestImages.h"

using namespace quillstar;

namespace {

using Panel = ComputerControlPanel;

const std::string kApp = "org.example.Editor";
const std::string kOtherApp = "org.example.Mail";
constexpr const char* kNoApproval = "待审批";
constexpr const char* kNoApprovalSummary = "当前没有待审批动作";

// A 4 x 2 PNG of one colour, so the tests can tell screenshots apart.
std::string pngOf(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    std::vector<std::uint8_t> pixels;
    // Eight pixels for the 4 x 2 picture, three bytes each, as the RGB format expects. A uniform
    // colour means that one corner pixel is enough to identify the picture.
    for (int i = 0; i < 8; ++i) pixels.insert(pixels.end(), {r, g, b});
    return test::pngFromPixels(4, 2, PNG_FORMAT_RGB, pixels);
}

const Bitmap::Rgba kRed{255, 0, 0, 255};
const Bitmap::Rgba kBlue{0, 0, 255, 255};
// PNG is lossless, so the pixel decoded from this picture can be compared for equality with kRed
// above.
const std::string kRedPng = pngOf(255, 0, 0);
const std::string kBluePng = pngOf(0, 0, 255);

// Builds the identity a preview is bound to. The struct takes the generation first while this
// parameter list takes it last. The defaults agree with observation() and marker(), so a test
// changes just the part it is about.
ComputerPreviewContext context(std::string request = "req-1", std::string app = kApp, std::string task = "task-1",
                               std::string session = "s-1", std::int64_t generation = 1) {
    return {generation, std::move(task), std::move(session), std::move(app), std::move(request)};
}

// The engine's observation of a 1000 x 500 screenshot.
Json observation(const std::string& snapshot = "snap-1", const std::string& png = kRedPng) {
    // The engine names its snapshot "snapshot", while page observations further down use
    // "snapshotId". The declared size is 1000 x 500 although the picture has 4 x 2 pixels; markers
    // are matched against the declared numbers.
    return {{"appId", kApp},
            {"snapshot", snapshot},
            {"width", 1000},
            {"height", 500},
            {"screenshot", "data:image/png;base64," + base64Encode(png)}};
}

// Describes an action's point in the coordinates of the declared 1000 x 500 screenshot, by default
// its centre. It carries task, session and snapshot but no request id, so a marker can fit a later
// request that still shows the same snapshot.
Json marker(double x = 500, double y = 250, std::string method = "mouse", std::string snapshot = "snap-1") {
    return {{"snapshotId", std::move(snapshot)},
            {"appId", kApp},
            {"taskId", "task-1"},
            {"sessionId", "s-1"},
            {"width", 1000},
            {"height", 500},
            {"x", x},
            {"y", y},
            {"method", std::move(method)}};
}

// An application name or input that is not given is left out of the record instead of being stored
// as an empty text, because the card treats a missing field as a case of its own.
ComputerPanelRecord approvalRecord(std::string id, std::optional<std::string> app = std::nullopt,
                                   std::optional<std::string> input = std::nullopt) {
    ComputerPanelRecord record{{"id", std::move(id)}, {"summary", "发送消息"}};
    if (app) record["appName"] = *app;
    if (input) record["inputText"] = *input;
    return record;
}

// Holds the panel with its simulated surroundings and records what its callbacks report. Tests act
// through the simulated windows, by pressing buttons and choosing segments, and then read back
// controls and panel state.
class ControlPanelTest : public ::testing::Test {
protected:
    ControlPanelTest() {
        // The visible area is 30 points shorter than the screen. Screens must be set before
        // make(), because the panel is placed when it is created.
        windows->setScreens({{{0, 0, 1920, 1080}, {0, 0, 1920, 1050}}});
        make();
    }
    void make() {
        // The old panel goes before its successor is built. Windows, defaults, stops and decisions
        // are shared across calls, so a test that loops over cases gets a fresh panel but not
        // fresh counters.
        panel.reset();
        ComputerPanelCallbacks callbacks;
        callbacks.stopped = [this] { ++stops; };
        callbacks.approvalDecision = [this](const std::string& id, const std::string& decision) {
            decisions.emplace_back(id, decision);
        };
        panel = std::make_unique<Panel>(windows, desktop, defaults, std::move(callbacks));
    }
    // Looks up the newest panel window at each call, so it follows make(). It dereferences without
    // a check and needs a live panel, unlike sheet(), whose null result means that no sheet is
    // open.
    SimComputerWindow& window() { return *windows->last(ComputerWindowKind::controlPanel); }
    SimComputerWindow* sheet() { return windows->last(ComputerWindowKind::inputSheet); }
    SimComputerWindow& tag() { return *windows->last(ComputerWindowKind::pointerTag); }
    const std::string& text(const char* control) { return window().text(control); }
    // The pixel the preview shows at its top-left corner, if it shows an image.
    std::optional<Bitmap::Rgba> shown() {
        const auto& image = window().control(Panel::kPreview).image;
        // An empty result lets a test compare directly with a colour: a missing picture then fails
        // the comparison instead of being dereferenced.
        if (!image) return std::nullopt;
        return image->pixel(0, 0);
    }
    const std::string& tooltip() { return window().control(Panel::kPreview).tooltip; }
    std::size_t overlayShapes() { return window().control(Panel::kTargetOverlay).shapes.size(); }
    // A preview of `c` showing the red screenshot "snap-1".
    void showRed(const ComputerPreviewContext& c = context()) {
        // The preview has to begin first, since a step result is taken only for the context that
        // is currently accepting results. The assertion on the next line leaves this helper alone;
        // the calling test goes on.
        panel->beginPreview(c, "准备中", std::nullopt, std::nullopt);
        ASSERT_TRUE(panel->showStepResult(observation(), c));
    }

    ManualLoop loop;
    std::shared_ptr<SimComputerWindows> windows = std::make_shared<SimComputerWindows>();
    std::shared_ptr<SimDesktop> desktop = std::make_shared<SimDesktop>();
    std::shared_ptr<SimUserDefaults> defaults = std::make_shared<SimUserDefaults>();
    // Declared after the loop, windows, desktop and defaults. Members are destroyed in reverse
    // order, so the panel goes while those four still exist.
    std::unique_ptr<Panel> panel;
    int stops = 0;
    std::vector<std::pair<std::string, std::string>> decisions;
};

}  // namespace

// ---- Layout ----

TEST_F(ControlPanelTest, LaysOutTheControlsAndShowsThePanelAtTheTopRight) {
    const auto& spec = window().layout();
    EXPECT_EQ(spec.kind, ComputerWindowKind::controlPanel);
    EXPECT_EQ(spec.title, "Fernhill · 电脑控制");
    // The extra parentheses keep the comma inside the braces from being read as a separator of
    // macro arguments.
    EXPECT_EQ(spec.contentSize, (BottomLeftSize{420, 620}));
    struct Expected {
        const char* name;
        ComputerControlKind kind;
        BottomLeftRect frame;
        std::string text;
        bool hidden;
    };
    using K = ComputerControlKind;
    // Frames count from the bottom left of the 420 x 620 content. The overlay has exactly the
    // preview's frame, so a shape drawn on it lies over the same place in the picture. The switch
    // starts at 600, where the preview's 400 + 200 ends.
    const Expected controls[] = {
        {Panel::kPreviewSwitch, K::segmented, {16, 600, 220, 18}, "", true},
        {Panel::kPreview, K::image, {16, 400, 388, 200}, "", false},
        {Panel::kTargetOverlay, K::overlay, {16, 400, 388, 200}, "", false},
        {Panel::kLabel, K::wrappingLabel, {16, 370, 388, 26}, "电脑控制已开启", false},
        {Panel::kApprovalTitle, K::label, {16, 338, 388, 22}, kNoApproval, false},
        {Panel::kApprovalSummary, K::wrappingLabel, {16, 292, 388, 40}, kNoApprovalSummary, false},
        {Panel::kInputButton, K::pushButton, {16, 252, 130, 30}, "查看输入全文", true},
        {Panel::kDeny, K::pushButton, {210, 252, 88, 30}, "拒绝", false},
        {Panel::kApprove, K::pushButton, {306, 252, 98, 30}, "批准这一步", false},
        {Panel::kActivity, K::textView, {16, 50, 388, 188}, "", false},
        {Panel::kStop, K::pushButton, {272, 8, 132, 30}, "停止电脑控制", false},
    };
    // An assertion, so that an added or missing control stops the test before the single controls
    // are looked up by name.
    ASSERT_EQ(spec.controls.size(), std::size(controls));
    for (const Expected& e : controls) {
        SCOPED_TRACE(e.name);
        const auto& c = window().control(e.name);
        EXPECT_EQ(c.layout.kind, e.kind);
        EXPECT_EQ(c.layout.frame, e.frame);
        EXPECT_EQ(c.text, e.text);
        EXPECT_EQ(c.hidden, e.hidden);
        EXPECT_TRUE(c.enabled);
    }
    EXPECT_EQ(window().control(Panel::kPreviewSwitch).layout.segments,
              (std::vector<std::string>{"本步执行前", "本步执行后"}));
    EXPECT_EQ(window().control(Panel::kLabel).layout.maxLines, 2);
    EXPECT_EQ(window().control(Panel::kApprovalSummary).layout.maxLines, 2);
    EXPECT_TRUE(window().control(Panel::kApprovalTitle).layout.bold);
    EXPECT_EQ(window().control(Panel::kActivity).layout.fontSize, 11);
    EXPECT_EQ(window().control(Panel::kActivity).layout.color, ComputerColor::secondary);

    // Top-left 436 points in from the visible area's right edge and 20 below its top.
    EXPECT_TRUE(window().isVisible());
    EXPECT_EQ(window().orderFrontCount(), 1);
    EXPECT_EQ(window().presentCount(), 0) << "never activated";
    // Worked out: 1920 - 436 = 1484 for the left edge, and 1050 - 20 = 1030 for the top. The
    // origin is the bottom-left corner, hence 1030 less the height of 620, which is 410.
    EXPECT_EQ(window().frame(), (BottomLeftRect{1484, 1030 - 620, 420, 620}));
    EXPECT_FALSE(tag().isVisible());

    windows->setScreens({});
    make();
    EXPECT_TRUE(window().isVisible());
    EXPECT_EQ(window().placements(), 0) << "no display: left where the view puts it";
}

// ---- Activity log and approval card ----

TEST_F(ControlPanelTest, ActivityLogKeepsTheLastTwelveStepsOldestFirst) {
    // Fifteen steps go in and twelve are expected, so steps 1 to 3 fall out. The last two are
    // replaced to show the fallbacks: index 13 has no label and takes a generic title with its
    // source, index 14 has an error and no summary.
    std::vector<ComputerPanelRecord> steps;
    for (int i = 1; i <= 15; ++i) steps.push_back({{"label", "步骤" + std::to_string(i)}, {"summary", "完成"}});
    steps[13] = {{"summary", "没有标题"}, {"source", "盒子"}};
    steps[14] = {{"label", "点击"}, {"error", "目标已消失"}};
    panel->updateApproval(steps, std::nullopt, false);

    std::string expected;
    for (int i = 4; i <= 13; ++i) expected += "步骤" + std::to_string(i) + "  完成\n\n";
    // The error goes on an indented line of its own. The two spaces after the label remain even
    // though the summary between them and the line break is empty.
    expected += "电脑操作 · 盒子  没有标题\n\n点击  \n  目标已消失";
    EXPECT_EQ(text(Panel::kActivity), expected);
    // One update scrolls once. With the newest step at the bottom, it would otherwise be out of
    // view in a long log.
    EXPECT_EQ(window().control(Panel::kActivity).scrolledToEnd, 1);

    panel->updateApproval({}, std::nullopt, false);
    // An update carries the complete list, so an empty one clears the log instead of leaving the
    // earlier steps.
    EXPECT_EQ(text(Panel::kActivity), "");
}

// The card and the desktop pointer judge the same update differently. The card needs a non-empty
// id to offer a decision, while the pointer reacts to the record being there, so an empty id gives
// a card without approval beside a badge that still says one is pending. If a human is required,
// the badge shows the pause even when the card offers an approval.
TEST_F(ControlPanelTest, ApprovalCardStates) {
    struct Case {
        const char* name;
        std::optional<ComputerPanelRecord> approval;
        bool humanRequired;
        std::string title, summary;
        bool buttons, inputButton;
        std::string badge;           // the desktop pointer's text afterwards
        ComputerColor badgeColor;
    };
    const Case cases[] = {
        {"no approval", std::nullopt, false, kNoApproval, kNoApprovalSummary, false, false, "➤ 等待", ComputerColor::blue},
        {"app name", approvalRecord("a1", "微信"), false, "需要你审批 · 微信", "发送消息", true, false, "➤ 待审批",
         ComputerColor::orange},
        {"no app name", approvalRecord("a1"), false, "需要你审批", "发送消息", true, false, "➤ 待审批",
         ComputerColor::orange},
        {"no summary", ComputerPanelRecord{{"id", "a1"}}, false, "需要你审批", "本次电脑操作等待批准", true, false,
         "➤ 待审批", ComputerColor::orange},
        {"empty id with input", approvalRecord("", "微信", "你好"), false, kNoApproval, kNoApprovalSummary, false, true,
         "➤ 待审批", ComputerColor::orange},
        {"human required", std::nullopt, true, "此步骤不提供审批",
         "安全策略要求在目标应用中亲自处理；本轮没有创建审批卡。详情见操作记录。", false, false, "➤ 暂停",
         ComputerColor::red},
        {"human required wins over the pointer's approval", approvalRecord("a1"), true, "需要你审批", "发送消息", true,
         false, "➤ 暂停", ComputerColor::red},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make();
        panel->updateApproval({}, c.approval, c.humanRequired);
        EXPECT_EQ(text(Panel::kApprovalTitle), c.title);
        EXPECT_EQ(text(Panel::kApprovalSummary), c.summary);
        for (const char* button : {Panel::kApprove, Panel::kDeny}) {
            EXPECT_EQ(window().hidden(button), !c.buttons) << button;
            // The decision buttons are taken away by hiding them, not by disabling them. Both stay
            // enabled in the rows where they are hidden.
            EXPECT_TRUE(window().enabled(button)) << button;
        }
        EXPECT_EQ(window().hidden(Panel::kInputButton), !c.inputButton);
        EXPECT_EQ(tag().text(ComputerDesktopPointer::kBadge), c.badge);
        EXPECT_EQ(tag().color(ComputerDesktopPointer::kBadge), c.badgeColor);
        // Without a pending approval the input and decision buttons do nothing.
        if (!c.buttons) {
            if (c.inputButton) {
                EXPECT_TRUE(window().press(Panel::kInputButton));
            }
            // With an empty id the input button is visible and accepts the press, yet no sheet
            // opens, because nothing is pending that the sheet could belong to.
            EXPECT_EQ(sheet(), nullptr);
            EXPECT_FALSE(panel->pendingApprovalId());
        }
    }
    // make() does not clear the recorded decisions, so this one check after the loop covers all
    // the cases.
    EXPECT_TRUE(decisions.empty());
}

TEST_F(ControlPanelTest, InputSheetStaysForTheSameApprovalAndEndsForAnother) {
    panel->updateApproval({}, approvalRecord("a1", "微信", "完整的输入\n第二行"), false);
    ASSERT_TRUE(window().press(Panel::kInputButton));
    // Kept to compare with the sheet after the next update: the same pointer means the open sheet
    // was left alone and not closed and reopened.
    SimComputerWindow* first = sheet();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->layout().kind, ComputerWindowKind::inputSheet);
    EXPECT_EQ(first->parent(), &window());
    EXPECT_TRUE(first->isVisible());
    EXPECT_EQ(first->text(Panel::kSheetMessage), "本次操作的完整输入");
    EXPECT_EQ(first->text(Panel::kSheetText), "完整的输入\n第二行");
    EXPECT_EQ(first->control(Panel::kSheetText).layout.kind, ComputerControlKind::textView);
    EXPECT_EQ(first->control(Panel::kSheetText).layout.frame.width, 380);
    EXPECT_EQ(first->control(Panel::kSheetText).layout.frame.height, 180);
    EXPECT_EQ(first->text(Panel::kSheetClose), "关闭");

    ASSERT_TRUE(window().press(Panel::kInputButton));
    // The three windows are the panel, the pointer's tag and the sheet. A second press that built
    // another sheet would make it four.
    EXPECT_EQ(windows->made(), 3) << "one sheet at a time";

    // Updates can repeat while someone is reading the input. The same approval id keeps the sheet
    // open, and a different id closes it, so the text on screen does not outlive the approval it
    // belongs to.
    panel->updateApproval({}, approvalRecord("a1", "微信", "完整的输入\n第二行"), false);
    EXPECT_EQ(sheet(), first);
    EXPECT_TRUE(panel->isSheetAttached());

    panel->updateApproval({}, approvalRecord("a2", "微信", "另一个输入"), false);
    EXPECT_FALSE(panel->isSheetAttached());
    EXPECT_EQ(sheet(), nullptr) << "the sheet of another approval is gone";

    // The close button only dismisses it; the next press shows the current input.
    ASSERT_TRUE(window().press(Panel::kInputButton));
    ASSERT_NE(sheet(), nullptr);
    // The text is taken when the sheet opens, so it is the input of "a2" and not that of the sheet
    // shown before.
    EXPECT_EQ(sheet()->text(Panel::kSheetText), "另一个输入");
    ASSERT_TRUE(sheet()->press(Panel::kSheetClose));
    EXPECT_FALSE(panel->isSheetAttached());
    ASSERT_TRUE(window().press(Panel::kInputButton));
    EXPECT_TRUE(panel->isSheetAttached());

    // An approval going away ends it too.
    panel->updateApproval({}, std::nullopt, false);
    EXPECT_FALSE(panel->isSheetAttached());
    EXPECT_TRUE(window().hidden(Panel::kInputButton));
}

// A decision locks both buttons until the next update arrives. That update unlocks them even if it
// names the same id, so the receiver of the callback may get two decisions for one approval, here
// "approve" and then "deny" for "a1".
TEST_F(ControlPanelTest, OneDecisionPerApproval) {
    EXPECT_TRUE(window().press(Panel::kApprove)) << "visible and enabled at creation";
    EXPECT_TRUE(decisions.empty()) << "but nothing is pending";

    panel->updateApproval({}, approvalRecord("a1"), false);
    ASSERT_TRUE(window().press(Panel::kApprove));
    EXPECT_EQ(decisions, (std::vector<std::pair<std::string, std::string>>{{"a1", "approve"}}));
    EXPECT_FALSE(window().enabled(Panel::kApprove));
    EXPECT_FALSE(window().enabled(Panel::kDeny));
    // The simulated window refuses a press on a disabled button and returns false, so these two
    // lines test the lock itself and not just the look of the buttons.
    EXPECT_FALSE(window().press(Panel::kApprove));
    EXPECT_FALSE(window().press(Panel::kDeny));
    EXPECT_EQ(decisions.size(), 1u);
    EXPECT_EQ(panel->pendingApprovalId(), "a1") << "kept until the next update";

    panel->updateApproval({}, approvalRecord("a1"), false);
    ASSERT_TRUE(window().press(Panel::kDeny));
    EXPECT_EQ(decisions.back(), (std::pair<std::string, std::string>{"a1", "deny"}));
    EXPECT_EQ(decisions.size(), 2u);
}

TEST_F(ControlPanelTest, StopCallsBack) {
    ASSERT_TRUE(window().press(Panel::kStop));
    EXPECT_EQ(stops, 1);
}

// ---- Preview ----

TEST_F(ControlPanelTest, PreviousScreenshotCarriesOverOnlyForTheSameBindingAndSnapshot) {
    // A new request may begin with the last picture as its "before" view. That needs the same
    // application, task, session and link generation, and an action that names the snapshot being
    // shown. The request id may differ: "req-1" to "req-2" carries over in the first row.
    struct Case {
        const char* name;
        ComputerPreviewContext next;
        std::optional<Json> action;
        bool carries;
    };
    const Case cases[] = {
        {"next request, same snapshot", context("req-2"), Json{{"snapshotId", "snap-1"}}, true},
        {"another snapshot", context("req-2"), Json{{"snapshotId", "snap-0"}}, false},
        {"action without snapshot", context("req-2"), Json{{"type", "click"}}, false},
        {"another application", context("req-2", kOtherApp), Json{{"snapshotId", "snap-1"}}, false},
        {"another task", context("req-2", kApp, "task-2"), Json{{"snapshotId", "snap-1"}}, false},
        {"another session", context("req-2", kApp, "task-1", "s-2"), Json{{"snapshotId", "snap-1"}}, false},
        {"another link generation", context("req-2", kApp, "task-1", "s-1", 2), Json{{"snapshotId", "snap-1"}}, false},
        {"no action", context("req-2"), std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make();
        showRed();
        // Puts a marker on the old request's picture, so the check below shows that it is dropped
        // even where the picture itself carries over.
        panel->showExecutedTarget(marker());
        panel->beginPreview(c.next, "准备动作", c.action, std::nullopt);
        const auto& state = panel->previewState();
        EXPECT_EQ(state.context, c.next);
        EXPECT_TRUE(state.acceptingResults);
        EXPECT_EQ(text(Panel::kLabel), "准备动作");
        EXPECT_FALSE(panel->overlayMarker());
        // There is no "after" picture yet, so there is nothing to switch between.
        EXPECT_TRUE(window().hidden(Panel::kPreviewSwitch));
        if (c.carries) {
            EXPECT_EQ(shown(), kRed);
            EXPECT_EQ(state.snapshotId, "snap-1");
        } else {
            EXPECT_EQ(shown(), std::nullopt);
            // Picture and snapshot id go together. An id left behind without its picture could let
            // a marker for the old snapshot match.
            EXPECT_EQ(state.snapshotId, std::nullopt);
        }
    }
}

TEST_F(ControlPanelTest, MarkersCountOnlyForTheShownRequestSnapshotAndSize) {
    // Copies a matching marker and replaces one field, so a refusal can be put down to that field.
    auto with = [](const char* key, Json value) {
        Json m = marker();
        m[key] = std::move(value);
        return m;
    };
    struct Case {
        const char* name;
        Json marker;
        bool taken;
    };
    // Sizes are compared without rounding: 1000.5 would pass as 1000 if truncated, and 499.5 as
    // 500 if rounded. In the last row x equals the width, one past the last column of a 1000-wide
    // picture, so the marker itself is invalid.
    const Case cases[] = {
        {"matching", marker(), true},
        {"width off by 0.5", with("width", 1000.5), false},
        {"height off by 0.5", with("height", 499.5), false},
        {"another task", with("taskId", "task-2"), false},
        {"another session", with("sessionId", "s-2"), false},
        {"another application", with("appId", kOtherApp), false},
        {"another snapshot", with("snapshotId", "snap-2"), false},
        {"not valid", with("x", 1000), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make();
        showRed();
        panel->showExecutedTarget(c.marker);
        EXPECT_EQ(panel->overlayMarker().has_value(), c.taken);
        EXPECT_EQ(overlayShapes() > 0, c.taken);
        // A refused marker must leave the label as well. Otherwise the text would report a point
        // that the picture does not show.
        EXPECT_EQ(text(Panel::kLabel) != "准备中", c.taken);
    }

    // Before any screenshot there is no size to match; after the preview ended nothing is taken.
    make();
    panel->beginPreview(context(), "准备中", std::nullopt, std::nullopt);
    panel->showExecutedTarget(marker());
    EXPECT_FALSE(panel->overlayMarker());
    // Begins the same context again, this time with a screenshot. The marker refused below would
    // fit it, so the refusal comes from the preview having finished.
    showRed();
    panel->finishPreview(context(), "已暂停");
    panel->showExecutedTarget(marker());
    EXPECT_FALSE(panel->overlayMarker());
    EXPECT_EQ(text(Panel::kLabel), "已暂停");
}

// The wording tells a real mouse event, a virtual pointer and an accessibility target apart.
// Methods without a wording of their own, here "native" and "click", are described as a target
// still to be acted on, which claims the least.
TEST_F(ControlPanelTest, MarkerTextByMethodWithTruncatedCoordinates) {
    struct Case {
        const char* method;
        std::string text;
    };
    const Case cases[] = {
        {"mouse", "实际鼠标事件落点 (10, 20) · 业务结果尚未核验"},
        {"cua_background", "后台虚拟指针（不移动系统鼠标） (10, 20) · 业务结果尚未核验"},
        {"ax_press", "实际 AX 控件目标 (10, 20) · 业务结果尚未核验"},
        {"ax_write", "实际 AX 控件目标 (10, 20) · 业务结果尚未核验"},
        {"native", "待执行目标 (10, 20) · 业务结果尚未核验"},
        {"click", "待执行目标 (10, 20) · 业务结果尚未核验"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        make();
        showRed();
        // Fractions are cut off, not rounded: 10.9 becomes 10, where rounding would give 11.
        panel->showExecutedTarget(marker(10.9, 20.2, c.method));
        EXPECT_EQ(text(Panel::kLabel), c.text);
        EXPECT_EQ(tooltip(), c.text);
    }

    // A marker given with the preview's start marks it, and the start's label replaces the
    // marker's text while the tooltip keeps it.
    make();
    showRed();
    // The marker names snapshot "snap-1", which the new request has just taken over from the old
    // one. Without the matching action there would be no picture for it to mark.
    panel->beginPreview(context("req-2"), "准备动作", Json{{"snapshotId", "snap-1"}}, marker(10.9, 20.2));
    EXPECT_TRUE(panel->overlayMarker());
    EXPECT_EQ(text(Panel::kLabel), "准备动作");
    EXPECT_EQ(tooltip(), "实际鼠标事件落点 (10, 20) · 业务结果尚未核验");
}

TEST_F(ControlPanelTest, ScreenshotTextsThatAreRefusedLeaveThePreviewAsItWas) {
    // One payload of 11,999,976 Base64 characters (a JPEG padded with zero bytes), behind
    // headers that bring the text to 11,999,999 or 12,000,000 characters.
    std::string bytes = test::greyJpeg(8, 8, 200);
    // Base64 turns 3 bytes into 4 characters, so 11,999,976 characters need 8,999,982 bytes. That
    // number divides by 3, so no padding characters are added. Zero bytes after the end of the
    // JPEG data do not stop it from decoding.
    bytes.resize(11'999'976 / 4 * 3, '\0');
    const std::string payload = base64Encode(bytes);
    // Guards the arithmetic. If the payload were one character longer or shorter, the limit cases
    // would no longer sit on the two sides of the limit.
    ASSERT_EQ(payload.size(), 11'999'976u);
    // Uses a new snapshot id by default, so a result that was taken can be told from one that left
    // "snap-1" in place.
    auto withScreenshot = [](Json screenshot, const std::string& snapshot = "snap-2") {
        Json o = observation(snapshot);
        o["screenshot"] = std::move(screenshot);
        return o;
    };
    struct Case {
        const char* name;
        Json observation;
        bool taken;
    };
    // The limit covers the whole text including its header. The usual JPEG header has 23
    // characters, giving 11,999,999, which is taken; one more semicolon makes 12,000,000, which is
    // refused.
    const Case cases[] = {
        {"11,999,999 characters", withScreenshot("data:image/jpeg;base64," + payload), true},
        {"12,000,000 characters", withScreenshot("data:image/jpeg;;base64," + payload), false},
        // A header of 23 characters in 31 bytes: the limit counts characters.
        {"11,999,999 characters in more bytes", withScreenshot("data:image/图图图图;base64," + payload), true},
        {"no comma", withScreenshot("data:image/png;base64" + base64Encode(kBluePng)), false},
        {"no data:image/", withScreenshot("data:text/plain;base64," + base64Encode(kBluePng)), false},
        {"data:image/ not at the start", withScreenshot(" data:image/png;base64," + base64Encode(kBluePng)), false},
        {"line break in the Base64", withScreenshot("data:image/png;base64," + base64Encode(kBluePng).insert(8, "\n")), false},
        {"not an image", withScreenshot("data:image/png;base64," + base64Encode("not an image")), false},
        {"not a text", withScreenshot(42), false},
        {"empty snapshot", observation("", kBluePng), false},
        {"the browser's key on an engine observation",
         Json{{"appId", kApp}, {"snapshotId", "snap-2"}, {"width", 4}, {"height", 2},
              {"screenshot", "data:image/png;base64," + base64Encode(kBluePng)}},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make();
        showRed();
        // Set before the result arrives, to show both outcomes: a taken screenshot removes the
        // marker, a refused one leaves it.
        panel->showExecutedTarget(marker());
        EXPECT_EQ(panel->showStepResult(c.observation, context()), c.taken);
        if (c.taken) {
            EXPECT_EQ(panel->previewState().snapshotId, "snap-2");
            // The picture taken here is a grey JPEG. That format is lossy, so the test asks just
            // whether the red one is gone and expects no exact colour.
            EXPECT_NE(shown(), kRed);
            EXPECT_FALSE(panel->overlayMarker()) << "a new screenshot has no marker yet";
        } else {
            // Snapshot id, picture and marker are checked together, because a result refused
            // halfway must not change one of them and leave the others.
            EXPECT_EQ(panel->previewState().snapshotId, "snap-1");
            EXPECT_EQ(shown(), kRed);
            EXPECT_TRUE(panel->overlayMarker());
        }
    }
}

TEST_F(ControlPanelTest, StepResultsBelongToTheAcceptedRequest) {
    panel->beginPreview(context(), "准备中", std::nullopt, std::nullopt);
    // The two contexts differ in the request id alone. A late result of an earlier request
    // therefore cannot replace the picture of the current one.
    EXPECT_FALSE(panel->showStepResult(observation(), context("req-2"))) << "another request";
    EXPECT_EQ(shown(), std::nullopt);

    // Sizes that are not numbers leave no size to match markers against.
    Json noSize = observation();
    // A boolean is no number in JSON. The screenshot is still taken, but the marker, whose size is
    // right for it otherwise, finds nothing to match.
    noSize["width"] = true;
    ASSERT_TRUE(panel->showStepResult(noSize, context()));
    panel->showExecutedTarget(marker());
    EXPECT_FALSE(panel->overlayMarker());

    // A page observation without a screenshot: no image, the structure's tooltip.
    Json page{{"appId", kApp}, {"snapshotId", "page-1"}, {"browser", {{"url", "https://example.com"}}}};
    EXPECT_TRUE(panel->showStepResult(page, context()));
    // The snapshot id moves on even without a picture, and the earlier picture is removed, so an
    // old image does not stand beside a newer structure.
    EXPECT_EQ(panel->previewState().snapshotId, "page-1");
    EXPECT_EQ(shown(), std::nullopt);
    EXPECT_EQ(tooltip(), "浏览器结构化观察；仅视觉兜底时采集截图");
    // An empty id is refused for a page observation too, just as it is for an engine observation
    // with a screenshot.
    page["snapshotId"] = "";
    EXPECT_FALSE(panel->showStepResult(page, context()));

    // A page observation with a screenshot names its snapshot the browser's way.
    Json visual{{"appId", kApp},  {"snapshotId", "page-2"}, {"browser", Json::object()}, {"width", 4},
                {"height", 2},    {"screenshot", "data:image/png;base64," + base64Encode(kBluePng)}};
    // The "browser" key, even with an empty object, makes "snapshotId" the accepted name. The same
    // fields without that key are refused in the test above.
    EXPECT_TRUE(panel->showStepResult(visual, context()));
    EXPECT_EQ(panel->previewState().snapshotId, "page-2");
    EXPECT_EQ(shown(), kBlue);
}

TEST_F(ControlPanelTest, BeforeAndAfterSwitch) {
    showRed();
    // Naming "snap-1" carries the red picture into the new request, where it becomes the "before"
    // side once the blue result arrives.
    panel->beginPreview(context("req-2"), "准备动作", Json{{"snapshotId", "snap-1"}}, std::nullopt);
    // Belongs to the "before" picture: it says where the action was aimed, in the coordinates of
    // "snap-1".
    panel->showExecutedTarget(marker(100, 100, "ax_press"));
    ASSERT_TRUE(panel->overlayMarker());
    ASSERT_TRUE(panel->showStepResult(observation("snap-2", kBluePng), context("req-2")));

    EXPECT_FALSE(window().hidden(Panel::kPreviewSwitch));
    EXPECT_EQ(window().control(Panel::kPreviewSwitch).segment, Panel::kAfterSegment);
    EXPECT_EQ(shown(), kBlue);
    // The marker is not drawn on the "after" picture, since its point refers to the earlier
    // snapshot. It is kept, though, and returns with the "before" segment.
    EXPECT_EQ(overlayShapes(), 0u);
    EXPECT_EQ(tooltip(), "本步执行后画面；业务结果以盒子核验为准");

    ASSERT_TRUE(window().selectSegment(Panel::kPreviewSwitch, Panel::kBeforeSegment));
    EXPECT_EQ(shown(), kRed);
    ASSERT_TRUE(panel->overlayMarker());
    // Switching views gives back the very marker set before the result came in, not a default one.
    EXPECT_EQ(panel->overlayMarker()->method, "ax_press");
    EXPECT_GT(overlayShapes(), 0u);
    EXPECT_EQ(tooltip(), "本步执行前画面；标记为本步执行目标，不代表目标已成功响应");

    ASSERT_TRUE(window().selectSegment(Panel::kPreviewSwitch, Panel::kAfterSegment));
    EXPECT_EQ(shown(), kBlue);
    EXPECT_EQ(overlayShapes(), 0u);

    // Without a "before" image a result shows no switch.
    make();
    showRed();
    EXPECT_TRUE(window().hidden(Panel::kPreviewSwitch));
}

TEST_F(ControlPanelTest, FinishingAnotherContextChangesNothing) {
    showRed();
    panel->setLabel("进行中");
    // A copy, as plain auto drops the reference. With a reference, the comparison after the call
    // could not fail.
    const auto before = panel->previewState();
    panel->finishPreview(context("req-2"), "已暂停");
    EXPECT_EQ(text(Panel::kLabel), "进行中");
    EXPECT_EQ(panel->previewState(), before);
    EXPECT_EQ(shown(), kRed);

    panel->finishPreview(context(), "已暂停");
    EXPECT_EQ(text(Panel::kLabel), "已暂停");
    // Finishing keeps the context but drops the snapshot and stops accepting results. The context
    // remains known, so a later pause can still be matched to it.
    EXPECT_EQ(panel->previewState(), (ComputerPreviewState{context(), std::nullopt, false}));
    EXPECT_EQ(shown(), std::nullopt);
    EXPECT_EQ(tag().text(ComputerDesktopPointer::kBadge), "➤ 暂停");

    // A changed label makes the second finish visible: had it been accepted, the text would read
    // differently, while the state would look the same.
    panel->setLabel("进行中");
    panel->finishPreview(context(), "又一次");
    EXPECT_EQ(text(Panel::kLabel), "进行中") << "an ended preview accepts no finish";
}

// Three of the ways to end a preview. Clearing treats an empty id as matching anything, while a
// given id must match, so another task is refused even with the right session. Pausing matches in
// the same manner for the ids used here but leaves the desktop pointer in place. Resetting takes
// no ids and forgets the context as well.
TEST_F(ControlPanelTest, PausingClearingAndResetting) {
    const ComputerPreviewState active{context(), "snap-1", true};
    const ComputerPreviewState ended{context(), std::nullopt, false};
    struct Case {
        const char* name;
        std::function<void(Panel&)> end;
        bool applies;
        ComputerPreviewState after;
        // Tells clearing from pausing. True means the pointer is hidden and no longer follows the
        // task; false in a row that applies means it stays visible with the pause badge.
        bool pointerReset;
    };
    const Case cases[] = {
        {"clear with empty ids", [](Panel& p) { p.clearPreview("", "", "已清除"); }, true, ended, true},
        {"clear the shown task", [](Panel& p) { p.clearPreview("task-1", "", "已清除"); }, true, ended, true},
        {"clear another task", [](Panel& p) { p.clearPreview("task-2", "s-1", "已清除"); }, false, active, false},
        {"clear the shown session", [](Panel& p) { p.clearPreview("", "s-1", "已清除"); }, true, ended, true},
        {"clear another session", [](Panel& p) { p.clearPreview("", "s-2", "已清除"); }, false, active, false},
        {"pause the shown task", [](Panel& p) { p.pausePreview("task-1", "s-1", "已清除"); }, true, ended, false},
        {"pause another session", [](Panel& p) { p.pausePreview("task-1", "s-2", "已清除"); }, false, active, false},
        {"reset", [](Panel& p) { p.resetPreview("已清除"); }, true, ComputerPreviewState{}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make();
        panel->beginPreview(context(), "准备中", std::nullopt, std::nullopt);
        Json o = observation();
        // Gives the pointer a window to follow. Without this step its tag would not be known to be
        // visible, and the check that clearing hides it would prove nothing.
        o["windowContext"] = {{"x", 100}, {"y", 200}, {"width", 800}, {"height", 600}};
        ASSERT_TRUE(panel->showStepResult(o, context()));
        ASSERT_TRUE(tag().isVisible()) << "the pointer follows the window";
        c.end(*panel);
        EXPECT_EQ(panel->previewState(), c.after);
        EXPECT_EQ(text(Panel::kLabel), c.applies ? "已清除" : "准备中");
        EXPECT_EQ(shown(), c.applies ? std::nullopt : std::optional(kRed));
        EXPECT_EQ(tag().isVisible(), !c.pointerReset);
        EXPECT_EQ(panel->desktopPointer().isFollowingTask(), !c.pointerReset);
        if (c.applies && !c.pointerReset) {
            EXPECT_EQ(tag().text(ComputerDesktopPointer::kBadge), "➤ 暂停");
        }
    }

    // Pausing an ended preview keeps what it has and only sets the label.
    make();
    showRed();
    panel->finishPreview(context(), "结束");
    // The context survived finishPreview, so the ids still match. Unlike a second finish, which is
    // ignored, a pause on an ended preview does change the label.
    panel->pausePreview("task-1", "s-1", "已暂停");
    EXPECT_EQ(panel->previewState(), ended);
    EXPECT_EQ(text(Panel::kLabel), "已暂停");
}

TEST_F(ControlPanelTest, CloseEndsEverythingAndHidesThePanel) {
    // Opens everything that can be open at once, an approval, its sheet and a preview with a
    // picture, so that close() has each of them to end.
    panel->updateApproval({}, approvalRecord("a1", "微信", "输入"), false);
    ASSERT_TRUE(window().press(Panel::kInputButton));
    showRed();
    panel->close();
    EXPECT_FALSE(window().isVisible());
    EXPECT_EQ(sheet(), nullptr);
    EXPECT_FALSE(panel->pendingApprovalId());
    EXPECT_EQ(panel->previewState(), ComputerPreviewState{});
    EXPECT_EQ(shown(), std::nullopt);
    EXPECT_FALSE(tag().isVisible());
    panel->keepClear({1500, 100});
    // The point lies inside the panel's old frame and would move a visible panel. The count of 1
    // is the placement made at creation.
    EXPECT_EQ(window().placements(), 1) << "a hidden panel is not moved";
}

// ---- Keeping clear of the action's point ----

TEST_F(ControlPanelTest, KeepClearMovesThePanelOutOfTheWay) {
    // The panel's frame is (1484, 410, 420, 620): x 1484 to 1904, y from the top 50 to 670.
    const BottomLeftPoint start{1484, 410};
    struct Case {
        const char* name;
        BottomLeftPoint from;
        ComputerPoint point;  // global, top-left origin
        std::optional<BottomLeftPoint> to;
    };
    // Being within a few points of the panel is enough to move it: 5 points away moves it, 13 does
    // not. The new places are 12 points in from the bottom corners of the visible area, and the
    // corner that would cover the point is passed over. With the panel at (12, 12) and the point
    // inside it, the right-hand corner at x = 1920 - 12 - 420 = 1488 is taken.
    const Case cases[] = {
        {"5 points left of the panel", start, {1479, 300}, BottomLeftPoint{12, 12}},
        {"5 points above it", start, {1600, 45}, BottomLeftPoint{12, 12}},
        {"13 points left of it", start, {1471, 300}, std::nullopt},
        {"inside, panel at the bottom-left", {12, 12}, {200, 800}, BottomLeftPoint{1920 - 12 - 420, 12}},
        {"inside, panel at the bottom-right", {1488, 12}, {1600, 800}, BottomLeftPoint{12, 12}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make();
        // Placed by hand, as a user might drag it, so the rows do not depend on where creation
        // puts the panel.
        window().setFrameOrigin(c.from);
        panel->keepClear(c.point);
        EXPECT_EQ(*window().origin(), c.to.value_or(c.from));
    }

    // A point that every corner of every screen would cover leaves the panel in place.
    windows->setScreens({{{0, 0, 500, 700}, {0, 0, 500, 700}}});
    make();
    window().setFrameOrigin({40, 40});
    // In a 500 x 700 area the 420 x 620 panel can start at 12 or 68 in either direction. It then
    // spans at least 68 to 432 across and 68 to 632 upwards, and the point at (250, 350) is inside
    // that in every corner.
    panel->keepClear({250, 350});
    EXPECT_EQ(*window().origin(), (BottomLeftPoint{40, 40}));

    // The second screen takes the panel when the first has no free corner.
    windows->setScreens({{{0, 0, 500, 700}, {0, 0, 500, 700}}, {{500, 0, 1920, 1080}, {500, 0, 1920, 1050}}});
    make();
    window().setFrameOrigin({40, 40});
    panel->keepClear({250, 350});
    // The second screen begins at x = 500, so its bottom-left corner with the 12-point inset is
    // (512, 12).
    EXPECT_EQ(*window().origin(), (BottomLeftPoint{512, 12}));
}

// ---- As the bridge makes it ----

namespace {

// Puts simulated windows into the current platform, so that code which asks the platform for
// windows finds them without being handed any by the test.
class BridgePanelTest : public test::ComputerBridgeFixture {
protected:
    BridgePanelTest() {
        windows->setScreens({{{0, 0, 1920, 1080}, {0, 0, 1920, 1050}}});
        Platform::current().computerWindows = windows;
        makeBridge({}, false);
    }
    // The platform object is global and outlives the test. Leaving the windows in it would let a
    // later test get a panel where it expects none.
    ~BridgePanelTest() override { Platform::current().computerWindows.reset(); }
    SimComputerWindow* panelWindow() { return windows->last(ComputerWindowKind::controlPanel); }

    std::shared_ptr<SimComputerWindows> windows = std::make_shared<SimComputerWindows>();
};

}  // namespace

TEST_F(BridgePanelTest, PlatformFactoryNeedsComputerWindows) {
    // The first call gives the factory and the second runs it, here with empty callbacks, which is
    // enough to build a panel.
    auto made = Panel::platformFactory()({});
    ASSERT_NE(made, nullptr);
    EXPECT_NE(panelWindow(), nullptr);
    // The panel is destroyed while its windows are still registered, and the next call then starts
    // with neither a panel nor windows.
    made.reset();
    Platform::current().computerWindows.reset();
    // A null result means there is no panel on this platform. Whoever runs the factory has to
    // check for it before using the panel.
    EXPECT_EQ(Panel::platformFactory()({}), nullptr) << "the simulated platform shows no panel by itself";
}

TEST_F(BridgePanelTest, BridgeWithoutAFactoryShowsThePanelInThePlatformsWindows) {
    // Making the bridge is not enough to show a panel; the window appears once computer control is
    // enabled.
    EXPECT_EQ(panelWindow(), nullptr);
    enable();
    ASSERT_NE(panelWindow(), nullptr);
    EXPECT_TRUE(panelWindow()->isVisible());
    EXPECT_EQ(panelWindow()->text(Panel::kLabel), "电脑控制已开启 · 等待任务");

    // The press goes through the panel's stop callback to the bridge, which removes the panel that
    // is handling the press. The window has to be looked up again afterwards, and the lookup must
    // find nothing.
    ASSERT_TRUE(panelWindow()->press(Panel::kStop));
    EXPECT_EQ(panelWindow(), nullptr) << "stopping drops the panel";
    EXPECT_FALSE(stateEvents().empty());
    // Removing the panel is not the whole effect: the last state event also has to report that
    // control is off.
    EXPECT_EQ(stateEvents().back()["enabled"], false);
}

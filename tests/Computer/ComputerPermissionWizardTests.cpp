// The permission wizard on the recording window view: its layout, the three states of each
// request button, the message line's rules, and the wizard as the computer bridge makes it
// over the simulated grants.

#include <gtest/gtest.h>

#include "Computer/Support/ComputerBridgeFixture.h"
#include "Platform/Sim/SimComputerWindows.h"
#include "Quillstar/Computer/ComputerPermissionWizardPanel.h"

using namespace quillstar;
using namespace quillstar::test;

namespace {

using Wizard = ComputerPermissionWizardPanel;

// The wizard writes this line when a refresh finds both grants in place, whatever triggered that
// refresh: building the wizard, a request that grants at once, or a recheck. The comparison is
// exact, so a change of wording or punctuation in the panel needs the same change here.
const std::string kBothGranted = "两项权限均已授权。请回到电脑控制设置，选择允许操作的 App 后开启。";
// Written by a refresh that finds a grant missing after both had been present. It is the one
// message here that reports a loss.
const std::string kChanged = "权限状态已变化。请完成待授权项目，再重新检查。";
// Follows a successful opening of the system settings, but survives only while a grant is still
// missing; with both granted the refresh writes kBothGranted over it.
const std::string kSettingsOpened = "系统设置已打开。请为正在运行的 Fernhill 开启权限，再回到这里重新检查。";
const std::string kStillMissing =
    "还有权限尚未生效。请检查系统设置中的 Fernhill；系统提示重启时，请重启后再重新检查。";
// Builds the message shown after a request that did not grant at once. The name is the
// permission's display name and is inserted without quotes or spaces, so "辅助功能" gives a text that
// begins with "已请求辅助功能。".
std::string requested(const std::string& name) {
    return "已请求" + name +
           "。若没有出现授权提示，请点击“前往系统设置”开启权限，再回到这里重新检查；系统提示重启时，请重启 Fernhill。";
}

// A wizard over scripted grants, counting what it asks of its callbacks.
class PermissionWizardTest : public ::testing::Test {
protected:
    // Builds the wizard and presents it, so a test must arrange screens and grants before calling
    // it. A second call in the same test replaces the wizard and its window, while the counters
    // and the lists of requests carry on from their old values.
    void make() {
        ComputerPermissionWizardCallbacks callbacks;
        callbacks.check = [this] {
            ++checks;
            return grants;
        };
        callbacks.requestAccessibility = [this] {
            asked.push_back("accessibility");
            // The grant lands inside the callback, before the wizard looks at the permissions
            // again, which imitates a prompt answered at once. With requestGrants false the map
            // stays as it is, like a prompt that is still open or was turned down.
            if (requestGrants) grants["accessibility"] = true;
        };
        callbacks.requestScreenRecording = [this] {
            asked.push_back("screenRecording");
            if (requestGrants) grants["screenRecording"] = true;
        };
        callbacks.openSettings = [this](const std::string& kind) -> Expected<void, ComputerControlError> {
            opened.push_back(kind);
            // The scripted text becomes the error's description, and the wizard is expected to
            // show that text unchanged in red. The kind is recorded first, so a failed opening
            // still appears in `opened`.
            if (settingsFailure) return makeUnexpected(ComputerControlError(*settingsFailure, "EXECUTION_FAILED"));
            return {};
        };
        callbacks.refreshed = [this] { ++refreshed; };
        wizard = std::make_unique<Wizard>(windows, std::move(callbacks));
        // This is a borrowed pointer to the newest wizard window and is fetched anew on every
        // call, because the pointer from an earlier make() belongs to the wizard that was just
        // replaced.
        window = windows->last(ComputerWindowKind::permissionWizard);
        wizard->present();
    }
    // Replaces the whole map without telling the wizard, as when the user changes a permission in
    // the system settings. The wizard learns of it at the next press or at refresh().
    void grant(bool accessibility, bool screen) {
        grants = {{"accessibility", accessibility}, {"screenRecording", screen}};
    }
    const std::string& feedback() { return window->text(Wizard::kFeedback); }
    ComputerColor feedbackColor() { return window->color(Wizard::kFeedback); }
    // The request button's title and whether it can be pressed.
    std::pair<std::string, bool> button(const char* name) { return {window->text(name), window->enabled(name)}; }

    // Declared before the wizard, and so destroyed after it. The same holds for the grants and
    // counters below, which the wizard's callbacks reach through the fixture.
    std::shared_ptr<SimComputerWindows> windows = std::make_shared<SimComputerWindows>();
    // The keys are the names the wizard looks up in the answer of its check. A missing key must
    // read as not granted, which AnswerWithoutTheKeys relies on.
    std::map<std::string, bool> grants{{"accessibility", false}, {"screenRecording", false}};
    bool requestGrants = false;
    // When set, each opening of the settings fails with this text; when empty, each opening
    // succeeds.
    std::optional<std::string> settingsFailure;
    int checks = 0;
    int refreshed = 0;
    std::vector<std::string> asked;
    std::vector<std::string> opened;
    std::unique_ptr<Wizard> wizard;
    SimComputerWindow* window = nullptr;
};

}  // namespace

TEST_F(PermissionWizardTest, LayoutAtCreation) {
    // The screen has to be in place before make(), because the window is centred once, at
    // creation. Both rectangles of the screen are equal, so the expected position does not depend
    // on which one is used.
    windows->setScreens({{{0, 0, 1920, 1080}, {0, 0, 1920, 1080}}});
    make();
    const auto& spec = window->layout();
    EXPECT_EQ(spec.kind, ComputerWindowKind::permissionWizard);
    EXPECT_EQ(spec.title, "开启电脑控制所需权限");
    EXPECT_EQ(spec.contentSize, (BottomLeftSize{460, 306}));
    EXPECT_EQ(window->centerCount(), 1);
    // The content is centred on the screen: (1920 - 460) / 2 = 730 and (1080 - 306) / 2 = 387.
    EXPECT_EQ(*window->frame(), (BottomLeftRect{730, 387, 460, 306}));

    struct Row {
        const char* name;
        ComputerControlKind kind;
        BottomLeftRect frame;
    };
    using K = ComputerControlKind;
    // The frames count from the bottom left corner, so the introduction at y 219 is the top row,
    // ending at 285 within the height of 306, and the three push buttons at y 13 form the bottom
    // row. The order of the rows is part of the expectation.
    const std::vector<Row> rows{
        {Wizard::kIntroduction, K::wrappingLabel, {20, 219, 420, 66}},
        {Wizard::kAccessibilityStatus, K::label, {20, 183, 230, 22}},
        {Wizard::kScreenStatus, K::label, {20, 143, 230, 22}},
        {Wizard::kFeedback, K::wrappingLabel, {20, 56, 420, 68}},
        {Wizard::kRequestAccessibility, K::button, {270, 178, 160, 30}},
        {Wizard::kRequestScreen, K::button, {270, 138, 160, 30}},
        {Wizard::kSettingsAccessibility, K::pushButton, {16, 13, 157, 30}},
        {Wizard::kSettingsScreen, K::pushButton, {174, 13, 157, 30}},
        {Wizard::kRecheck, K::pushButton, {340, 13, 98, 30}},
    };
    // This must be an ASSERT, because the loop below indexes the controls by the table's positions
    // and would read past the end of a shorter list.
    ASSERT_EQ(spec.controls.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        EXPECT_EQ(spec.controls[i].name, rows[i].name) << "added in the table's order";
        EXPECT_EQ(spec.controls[i].kind, rows[i].kind);
        EXPECT_EQ(spec.controls[i].frame, rows[i].frame);
    }
    EXPECT_EQ(window->control(Wizard::kFeedback).layout.fontSize, 12);
    EXPECT_EQ(window->text(Wizard::kSettingsAccessibility), "打开辅助功能设置");
    EXPECT_EQ(window->text(Wizard::kSettingsScreen), "打开屏幕录制设置");
    EXPECT_EQ(window->text(Wizard::kRecheck), "重新检查");
    EXPECT_EQ(window->text(Wizard::kIntroduction),
              "请为正在运行的 Fernhill 授权。辅助功能用于操作您允许的应用，屏幕录制用于读取目标窗口并核验任务。"
              "修改权限后点击重新检查；系统提示重启时，请重启 Fernhill。");
    // Neither granted: request buttons offer the grant, the message line is still empty.
    EXPECT_EQ(window->text(Wizard::kAccessibilityStatus), "辅助功能：待授权");
    EXPECT_EQ(window->text(Wizard::kScreenStatus), "屏幕录制：待授权");
    EXPECT_EQ(button(Wizard::kRequestAccessibility), (std::pair<std::string, bool>{"授权辅助功能", true}));
    EXPECT_EQ(button(Wizard::kRequestScreen), (std::pair<std::string, bool>{"授权屏幕录制", true}));
    EXPECT_EQ(feedback(), "");
    EXPECT_EQ(refreshed, 0) << "building the wizard tells nobody";
}

// A granted permission disables its request button, and the message line is filled at creation
// only because both grants are present; with neither granted it starts empty, as the layout test
// shows.
TEST_F(PermissionWizardTest, BothGrantedAtCreation) {
    grant(true, true);
    make();
    EXPECT_EQ(window->text(Wizard::kAccessibilityStatus), "辅助功能：已授权");
    EXPECT_EQ(window->text(Wizard::kScreenStatus), "屏幕录制：已授权");
    EXPECT_EQ(button(Wizard::kRequestAccessibility), (std::pair<std::string, bool>{"已授权", false}));
    EXPECT_EQ(button(Wizard::kRequestScreen), (std::pair<std::string, bool>{"已授权", false}));
    EXPECT_EQ(feedback(), kBothGranted);
    EXPECT_EQ(feedbackColor(), ComputerColor::secondary);
    EXPECT_FALSE(window->press(Wizard::kRequestAccessibility)) << "a disabled button cannot be pressed";
}

// The request button remembers that it has asked. The first press triggers the system's request,
// and as long as the grant is missing, later presses lead to the settings instead.
TEST_F(PermissionWizardTest, FirstPressAsksTheSecondOpensTheSettings) {
    make();
    ASSERT_TRUE(window->press(Wizard::kRequestAccessibility));
    EXPECT_EQ(asked, std::vector<std::string>{"accessibility"});
    EXPECT_EQ(feedback(), requested("辅助功能"));
    EXPECT_EQ(feedbackColor(), ComputerColor::secondary);
    EXPECT_EQ(button(Wizard::kRequestAccessibility), (std::pair<std::string, bool>{"前往系统设置", true}));
    // The memory of having asked is kept for each permission separately, so the other button still
    // offers its own request.
    EXPECT_EQ(button(Wizard::kRequestScreen), (std::pair<std::string, bool>{"授权屏幕录制", true}));
    // One press reports one refresh. The count goes to 2 after the second press, although that one
    // only opened the settings.
    EXPECT_EQ(refreshed, 1);

    ASSERT_TRUE(window->press(Wizard::kRequestAccessibility));
    EXPECT_EQ(asked.size(), 1u) << "the second press does not ask again";
    EXPECT_EQ(opened, std::vector<std::string>{"accessibility"});
    EXPECT_EQ(feedback(), kSettingsOpened);
    EXPECT_EQ(refreshed, 2);

    // The same for Screen Recording.
    ASSERT_TRUE(window->press(Wizard::kRequestScreen));
    EXPECT_EQ(feedback(), requested("屏幕录制"));
    ASSERT_TRUE(window->press(Wizard::kRequestScreen));
    EXPECT_EQ(opened, (std::vector<std::string>{"accessibility", "screenRecording"}));
}

// Screen recording is granted beforehand, so the request for accessibility completes the pair
// during the press. The refresh then writes its own message, and the usual "requested" text must
// not replace it.
TEST_F(PermissionWizardTest, RequestThatGrantsAtOnce) {
    requestGrants = true;
    grant(false, true);
    make();
    ASSERT_TRUE(window->press(Wizard::kRequestAccessibility));
    EXPECT_EQ(button(Wizard::kRequestAccessibility), (std::pair<std::string, bool>{"已授权", false}));
    EXPECT_EQ(feedback(), kBothGranted) << "the refresh's message stays";
    EXPECT_EQ(refreshed, 1);

    // Granted alone: the refresh writes nothing, so the line stays as it was.
    grant(false, false);
    // A fresh wizard over the same fixture, which drops the first wizard's memory of having asked.
    // requestGrants is still true, so the press grants screen recording alone.
    make();
    ASSERT_TRUE(window->press(Wizard::kRequestScreen));
    EXPECT_EQ(button(Wizard::kRequestScreen), (std::pair<std::string, bool>{"已授权", false}));
    // With accessibility still missing there is no both-granted message, and the request text is
    // left out because the permission is already there. The line therefore keeps its initial empty
    // state.
    EXPECT_EQ(feedback(), "");
}

// Before asking, a press looks at the current grants rather than at what the button shows. The
// button may be out of date when the user has granted the permission elsewhere.
TEST_F(PermissionWizardTest, RequestAfterGrantedInTheSettings) {
    make();
    grant(true, false);  // granted outside, the wizard has not refreshed
    ASSERT_TRUE(window->press(Wizard::kRequestAccessibility));
    EXPECT_TRUE(asked.empty());
    EXPECT_EQ(feedback(), "辅助功能已授权，无需重复申请。");
    EXPECT_EQ(button(Wizard::kRequestAccessibility), (std::pair<std::string, bool>{"已授权", false}));
    EXPECT_EQ(refreshed, 1);

    // Both granted: the refresh's message is replaced by the button's.
    grant(true, true);
    // The refresh during this press sees both grants and would write kBothGranted, so the button's
    // own message has to be written after the refresh to be the one that remains.
    ASSERT_TRUE(window->press(Wizard::kRequestScreen));
    EXPECT_EQ(feedback(), "屏幕录制已授权，无需重复申请。");
}

// A recheck always leaves an answer in the message line, unlike a plain refresh, which may write
// nothing. It names the missing grant case first and switches to the completed text once both are
// there.
TEST_F(PermissionWizardTest, Recheck) {
    grant(true, false);
    make();
    ASSERT_TRUE(window->press(Wizard::kRecheck));
    EXPECT_EQ(feedback(), kStillMissing);
    EXPECT_EQ(refreshed, 1);
    grant(true, true);
    ASSERT_TRUE(window->press(Wizard::kRecheck));
    EXPECT_EQ(feedback(), kBothGranted);
    EXPECT_EQ(button(Wizard::kRequestScreen), (std::pair<std::string, bool>{"已授权", false}));
    EXPECT_EQ(refreshed, 2);
}

// The change message needs an earlier state in which both were granted. A refresh that finds a
// grant missing without that history leaves the line alone.
TEST_F(PermissionWizardTest, WithdrawnAfterBothWereGranted) {
    grant(true, true);
    make();
    grant(true, false);
    // Calls the refresh directly, with no button involved, so the text checked next can come only
    // from the refresh itself.
    wizard->refresh();
    EXPECT_EQ(feedback(), kChanged);
    EXPECT_EQ(button(Wizard::kRequestScreen), (std::pair<std::string, bool>{"授权屏幕录制", true}));
    // Once said, the change is not said again; the line keeps it until a button writes.
    ASSERT_TRUE(window->press(Wizard::kSettingsAccessibility));
    EXPECT_EQ(feedback(), kSettingsOpened);
    // The second refresh sees the same missing grant as before. If it reported the loss again, it
    // would wipe out the hint that the settings were opened.
    wizard->refresh();
    EXPECT_EQ(feedback(), kSettingsOpened);
}

// Having asked once outlives the grant. After the permission comes and goes, the button leads to
// the settings, whereas a permission that was never requested through the wizard goes back to
// offering the request.
TEST_F(PermissionWizardTest, WithdrawnAfterARequestGoesBackToSettings) {
    make();
    ASSERT_TRUE(window->press(Wizard::kRequestAccessibility));
    grant(true, false);
    wizard->refresh();
    EXPECT_EQ(button(Wizard::kRequestAccessibility), (std::pair<std::string, bool>{"已授权", false}));
    grant(false, false);
    wizard->refresh();
    EXPECT_EQ(button(Wizard::kRequestAccessibility), (std::pair<std::string, bool>{"前往系统设置", true}));
}

// A failed opening still counts as a refresh and shows the error's text in red. The colour must go
// back with the next ordinary message, or a normal hint would look like an error.
TEST_F(PermissionWizardTest, SettingsFailureIsRedUntilTheNextMessage) {
    settingsFailure = "无法打开系统设置";
    make();
    ASSERT_TRUE(window->press(Wizard::kSettingsScreen));
    EXPECT_EQ(opened, std::vector<std::string>{"screenRecording"});
    EXPECT_EQ(feedback(), "无法打开系统设置");
    EXPECT_EQ(feedbackColor(), ComputerColor::red);
    EXPECT_EQ(refreshed, 1);
    EXPECT_EQ(button(Wizard::kRequestScreen), (std::pair<std::string, bool>{"授权屏幕录制", true}))
        << "a settings button requests nothing";

    ASSERT_TRUE(window->press(Wizard::kRecheck));
    EXPECT_EQ(feedback(), kStillMissing);
    EXPECT_EQ(feedbackColor(), ComputerColor::secondary);

    // A settings button does not count as a request: the request button still asks first.
    ASSERT_TRUE(window->press(Wizard::kRequestScreen));
    EXPECT_EQ(asked, std::vector<std::string>{"screenRecording"});
}

// The counterpart to the case where a grant is missing: there the settings text stays, here the
// refresh that follows the opening finds nothing left to do and says so.
TEST_F(PermissionWizardTest, SettingsOpenedAndBothGranted) {
    grant(true, true);
    make();
    ASSERT_TRUE(window->press(Wizard::kSettingsAccessibility));
    EXPECT_EQ(feedback(), kBothGranted) << "the refresh after opening writes over the settings text";
}

// An empty answer must behave like two missing grants, not like an error, so both status lines and
// the recheck message are the ordinary ones.
TEST_F(PermissionWizardTest, AnswerWithoutTheKeys) {
    grants.clear();  // the bridge is gone
    make();
    EXPECT_EQ(window->text(Wizard::kAccessibilityStatus), "辅助功能：待授权");
    EXPECT_EQ(window->text(Wizard::kScreenStatus), "屏幕录制：待授权");
    ASSERT_TRUE(window->press(Wizard::kRecheck));
    EXPECT_EQ(feedback(), kStillMissing);
}

// ---- As the bridge makes it ----

namespace {

// Runs the same panel behind a real bridge. The permissions then come from the simulated platform
// instead of a scripted map, and the page's events can be observed.
class BridgeWizardTest : public ComputerBridgeFixture {
protected:
    // Swaps the base fixture's bridge for one that has a wizard factory. The old bridge and view
    // go first, then the new bridge is registered as the message handler in the configuration, the
    // view is built from that configuration, and last the bridge is given its view.
    BridgeWizardTest() {
        windows->setScreens({{{0, 0, 1920, 1080}, {0, 0, 1920, 1080}}});
        bridge.reset();
        view.reset();
        NativeComputerBridge::Options options;
        options.engine = engine;
        // Binds the factory to this fixture's windows, so windows->made() counts the wizards this
        // bridge builds.
        options.wizardFactory = Wizard::factory(windows);
        bridge = std::make_shared<NativeComputerBridge>(entry, std::move(options));
        WebViewConfiguration configuration;
        configuration.addScriptMessageHandler(NativeComputerBridge::kMessageName, bridge, SenderPolicy::anyFrame());
        view = std::make_shared<SimPlatformWebView>(configuration);
        bridge->setWebView(view);
    }
    // Dereferences the newest wizard window without a check, so call it only after the bridge has
    // shown a wizard.
    SimComputerWindow& wizardWindow() { return *windows->last(ComputerWindowKind::permissionWizard); }
    // The number of state events so far. Tests compare it before and after a step, because earlier
    // steps may have sent events of their own.
    std::size_t stateEvents() const { return eventDetails("fernhill-computer-state").size(); }

    std::shared_ptr<SimComputerWindows> windows = std::make_shared<SimComputerWindows>();
};

}  // namespace

// Screen recording is left as the platform has it, so granting accessibility completes the pair
// and the final message is the one for both.
TEST_F(BridgeWizardTest, GrantingThroughTheBridge) {
    permissions().setAccessibilityTrusted(false);
    permissions().setRequestsGrant(true);
    bridge->showPermissionWizard();
    ASSERT_EQ(windows->made(), 1);
    SimComputerWindow& w = wizardWindow();
    EXPECT_TRUE(w.isVisible());
    EXPECT_EQ(w.presentCount(), 1);
    EXPECT_EQ(w.text(Wizard::kRequestAccessibility), "授权辅助功能");

    // Counted after the wizard is shown, so that the comparison at the end covers the press alone.
    auto events = stateEvents();
    ASSERT_TRUE(w.press(Wizard::kRequestAccessibility));
    EXPECT_EQ(permissions().accessibilityRequests(), 1);
    EXPECT_EQ(w.text(Wizard::kRequestAccessibility), "已授权");
    EXPECT_FALSE(w.enabled(Wizard::kRequestAccessibility));
    EXPECT_EQ(w.text(Wizard::kFeedback), kBothGranted);
    EXPECT_GT(stateEvents(), events) << "the page hears of the change";
}

// The screen recording settings fail to open here, and the bridge supplies a text with the manual
// path. The attempt is recorded all the same, and the next successful opening returns the message
// to its normal colour.
TEST_F(BridgeWizardTest, ScreenSettingsCannotBeOpened) {
    bridge->showPermissionWizard();
    SimComputerWindow& w = wizardWindow();
    ASSERT_TRUE(w.press(Wizard::kSettingsScreen));
    EXPECT_EQ(w.text(Wizard::kFeedback),
              "无法打开系统设置。请手动前往“系统设置 → 隐私与安全 → 屏幕录制”为 Fernhill 授权，再返回重新检查。");
    EXPECT_EQ(w.color(Wizard::kFeedback), ComputerColor::red);
    ASSERT_TRUE(w.press(Wizard::kSettingsAccessibility));
    EXPECT_EQ(permissions().openedSettings(),
              (std::vector<ComputerPermissionKind>{ComputerPermissionKind::ScreenRecording,
                                                   ComputerPermissionKind::Accessibility}));
    EXPECT_EQ(w.color(Wizard::kFeedback), ComputerColor::secondary);
}

// Closing only hides the window. The bridge keeps the wizard, so showing it again presents the
// same window, without centring it anew, and the button still remembers its earlier request.
TEST_F(BridgeWizardTest, ClosedAndShownAgainWithItsState) {
    permissions().setAccessibilityTrusted(false);
    bridge->showPermissionWizard();
    ASSERT_TRUE(wizardWindow().press(Wizard::kRequestAccessibility));
    EXPECT_EQ(wizardWindow().text(Wizard::kRequestAccessibility), "前往系统设置");
    wizardWindow().closeByUser();
    EXPECT_FALSE(wizardWindow().isVisible());

    bridge->showPermissionWizard();
    EXPECT_EQ(windows->made(), 1) << "the same wizard";
    EXPECT_TRUE(wizardWindow().isVisible());
    EXPECT_EQ(wizardWindow().presentCount(), 2);
    EXPECT_EQ(wizardWindow().centerCount(), 1) << "centred once, at creation";
    EXPECT_EQ(wizardWindow().text(Wizard::kRequestAccessibility), "前往系统设置");
    // Because the memory survived the close, this press opens the settings, and the number of
    // requests stays at 1.
    ASSERT_TRUE(wizardWindow().press(Wizard::kRequestAccessibility));
    EXPECT_EQ(permissions().accessibilityRequests(), 1);
    EXPECT_EQ(permissions().openedSettings(), std::vector<ComputerPermissionKind>{ComputerPermissionKind::Accessibility});
}

// The factory depends on the current platform having computer windows: without them it yields
// null, with them a wizard.
TEST_F(BridgeWizardTest, PlatformFactoryNeedsComputerWindows) {
    ComputerPermissionWizardCallbacks callbacks;
    callbacks.check = [] { return std::map<std::string, bool>{}; };
    EXPECT_EQ(Wizard::platformFactory()(callbacks), nullptr) << "the simulated platform shows no wizard by itself";
    Platform::current().computerWindows = windows;
    EXPECT_NE(Wizard::platformFactory()(callbacks), nullptr);
    // The current platform is shared beyond this test's own objects, so the windows are taken out
    // again.
    Platform::current().computerWindows.reset();
}

// This bridge gets no wizardFactory option, unlike the fixture's. Showing the wizard without
// platform windows does nothing, and that is not remembered: once windows exist, the same bridge
// makes a wizard on the next call.
TEST_F(BridgeWizardTest, BridgeWithoutAFactoryUsesThePlatformsWindows) {
    NativeComputerBridge::Options options;
    options.engine = engine;
    auto plain = std::make_shared<NativeComputerBridge>(entry, std::move(options));
    plain->showPermissionWizard();
    EXPECT_EQ(windows->made(), 0) << "no computer windows on this platform: no wizard";

    Platform::current().computerWindows = windows;
    plain->showPermissionWizard();
    ASSERT_EQ(windows->made(), 1);
    EXPECT_TRUE(wizardWindow().isVisible());
    // Releases the bridge, and with it its hold on the wizard, before the platform's windows are
    // removed.
    plain.reset();
    Platform::current().computerWindows.reset();
}

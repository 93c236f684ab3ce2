/*
 * Lays out the permission window and keeps its texts and buttons in step with the two grants. The
 * window reports a press by control name; pressed routes it to a request, a settings pane or a
 * recheck, each of which reads the grants afresh through the callbacks and ends by telling the
 * bridge, unless the panel has gone meanwhile. They share one message line with refresh, so
 * whichever writes last decides what the user reads. Two pieces of state outlast a press: which
 * grants were already requested, and whether both were granted at the last refresh.
 */
#include "Quillstar/Computer/ComputerPermissionWizardPanel.h"

#include "Platform/Platform.h"

namespace quillstar {

namespace {

constexpr const char* kBothGranted = "两项权限均已授权。请回到电脑控制设置，选择允许操作的 App 后开启。";
constexpr const char* kChanged = "权限状态已变化。请完成待授权项目，再重新检查。";
constexpr const char* kSettingsOpened = "系统设置已打开。请为正在运行的 Fernhill 开启权限，再回到这里重新检查。";
constexpr const char* kStillMissing =
    "还有权限尚未生效。请检查系统设置中的 Fernhill；系统提示重启时，请重启后再重新检查。";

}  // namespace

// The key is both the name looked up in the answer of check and the argument given to
// openSettings, so it must match what the bridge uses.
const ComputerPermissionWizardPanel::Permission ComputerPermissionWizardPanel::kAccessibility{
    "accessibility", "辅助功能", kAccessibilityStatus, kRequestAccessibility};
const ComputerPermissionWizardPanel::Permission ComputerPermissionWizardPanel::kScreenRecording{
    "screenRecording", "屏幕录制", kScreenStatus, kRequestScreen};

ComputerPermissionWizardPanel::ComputerPermissionWizardPanel(std::shared_ptr<ComputerWindows> windows,
                                                             ComputerPermissionWizardCallbacks callbacks)
    : windows_(std::move(windows)), callbacks_(std::move(callbacks)) {
    using Kind = ComputerControlKind;
    ComputerControlLayout feedback = makeControl(kFeedback, Kind::wrappingLabel, {20, 56, 420, 68});
    feedback.fontSize = 12;
    feedback.color = ComputerColor::secondary;
    // The status labels and request buttons get no text here, because refresh fills them in from
    // the grants.
    ComputerWindowLayout layout{
        ComputerWindowKind::permissionWizard,
        "开启电脑控制所需权限",
        {460, 306},
        {
            makeControl(kIntroduction, Kind::wrappingLabel, {20, 219, 420, 66},
                    "请为正在运行的 Fernhill 授权。辅助功能用于操作您允许的应用，屏幕录制用于读取目标窗口并核验任务。"
                    "修改权限后点击重新检查；系统提示重启时，请重启 Fernhill。"),
            makeControl(kAccessibilityStatus, Kind::label, {20, 183, 230, 22}),
            makeControl(kScreenStatus, Kind::label, {20, 143, 230, 22}),
            feedback,
            makeControl(kRequestAccessibility, Kind::button, {270, 178, 160, 30}),
            makeControl(kRequestScreen, Kind::button, {270, 138, 160, 30}),
            makeControl(kSettingsAccessibility, Kind::pushButton, {16, 13, 157, 30}, "打开辅助功能设置"),
            makeControl(kSettingsScreen, Kind::pushButton, {174, 13, 157, 30}, "打开屏幕录制设置"),
            makeControl(kRecheck, Kind::pushButton, {340, 13, 98, 30}, "重新检查"),
        }};
    ComputerWindowEvents events;
    // The handler holds the panel weakly, so a press that arrives after the panel is gone does
    // nothing.
    events.pressed = [weak = weakFactory_.weak()](const std::string& name) {
        if (auto* self = weak.get()) self->pressed(name);
    };
    window_ = windows_->makeWindow(layout, std::move(events));
    // Needs window_ to be set, since it writes into its controls. If a grant is missing at this
    // point the message line stays blank, as permissionsReady_ is still false.
    refresh();
    window_->center();
}

ComputerPermissionWizardFactory ComputerPermissionWizardPanel::factory(std::shared_ptr<ComputerWindows> windows) {
    return [windows](ComputerPermissionWizardCallbacks callbacks) -> std::unique_ptr<ComputerPermissionWizard> {
        return std::make_unique<ComputerPermissionWizardPanel>(windows, std::move(callbacks));
    };
}

ComputerPermissionWizardFactory ComputerPermissionWizardPanel::platformFactory() {
    return [](ComputerPermissionWizardCallbacks callbacks) -> std::unique_ptr<ComputerPermissionWizard> {
        // The platform is looked up when a wizard is wanted, not when the factory is made, so the
        // factory may be created before the platform is installed.
        if (!Platform::isInstalled() || !Platform::current().computerWindows) return nullptr;
        return std::make_unique<ComputerPermissionWizardPanel>(Platform::current().computerWindows,
                                                               std::move(callbacks));
    };
}

bool ComputerPermissionWizardPanel::granted(const std::map<std::string, bool>& state, const char* key) const {
    // A missing key counts as not granted, so the empty map of an absent check callback shows both
    // grants as pending.
    auto it = state.find(key);
    return it != state.end() && it->second;
}

void ComputerPermissionWizardPanel::setFeedback(const std::string& text, ComputerColor color) {
    window_->setText(kFeedback, text);
    // The colour is set with every text, so the red of a failed opening does not linger on the
    // next message.
    window_->setColor(kFeedback, color);
}

void ComputerPermissionWizardPanel::refresh() {
    auto state = callbacks_.check ? callbacks_.check() : std::map<std::string, bool>{};
    bool all = true;
    for (const Permission* p : {&kAccessibility, &kScreenRecording}) {
        bool on = granted(state, p->key);
        all = all && on;
        window_->setText(p->statusLabel, std::string(p->name) + "：" + (on ? "已授权" : "待授权"));
        window_->setEnabled(p->requestButton, !on);
        window_->setText(p->requestButton, on                                    ? std::string("已授权")
                                           : requestedPermissions_.count(p->key) ? std::string("前往系统设置")
                                                                                 : std::string("授权") + p->name);
    }
    // The message changes only when both grants are on, or when they were at the last refresh and
    // no longer are. If one is then revoked, the first refresh says so and the next leaves the
    // line alone.
    if (all)
        setFeedback(kBothGranted);
    else if (permissionsReady_)
        setFeedback(kChanged);
    permissionsReady_ = all;
}

void ComputerPermissionWizardPanel::present() { window_->present(); }

void ComputerPermissionWizardPanel::pressed(const std::string& name) {
    if (name == kRequestAccessibility)
        request(kAccessibility);
    else if (name == kRequestScreen)
        request(kScreenRecording);
    else if (name == kSettingsAccessibility)
        openSettingsPane(kAccessibility.key);
    else if (name == kSettingsScreen)
        openSettingsPane(kScreenRecording.key);
    else if (name == kRecheck)
        recheck();
}

void ComputerPermissionWizardPanel::request(const Permission& permission) {
    auto check = [this] { return callbacks_.check ? callbacks_.check() : std::map<std::string, bool>{}; };
    // The grant may have been given in the settings since the last refresh. The message follows
    // refresh because refresh may write its own when both grants are on.
    if (granted(check(), permission.key)) {
        refresh();
        setFeedback(std::string(permission.name) + "已授权，无需重复申请。");
        if (callbacks_.refreshed) callbacks_.refreshed();
        return;
    }
    if (requestedPermissions_.count(permission.key)) {
        openSettingsPane(permission.key);
        return;
    }
    // Recorded before asking, so the refresh below already labels the button as leading to the
    // settings.
    requestedPermissions_.insert(permission.key);
    // The request tells the bridge, which may let go of everything it holds.
    auto weak = weakFactory_.weak();
    // Compares addresses, not text; this works because permission refers to one of the two static
    // entries.
    const auto& ask = permission.key == kAccessibility.key ? callbacks_.requestAccessibility
                                                           : callbacks_.requestScreenRecording;
    if (ask) ask();
    if (!weak.get()) return;
    refresh();
    // If the grant is on by now, whatever refresh wrote is left standing; otherwise this hint
    // replaces it.
    if (!granted(check(), permission.key))
        setFeedback(std::string("已请求") + permission.name +
                    "。若没有出现授权提示，请点击“前往系统设置”开启权限，再回到这里重新检查；系统提示重启时，请重启 "
                    "Fernhill。");
    if (callbacks_.refreshed) callbacks_.refreshed();
}

void ComputerPermissionWizardPanel::openSettingsPane(const std::string& key) {
    auto opened = callbacks_.openSettings
                      ? callbacks_.openSettings(key)
                      : Expected<void, ComputerControlError>(makeUnexpected(ComputerControlError(std::nullopt, "EXECUTION_FAILED")));
    if (!opened) {
        setFeedback(opened.error().description(), ComputerColor::red);
    } else {
        // Written before refresh, unlike in request, so that the message for two granted
        // permissions can replace it.
        setFeedback(kSettingsOpened);
        refresh();
    }
    if (callbacks_.refreshed) callbacks_.refreshed();
}

void ComputerPermissionWizardPanel::recheck() {
    refresh();
    auto state = callbacks_.check ? callbacks_.check() : std::map<std::string, bool>{};
    // Comes after refresh so that it overrides the notice of a changed state; with both grants on,
    // the message from refresh stays.
    if (!(granted(state, kAccessibility.key) && granted(state, kScreenRecording.key))) setFeedback(kStillMissing);
    if (callbacks_.refreshed) callbacks_.refreshed();
}

}  // namespace quillstar

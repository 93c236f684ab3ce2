/*
 * Checks how errors of computer control become the code and message that leave the application. A
 * fixed table maps codes to messages, and normalization takes an error, possibly a foreign one or
 * none, through that table together with a flag saying the outcome is unknown. Codes outside the
 * table fall back to EXECUTION_FAILED, and the flag replaces the code with OUTCOME_UNKNOWN. For
 * some codes a read diagnostic survives and its stage and status are appended to the message. An
 * error's own sentence shows in its local description but is not passed on.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "Quillstar/Computer/ComputerControlError.h"

using namespace quillstar;

namespace {

// These repeat texts from the table below because the normalization cases append a diagnostic
// suffix to some of them or expect them as the fallback.
const std::string kExecutionFailed = "电脑未完成本次操作，请查看任务记录后再继续";
const std::string kAccessibility = "目标窗口的辅助功能控件读取失败；这不代表应用未打开或系统权限失效，请仅重新观察一次";
const std::string kOutcomeUnknown = "操作已经尝试，结果尚未确认；请重新观察，不要重复动作";
const std::string kTargetState = "执行前目标的语义、几何或可操作状态已变化；动作未派发，请重新观察一次。";
const std::string kScreenCapture = "目标窗口画面读取失败，请检查应用窗口后重新观察";

using Diagnostic = ComputerControlError::Diagnostic;

// The 48 codes in table order with their messages, exactly as the box and the page show them.
const std::vector<std::pair<std::string, std::string>> kCodeTable{
    {"EXECUTION_FAILED", "电脑未完成本次操作，请查看任务记录后再继续"},
    {"APP_DENIED", "该应用未加入允许列表，请在电脑控制设置中选择"},
    {"APP_LAUNCH_FAILED", "允许的应用启动失败，请检查应用是否已安装并能正常打开"},
    {"WINDOW_NOT_AVAILABLE", "已尝试打开应用，但仍未找到可操作的窗口"},
    {"WINDOW_GEOMETRY_CHANGED", "目标进程或窗口几何已变化，动作未派发；请重新观察一次，仍失败时暂停。"},
    {"ACTIVATION_DENIED", "系统拒绝激活目标应用，动作未派发；暂停操作，不要把它解释成页面刷新。"},
    {"WINDOW_FOCUS_CHANGED", "目标应用未取得同一窗口的前台焦点，动作未派发；暂停操作，不要反复点击或猜测页面刷新。"},
    {"WINDOW_OCCLUDED", "点击位置的最上层窗口不是已批准的目标窗口，动作未派发；暂停操作，须核对遮挡或应用弹出窗口。"},
    {"WINDOW_METADATA_UNAVAILABLE", "无法核对点击位置的系统窗口元数据，动作未派发；暂停操作。"},
    {"WINDOW_CHANGED", "目标窗口在读取时发生变化，请重新观察"},
    {"ACCESSIBILITY_READ_FAILED", "目标窗口的辅助功能控件读取失败；这不代表应用未打开或系统权限失效，请仅重新观察一次"},
    {"SCREEN_CAPTURE_FAILED", "目标窗口画面读取失败，请检查应用窗口后重新观察"},
    {"OBSERVATION_CHANGED", "目标窗口内容在读取时发生变化，请重新观察"},
    {"PERMISSION_DENIED", "电脑控制权限尚未就绪，请重新检查辅助功能和屏幕录制权限"},
    {"COMPUTER_NOT_BOUND", "当前电脑任务已停止或撤销，请重新发送任务"},
    {"GRANT_EXPIRED", "执行前检查耗尽动作许可时间，未继续派发动作，请重新观察"},
    {"COMPUTER_DISABLED", "电脑控制已关闭，请开启后重新发送任务"},
    {"COMPUTER_DISCONNECTED", "电脑连接已断开，请重新连接后发送任务"},
    {"STALE_SNAPSHOT", "画面引用已失效，请重新观察目标窗口"},
    {"STALE_BROWSER_TARGET", "浏览器页面或元素快照已变化，动作未派发；请重新观察页面并重新选择目标"},
    {"BROWSER_PAGE_CHANGED", "浏览器地址或导航状态已变化，动作未派发；请重新观察当前页面"},
    {"BROWSER_TARGET_CHANGED", "浏览器目标已移除、隐藏、变得不唯一或语义变化，动作未派发；请重新观察并重新选择目标"},
    {"BROWSER_NOT_INSTALLED", "没有找到已支持的 Chrome 或 Edge，请安装 Chromium 浏览器后重试"},
    {"BROWSER_RUNTIME_MISSING", "当前 App 未包含浏览器自动化运行时，请安装包含该功能的 Mac 版本"},
    {"BROWSER_RUNTIME_START_FAILED", "浏览器自动化运行时无法启动，请查看本机运行时安装状态"},
    {"BROWSER_RUNTIME_EXITED", "浏览器自动化运行时意外退出；请重新观察页面后再继续"},
    {"BROWSER_RUNTIME_IO", "浏览器自动化通信失败；请重新观察页面后再继续"},
    {"BROWSER_RUNTIME_TIMEOUT", "浏览器操作超时；结果需要重新观察确认，不能直接重复动作"},
    {"BROWSER_RUNTIME_PROTOCOL", "浏览器自动化返回了无效响应，请重新观察页面"},
    {"BROWSER_RUNTIME_STOPPED", "浏览器自动化已停止"},
    {"BROWSER_RUNTIME_CLOSED", "浏览器自动化已关闭，请重新启动本机浏览器控制"},
    {"BROWSER_BUSY", "上一个浏览器操作仍未结束；先读取回执和当前页面，不要重放动作"},
    {"INVALID_BROWSER_COMMAND", "浏览器控制请求格式无效，本次动作未派发"},
    {"BROWSER_SESSION_MISMATCH", "本机浏览器会话与所选浏览器不一致，请重新开启浏览器控制"},
    {"BROWSER_INVALID_OBSERVATION", "浏览器未返回可核对的页面快照，请重新观察"},
    {"BROWSER_ACTION_FAILED", "浏览器操作失败；如动作已派发，结果仍需重新观察确认"},
    {"BROWSER_ACTION_UNSUPPORTED", "当前动作暂不支持浏览器结构化执行，请重新观察页面并选择支持的控件动作"},
    {"FOCUS_UNAVAILABLE", "无法确认获准输入目标的键盘焦点，本次按键未派发；请重新观察并指定输入框"},
    {"STALE_ELEMENT", "控件引用已失效，请重新观察目标窗口"},
    {"WINDOW_IDENTITY_UNRESOLVED", "窗口对象已重建，无法唯一确认同一物理窗口；动作未派发，请重新观察一次。"},
    {"TARGET_IDENTITY_UNRESOLVED", "旧控件已失效，未找到唯一同原生标识且完整状态一致的控件；动作未派发，请重新观察一次。"},
    {"TARGET_STATE_CHANGED", "执行前目标的语义、几何或可操作状态已变化；动作未派发，请重新观察一次。"},
    {"APPROVAL_INVALID", "本次动作授权凭证无效或已过期，请重新观察并批准动作"},
    {"INVALID_ACTION", "电脑操作参数无效，本次操作未执行"},
    {"BACKGROUND_UNAVAILABLE", "目标控件不支持当前操作方式，请重新选择控件"},
    {"HUMAN_REQUIRED", "目标窗口需要你亲自处理，完成后再继续"},
    {"NATIVE_LOG_UNAVAILABLE", "电脑操作记录无法保存，已暂停电脑控制"},
    {"OUTCOME_UNKNOWN", "操作已经尝试，结果尚未确认；请重新观察，不要重复动作"},
};

}  // namespace

TEST(ComputerControlError, CodeTableIsExactlyTheFortyEightCodesAndMessages) {
    // Comparing vectors also pins the order of the codes, which the lookups in the loop would not
    // notice.
    EXPECT_EQ(ComputerControlError::codeTable(), kCodeTable);
    for (const auto& [code, message] : kCodeTable) {
        SCOPED_TRACE(code);
        EXPECT_EQ(ComputerControlError::defaultMessage(code), message);
        // What leaves the application: the code kept as it is, with its message.
        auto n = ComputerControlError::normalized(ComputerControlError("自己的话", code), false);
        // The error was built with a sentence of its own, so finding the table's message here
        // shows that the sentence was replaced.
        EXPECT_EQ(n.code, code);
        EXPECT_EQ(n.message, message);
        EXPECT_FALSE(n.diagnostic);
    }
    // The loop has found each listed code, so an equal count leaves no room for an additional
    // entry in the lookup map.
    EXPECT_EQ(ComputerControlError::defaultMessages().size(), kCodeTable.size());
    // Lookup is sensitive to letter case and gives an empty optional for a miss. The fallback to
    // EXECUTION_FAILED happens in the callers, not here.
    EXPECT_FALSE(ComputerControlError::defaultMessage("execution_failed"));
}

// A diagnostic is filtered piece by piece. An unknown stage drops it whole, while a status the
// stage does not admit, or an unknown role, is dropped alone and the stage stays. For example,
// stage "role" with status 5 still yields the suffix naming the stage, with the status given as
// not recorded.
TEST(ComputerControlError, NormalizationTable) {
    struct Case {
        const char* name;
        // Held as an exception pointer so that one column can carry this module's errors, foreign
        // errors and null. Null needs handling of its own, because rethrowing a null exception
        // pointer is undefined.
        std::exception_ptr error;
        // When true, the resulting code is OUTCOME_UNKNOWN whatever the error was, which tells the
        // reader not to repeat an action that may have happened. A valid diagnostic of the
        // original error is still kept.
        bool outcomeUnknown;
        std::string code;
        std::string message;
        // What remains after filtering, unlike the raw Diagnostic put into the error. The role
        // shows up here but not in the message suffix, which names just the stage and the status.
        std::optional<ComputerReadDiagnostic> diagnostic;
    };
    auto ccError = [](std::string code, std::optional<Diagnostic> d = std::nullopt,
                      std::optional<std::string> role = std::nullopt) {
        // The same sentence goes into each error built here, and no expected message contains it,
        // so a leak of that sentence would fail the row.
        return std::make_exception_ptr(ComputerControlError("自己的话", std::move(code), std::move(d), std::move(role)));
    };
    // Whether a diagnostic is kept depends on the code too: "children" with -25204 survives under
    // ACCESSIBILITY_READ_FAILED but is dropped under APP_DENIED, and also when an unknown code
    // falls back.
    const std::vector<Case> cases{
        {"unknown code, diagnostic dropped", ccError("NO_SUCH_CODE", Diagnostic{"children", -25204}), false,
         "EXECUTION_FAILED", kExecutionFailed, std::nullopt},
        {"code in other letter case", ccError("app_denied"), false, "EXECUTION_FAILED", kExecutionFailed,
         std::nullopt},
        {"foreign error", std::make_exception_ptr(std::runtime_error("disk")), false, "EXECUTION_FAILED",
         kExecutionFailed, std::nullopt},
        {"foreign error, outcome unknown", std::make_exception_ptr(TextError("x")), true, "OUTCOME_UNKNOWN",
         kOutcomeUnknown, std::nullopt},
        {"no error at all", nullptr, false, "EXECUTION_FAILED", kExecutionFailed, std::nullopt},
        {"code that keeps no diagnostic", ccError("APP_DENIED", Diagnostic{"children", -25204}), false, "APP_DENIED",
         "该应用未加入允许列表，请在电脑控制设置中选择", std::nullopt},
        {"geometry without status", ccError("TARGET_STATE_CHANGED", Diagnostic{"geometry", std::nullopt}), false,
         "TARGET_STATE_CHANGED", kTargetState + "（失败阶段：控件几何状态；系统状态码：未记录）",
         ComputerReadDiagnostic::make("geometry", std::nullopt, std::nullopt)},
        {"status the stage does not admit", ccError("ACCESSIBILITY_READ_FAILED", Diagnostic{"role", 5}), false,
         "ACCESSIBILITY_READ_FAILED", kAccessibility + "（失败阶段：控件角色；系统状态码：未记录）",
         ComputerReadDiagnostic::make("role", std::nullopt, std::nullopt)},
        {"screenshot status kept", ccError("SCREEN_CAPTURE_FAILED", Diagnostic{"screenshot_capture", -3801}), false,
         "SCREEN_CAPTURE_FAILED", kScreenCapture + "（失败阶段：窗口截图调用；系统状态码：-3801）",
         ComputerReadDiagnostic::make("screenshot_capture", -3801, std::nullopt)},
        {"children with an Accessibility code", ccError("ACCESSIBILITY_READ_FAILED", Diagnostic{"children", -25204}),
         false, "ACCESSIBILITY_READ_FAILED", kAccessibility + "（失败阶段：子控件列表；系统状态码：-25204）",
         ComputerReadDiagnostic::make("children", -25204, std::nullopt)},
        {"stage outside the read stages", ccError("ACCESSIBILITY_READ_FAILED", Diagnostic{"elsewhere", 0}), false,
         "ACCESSIBILITY_READ_FAILED", kAccessibility, std::nullopt},
        {"outcome unknown keeps a valid diagnostic",
         ccError("WINDOW_CHANGED", Diagnostic{"window_list", -25201}, "AXWindow"), true, "OUTCOME_UNKNOWN",
         kOutcomeUnknown + "（失败阶段：应用窗口列表；系统状态码：-25201）",
         ComputerReadDiagnostic::make("window_list", -25201, "AXWindow")},
        {"outcome unknown without a diagnostic", ccError("WINDOW_CHANGED"), true, "OUTCOME_UNKNOWN", kOutcomeUnknown,
         std::nullopt},
        {"unknown role dropped, diagnostic kept",
         ccError("ACCESSIBILITY_READ_FAILED", Diagnostic{"title", -25212}, "AXLink"), false,
         "ACCESSIBILITY_READ_FAILED", kAccessibility + "（失败阶段：控件标题；系统状态码：-25212）",
         ComputerReadDiagnostic::make("title", -25212, std::nullopt)},
        {"role comes from the error", ccError("TARGET_STATE_CHANGED", Diagnostic{"geometry", 0}, "AXButton"), false,
         "TARGET_STATE_CHANGED", kTargetState + "（失败阶段：控件几何状态；系统状态码：0）",
         ComputerReadDiagnostic::make("geometry", 0, "AXButton")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto n = ComputerControlError::normalized(c.error, c.outcomeUnknown);
        EXPECT_EQ(n.code, c.code);
        EXPECT_EQ(n.message, c.message);
        // Compared apart from the message, since a wrong role would leave the text unchanged.
        EXPECT_EQ(n.diagnostic, c.diagnostic);
    }
}

// description() prefers the error's own sentence and falls back to the table, while normalized()
// goes to the table even when a sentence exists.
TEST(ComputerControlError, OwnSentenceStaysLocal) {
    ComputerControlError error("浏览器页面已关闭", "BROWSER_ACTION_FAILED");
    EXPECT_EQ(error.description(), "浏览器页面已关闭");
    EXPECT_EQ(ComputerControlError::normalized(error, false).message,
              "浏览器操作失败；如动作已派发，结果仍需重新观察确认");
    // Without a sentence of its own, the table speaks for it.
    EXPECT_EQ(ComputerControlError(std::nullopt, "COMPUTER_DISABLED").description(),
              "电脑控制已关闭，请开启后重新发送任务");
    // With neither a sentence nor a known code, the description ends at the EXECUTION_FAILED text,
    // the same fallback as in normalization.
    EXPECT_EQ(ComputerControlError(std::nullopt, "BOGUS").description(), kExecutionFailed);
}

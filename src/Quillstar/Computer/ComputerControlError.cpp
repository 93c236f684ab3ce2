/*
 * Keeps the table of failure codes and turns a raised failure into the code, message and
 * diagnostic to report. The two normalized overloads only find out whether the failure is a
 * ComputerControlError; normalize then picks the code, rebuilds the diagnostic and composes the
 * message. The lookup map is built from the ordered table on first use, so a new code needs one
 * new row there. Message lookups end at EXECUTION_FAILED and are dereferenced unchecked, which is
 * why that row must stay.
 */
#include "Quillstar/Computer/ComputerControlError.h"

#include <array>

namespace quillstar {

namespace {

constexpr std::string_view kFallbackCode = "EXECUTION_FAILED";
constexpr std::string_view kOutcomeUnknown = "OUTCOME_UNKNOWN";
constexpr std::array<std::string_view, 4> kDiagnosedCodes{
    "ACCESSIBILITY_READ_FAILED", "SCREEN_CAPTURE_FAILED", "OUTCOME_UNKNOWN", "TARGET_STATE_CHANGED"};

}  // namespace

// Codes must be unique, because the map built from these rows keeps a single entry per code. The
// table is a local static: it is built on the first call, and the returned reference stays valid
// afterwards.
const std::vector<std::pair<std::string, std::string>>& ComputerControlError::codeTable() {
    static const std::vector<std::pair<std::string, std::string>> table{
        {"EXECUTION_FAILED", "电脑未完成本次操作，请查看任务记录后再继续"},
        {"APP_DENIED", "该应用未加入允许列表，请在电脑控制设置中选择"},
        {"APP_LAUNCH_FAILED", "允许的应用启动失败，请检查应用是否已安装并能正常打开"},
        {"WINDOW_NOT_AVAILABLE", "已尝试打开应用，但仍未找到可操作的窗口"},
        {"WINDOW_GEOMETRY_CHANGED", "目标进程或窗口几何已变化，动作未派发；请重新观察一次，仍失败时暂停。"},
        {"ACTIVATION_DENIED", "系统拒绝激活目标应用，动作未派发；暂停操作，不要把它解释成页面刷新。"},
        {"WINDOW_FOCUS_CHANGED",
         "目标应用未取得同一窗口的前台焦点，动作未派发；暂停操作，不要反复点击或猜测页面刷新。"},
        {"WINDOW_OCCLUDED",
         "点击位置的最上层窗口不是已批准的目标窗口，动作未派发；暂停操作，须核对遮挡或应用弹出窗口。"},
        {"WINDOW_METADATA_UNAVAILABLE", "无法核对点击位置的系统窗口元数据，动作未派发；暂停操作。"},
        {"WINDOW_CHANGED", "目标窗口在读取时发生变化，请重新观察"},
        {"ACCESSIBILITY_READ_FAILED",
         "目标窗口的辅助功能控件读取失败；这不代表应用未打开或系统权限失效，请仅重新观察一次"},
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
        {"BROWSER_TARGET_CHANGED",
         "浏览器目标已移除、隐藏、变得不唯一或语义变化，动作未派发；请重新观察并重新选择目标"},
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
        {"TARGET_IDENTITY_UNRESOLVED",
         "旧控件已失效，未找到唯一同原生标识且完整状态一致的控件；动作未派发，请重新观察一次。"},
        {"TARGET_STATE_CHANGED", "执行前目标的语义、几何或可操作状态已变化；动作未派发，请重新观察一次。"},
        {"APPROVAL_INVALID", "本次动作授权凭证无效或已过期，请重新观察并批准动作"},
        {"INVALID_ACTION", "电脑操作参数无效，本次操作未执行"},
        {"BACKGROUND_UNAVAILABLE", "目标控件不支持当前操作方式，请重新选择控件"},
        {"HUMAN_REQUIRED", "目标窗口需要你亲自处理，完成后再继续"},
        {"NATIVE_LOG_UNAVAILABLE", "电脑操作记录无法保存，已暂停电脑控制"},
        {"OUTCOME_UNKNOWN", "操作已经尝试，结果尚未确认；请重新观察，不要重复动作"},
    };
    return table;
}

const std::unordered_map<std::string, std::string>& ComputerControlError::defaultMessages() {
    static const std::unordered_map<std::string, std::string> messages(codeTable().begin(), codeTable().end());
    return messages;
}

std::optional<std::string> ComputerControlError::defaultMessage(std::string_view code) {
    const auto& messages = defaultMessages();
    auto it = messages.find(std::string(code));
    // The map's key type is std::string, hence the copy of the view above; an unknown code is an
    // ordinary result here, and the callers choose the fallback.
    if (it == messages.end()) return std::nullopt;
    return it->second;
}

std::string ComputerControlError::description() const {
    // A raiser's sentence that is present but empty still wins; only an absent one leads to the
    // table.
    if (errorDescription_) return *errorDescription_;
    if (auto message = defaultMessage(code_)) return *message;
    return *defaultMessage(kFallbackCode);
}

std::string ComputerControlError::failedStageSuffix(const ComputerReadDiagnostic& diagnostic) {
    std::string out = "（失败阶段：";
    // A stage without a label leaves the space after the colon empty, and the status still
    // follows. With status 5 the text ends in "系统状态码：5）".
    if (auto label = ComputerReadDiagnostic::stageLabel(diagnostic.stage())) out += *label;
    out += "；系统状态码：";
    out += diagnostic.status() ? std::to_string(*diagnostic.status()) : std::string("未记录");
    out += "）";
    return out;
}

ComputerControlError::Normalized ComputerControlError::normalize(const ComputerControlError* error,
                                                                 bool outcomeUnknown) {
    Normalized out;
    // A possibly delivered action outranks the raised code. TARGET_STATE_CHANGED raised after
    // dispatch becomes OUTCOME_UNKNOWN, since its own message would say that no action was sent.
    if (outcomeUnknown) out.code = kOutcomeUnknown;
    else if (error) out.code = error->code();
    else out.code = kFallbackCode;
    // A code the table does not have is replaced here, so the message lookup further down cannot
    // come back empty.
    if (!defaultMessages().contains(out.code)) out.code = kFallbackCode;

    // The code chosen above is tested, not the raised one: an error raised as STALE_ELEMENT and
    // reported as OUTCOME_UNKNOWN still keeps its diagnostic.
    bool diagnosed = false;
    for (auto code : kDiagnosedCodes) diagnosed = diagnosed || out.code == code;
    if (diagnosed && error && error->diagnostic()) {
        out.diagnostic =
            ComputerReadDiagnostic::make(error->diagnostic()->stage, error->diagnostic()->status, error->role());
    }

    out.message = *defaultMessage(out.code);
    // Depends on the rebuilt diagnostic, so the suffix and the returned diagnostic field appear
    // together or not at all.
    if (out.diagnostic) out.message += failedStageSuffix(*out.diagnostic);
    return out;
}

ComputerControlError::Normalized ComputerControlError::normalized(const std::exception& error, bool outcomeUnknown) {
    // Casting the pointer gives null for other exception types instead of throwing, and normalize
    // reads null as a failure without a code.
    return normalize(dynamic_cast<const ComputerControlError*>(&error), outcomeUnknown);
}

ComputerControlError::Normalized ComputerControlError::normalized(const std::exception_ptr& error,
                                                                  bool outcomeUnknown) {
    // Rethrowing a null exception_ptr is undefined behaviour, and std::current_exception() gives
    // null outside a handler, so this case is settled first.
    if (!error) return normalize(nullptr, outcomeUnknown);
    // An exception_ptr reveals its type only by being rethrown. The result is composed inside the
    // handler, where the caught reference is valid, and owns its strings.
    try {
        std::rethrow_exception(error);
    } catch (const ComputerControlError& e) {
        return normalize(&e, outcomeUnknown);
    } catch (...) {
        return normalize(nullptr, outcomeUnknown);
    }
}

}  // namespace quillstar

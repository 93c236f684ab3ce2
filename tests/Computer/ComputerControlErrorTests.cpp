#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

#include "Quillstar/Computer/ComputerControlError.h"

using namespace quillstar;

namespace {

const std::string kExecutionFailed = "电脑未完成本次操作，请查看任务记录后再继续";
const std::string kAccessibility = "目标窗口的辅助功能控件读取失败；这不代表应用未打开或系统权限失效，请仅重新观察一次";
const std::string kOutcomeUnknown = "操作已经尝试，结果尚未确认；请重新观察，不要重复动作";
const std::string kTargetState = "执行前目标的语义、几何或可操作状态已变化；动作未派发，请重新观察一次。";
const std::string kScreenCapture = "目标窗口画面读取失败，请检查应用窗口后重新观察";

using Diagnostic = ComputerControlError::Diagnostic;

}  // namespace

TEST(ComputerControlError, TableHoldsFortyEightDistinctUpperSnakeCodes) {
    const auto& table = ComputerControlError::codeTable();
    ASSERT_EQ(table.size(), 48u);
    std::set<std::string> codes;
    for (const auto& [code, message] : table) {
        codes.insert(code);
        EXPECT_EQ(code.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ_"), std::string::npos) << code;
        EXPECT_FALSE(message.empty());
        EXPECT_EQ(ComputerControlError::defaultMessage(code), message);
    }
    EXPECT_EQ(codes.size(), 48u);
    EXPECT_EQ(table.front().first, "EXECUTION_FAILED");
    EXPECT_EQ(table.back().first, "OUTCOME_UNKNOWN");
    EXPECT_EQ(ComputerControlError::defaultMessage("BROWSER_NOT_INSTALLED"),
              "没有找到已支持的 Chrome 或 Edge，请安装 Chromium 浏览器后重试");
    EXPECT_FALSE(ComputerControlError::defaultMessage("execution_failed"));
}

TEST(ComputerControlError, NormalizationTable) {
    struct Case {
        const char* name;
        std::exception_ptr error;
        bool outcomeUnknown;
        std::string code;
        std::string message;
        std::optional<ComputerReadDiagnostic> diagnostic;
    };
    auto ccError = [](std::string code, std::optional<Diagnostic> d = std::nullopt,
                      std::optional<std::string> role = std::nullopt) {
        return std::make_exception_ptr(ComputerControlError("自己的话", std::move(code), std::move(d), std::move(role)));
    };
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
        EXPECT_EQ(n.diagnostic, c.diagnostic);
    }
}

TEST(ComputerControlError, OwnSentenceStaysLocal) {
    ComputerControlError error("浏览器页面已关闭", "BROWSER_ACTION_FAILED");
    EXPECT_EQ(error.description(), "浏览器页面已关闭");
    EXPECT_EQ(ComputerControlError::normalized(error, false).message,
              "浏览器操作失败；如动作已派发，结果仍需重新观察确认");
    // Without a sentence of its own, the table speaks for it.
    EXPECT_EQ(ComputerControlError(std::nullopt, "COMPUTER_DISABLED").description(),
              "电脑控制已关闭，请开启后重新发送任务");
    EXPECT_EQ(ComputerControlError(std::nullopt, "BOGUS").description(), kExecutionFailed);
}

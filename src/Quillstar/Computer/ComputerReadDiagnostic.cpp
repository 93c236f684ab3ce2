/*
 * Builds, validates and serialises the record of a failed read stage. Values arrive in make,
 * either directly or from JSON through decode, and make holds them against two static tables and a
 * status rule before the private constructor runs. An unknown stage rejects the whole record,
 * while an unsuitable status or role is merely dropped. dictionary writes the surviving fields in
 * the shape that decode reads, so a record survives the round trip unchanged.
 */
#include "Quillstar/Computer/ComputerReadDiagnostic.h"

#include <algorithm>
#include <limits>

namespace quillstar {

namespace {

constexpr std::int32_t kAccessibilityErrorLow = -25214;
constexpr std::int32_t kAccessibilityErrorHigh = -25200;
constexpr std::int32_t kScreenshotStatusBound = 1000000;

// Zero and the closed range -25214 to -25200 pass whatever the stage is. A status of -30000 is
// therefore kept for "screenshot_capture" but refused for "children".
bool statusAdmitted(std::string_view stage, std::int32_t status) {
    if (status == 0) return true;
    if (status >= kAccessibilityErrorLow && status <= kAccessibilityErrorHigh) return true;
    // The prefix alone decides, so a new table row whose name begins with "screenshot_" gets the
    // wide range without a change here.
    return stage.starts_with("screenshot_") && status >= -kScreenshotStatusBound && status <= kScreenshotStatusBound;
}

}  // namespace

const std::vector<std::pair<std::string, std::string>>& ComputerReadDiagnostic::stageLabels() {
    // Built on the first call and kept until the program ends, which is what lets stageLabel hand
    // out views into it.
    static const std::vector<std::pair<std::string, std::string>> labels{
        {"role", "控件角色"},
        {"subrole", "安全角色"},
        {"title", "控件标题"},
        {"description", "控件说明"},
        {"children", "子控件列表"},
        {"children_count", "子控件数量"},
        {"children_page", "子控件分片"},
        {"children_relations", "替代子控件完整性"},
        {"window_list", "应用窗口列表"},
        {"cua_startup", "驱动会话准备"},
        {"cua_capture", "驱动目标读取"},
        {"cua_dispatch", "驱动动作调用"},
        {"cua_readback", "驱动结果回读"},
        {"geometry", "控件几何状态"},
        {"budget", "窗口读取预算"},
        {"screenshot_window_list", "截图窗口枚举"},
        {"screenshot_windowserver_capture", "同一窗口兼容截图"},
        {"screenshot_capture", "窗口截图调用"},
        {"screenshot_encode", "截图图像编码"},
    };
    return labels;
}

std::optional<std::string_view> ComputerReadDiagnostic::stageLabel(std::string_view stage) {
    const auto& labels = stageLabels();
    // The match is exact and case-sensitive.
    auto it = std::find_if(labels.begin(), labels.end(), [&](const auto& row) { return row.first == stage; });
    if (it == labels.end()) return std::nullopt;
    return std::string_view(it->second);
}

const std::unordered_set<std::string>& ComputerReadDiagnostic::knownRoles() {
    static const std::unordered_set<std::string> roles{
        "AXApplication", "AXWindow",     "AXSheet",       "AXGroup",         "AXSplitGroup",      "AXScrollArea",
        "AXLayoutArea",  "AXUnknown",    "AXButton",      "AXStaticText",    "AXTextField",       "AXTextArea",
        "AXComboBox",    "AXSearchField", "AXSecureTextField", "AXToolbar",  "AXTable",           "AXRow",
        "AXCell",        "AXList",       "AXWebArea",     "AXCheckBox",      "AXRadioButton",     "AXTabGroup",
        "AXMenu",        "AXMenuItem",   "AXPopUpButton", "AXImage",
    };
    return roles;
}

std::optional<ComputerReadDiagnostic> ComputerReadDiagnostic::make(std::string_view stage,
                                                                   std::optional<std::int32_t> status,
                                                                   std::optional<std::string> role) {
    // A record cannot exist without a known stage, so this is the one check that yields nothing.
    if (!stageLabel(stage)) return std::nullopt;
    // Dropping keeps the stage usable: make("children", 5, "AXFoo") gives a record with the stage
    // alone.
    if (role && !knownRoles().contains(*role)) role.reset();
    if (status && !statusAdmitted(stage, *status)) status.reset();
    return ComputerReadDiagnostic(std::string(stage), status, std::move(role));
}

Json ComputerReadDiagnostic::dictionary() const {
    Json out = Json::object();
    out["stage"] = stage_;
    if (status_) out["status"] = *status_;
    if (role_) out["role"] = *role_;
    return out;
}

Expected<ComputerReadDiagnostic, ComputerDecodingError> ComputerReadDiagnostic::decode(const Json& coded) {
    using Kind = ComputerDecodingError::Kind;
    // Wrong JSON types are errors here, while well-typed values that break the rules are left to
    // make. With stage "children", the number 5 as status decodes to no status, but the text "5"
    // fails.
    if (!coded.is_object()) return makeUnexpected(ComputerDecodingError(Kind::TypeMismatch, "", "读取诊断格式无效"));
    auto stageIt = coded.find("stage");
    if (stageIt == coded.end()) return makeUnexpected(ComputerDecodingError(Kind::KeyNotFound, "stage", "缺少字段：stage"));
    if (!stageIt->is_string()) return makeUnexpected(ComputerDecodingError(Kind::TypeMismatch, "stage", "字段类型不符：stage"));

    std::optional<std::int32_t> status;
    // An explicit null counts the same as a missing field.
    if (auto it = coded.find("status"); it != coded.end() && !it->is_null()) {
        // Stays false for a floating-point number, so 5.0 is refused although its value is whole.
        bool fits = false;
        // Compared as unsigned first, because a value beyond the signed 64-bit range could turn
        // negative when read as int64 and slip through the range check.
        if (it->is_number_unsigned()) {
            fits = it->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
        } else if (it->is_number_integer()) {
            auto v = it->get<std::int64_t>();
            fits = v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max();
        }
        if (!fits) return makeUnexpected(ComputerDecodingError(Kind::TypeMismatch, "status", "字段类型不符：status"));
        // The range check above makes this narrowing lossless.
        status = static_cast<std::int32_t>(it->get<std::int64_t>());
    }

    std::optional<std::string> role;
    if (auto it = coded.find("role"); it != coded.end() && !it->is_null()) {
        if (!it->is_string()) return makeUnexpected(ComputerDecodingError(Kind::TypeMismatch, "role", "字段类型不符：role"));
        role = it->get<std::string>();
    }

    auto diagnostic = make(stageIt->get_ref<const std::string&>(), status, std::move(role));
    // make gives nothing only for an unknown stage, so the error can name that field.
    if (!diagnostic) return makeUnexpected(ComputerDecodingError(Kind::DataCorrupted, "stage", "未知读取阶段"));
    return *diagnostic;
}

}  // namespace quillstar

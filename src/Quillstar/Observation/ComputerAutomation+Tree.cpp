// The tree scan: one depth-first walk of the observed window that turns each visible element into
// an element node, refuses the windows a person must handle, and keeps going past children that
// the visual-first applications cannot give.

#include <algorithm>
#include <array>
#include <utility>

#include "Quillstar/Observation/ComputerAutomation.h"
#include "Quillstar/Observation/ComputerObservationState.h"
#include "Support/Crypto.h"
#include "Support/MainLoop.h"
#include "Support/Text.h"

namespace quillstar {

namespace {

constexpr const char* kTooLarge = "该窗口控件结构过大，暂时无法完整检查，请缩小任务范围";
constexpr const char* kPassword = "密码窗口需要您亲自操作";
constexpr const char* kSystemDialog = "系统授权、密码或隐私窗口需要您亲自操作";
constexpr const char* kTerminal = "终端或命令控制台需要您亲自操作";
constexpr const char* kRoleNotText = "目标窗口安全属性无效，请重试";
constexpr const char* kChildrenFailed = "目标子控件读取失败";

constexpr std::size_t kLabelGraphemes = 250;
constexpr std::size_t kValueGraphemes = 1500;
constexpr std::size_t kIdentifierGraphemes = 500;
constexpr std::size_t kMaxUnavailableDiagnostics = 32;
constexpr double kFocusedActionTimeout = 0.1;
constexpr double kSmallestTimeout = 0.001;

constexpr std::string_view kCalendar = "com.apple.iCal";
constexpr std::string_view kQQMusic = "com.tencent.QQMusicMac";

constexpr std::array<std::string_view, 7> kSystemDialogWords{
    "系统授权", "需要管理员", "想要控制", "想要录制", "touch id", "administrator password", "would like to control"};
constexpr std::array<std::string_view, 4> kTerminalRoles{"AXTextArea", "AXScrollArea", "AXGroup", "AXTabGroup"};
constexpr std::array<std::string_view, 4> kTerminalTexts{"terminal", "终端", "debug console", "调试控制台"};
constexpr std::array<std::string_view, 4> kCalendarSelectionRoles{"AXCell", "AXRow", "AXButton", "AXList"};
constexpr std::array<std::string_view, 4> kPressLikeActions{"AXPress", "AXConfirm", "AXPick", "AXShowMenu"};
constexpr std::array<std::string_view, 3> kPlaceholderStages{"children", "children_page", "children_relations"};

template <std::size_t N>
bool isOneOf(std::string_view value, const std::array<std::string_view, N>& list) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// White space and line breaks off both ends. None of them lies outside the Basic Multilingual
// Plane, so a surrogate unit is never one and the test per unit is exact.
std::string trimmedWhitespaceAndNewlines(std::string_view text) {
    const std::u16string units = toUtf16(text);
    std::size_t begin = 0, end = units.size();
    while (begin < end && isWhitespaceOrNewline(units[begin])) ++begin;
    while (end > begin && isWhitespaceOrNewline(units[end - 1])) --end;
    return toUtf8(std::u16string_view(units).substr(begin, end - begin));
}

// Overlap with an area: rectangles that only touch, or have no area, do not intersect.
bool intersects(const DesktopRect& a, const DesktopRect& b) {
    const auto minMax = [](double origin, double length) {
        return length < 0 ? std::pair{origin + length, origin} : std::pair{origin, origin + length};
    };
    const auto [ax0, ax1] = minMax(a.x, a.width);
    const auto [ay0, ay1] = minMax(a.y, a.height);
    const auto [bx0, bx1] = minMax(b.x, b.width);
    const auto [by0, by1] = minMax(b.y, b.height);
    return ax0 < bx1 && bx0 < ax1 && ay0 < by1 && by0 < ay1;
}

bool hasPressLikeAction(const AXOutcome& actions) {
    if (actions.error != AXError::success) return false;
    const auto* list = actions.value.get<AXValue::List>();
    if (!list) return false;
    return std::any_of(list->begin(), list->end(), [](const AXValue& action) {
        const auto* name = action.get<std::string>();
        return name && isOneOf(*name, kPressLikeActions);
    });
}

bool settable(const AXResult<bool>& answer) { return answer.error == AXError::success && answer.value; }

}  // namespace

Task<void> ComputerAutomation::readTree(AXElement element, std::string appId, DesktopRect windowFrame, double scale,
                                        std::function<bool()> isBound, double deadline, int depth,
                                        std::int64_t& elementCount, ElementTable& elements,
                                        std::vector<Json>& nodes) {
    // Counted before anything can fail, so a refused element still counts.
    ++elementCount;
    co_await yieldNow();
    auto cancelState = co_await currentCancelState();
    const Binding binding{isBound, std::move(cancelState)};
    if (auto now = checkpoint(binding, deadline); !now) throw now.error();

    if (depth == 0) {
        scanFocusedElement_ = AXElement();
        if (const std::int32_t pid = element.pid(); pid > 0) {
            AXElement application = accessibility().applicationElement(pid);
            application.setMessagingTimeout(static_cast<float>(kReadTimeout));
            AXOutcome focused = accessibility().copyValue(application, "AXFocusedUIElement");
            if (focused.error == AXError::success)
                if (const auto* focus = focused.value.get<AXElement>(); focus && *focus && focus->pid() == pid)
                    scanFocusedElement_ = *focus;
        }
    }

    if (depth > kMaxScanDepth || elementCount > kMaxScanElements) throw ComputerControlError(kTooLarge, "HUMAN_REQUIRED");

    const AttributeTable table = co_await readMultipleAttributes(element, deadline, isBound);
    const auto prefetched = [&table](std::string_view attribute) -> std::optional<AXOutcome> {
        auto entry = table.find(attribute);
        if (entry == table.end()) return std::nullopt;
        return entry->second;
    };

    const AXValue roleValue =
        co_await readAttribute(element, "AXRole", "role", true, prefetched("AXRole"), isBound, deadline);
    const auto* roleText = roleValue.get<std::string>();
    if (!roleText)
        throw ComputerControlError(kRoleNotText, "ACCESSIBILITY_READ_FAILED", ComputerControlError::Diagnostic{"role", 0});
    const std::string role = *roleText;

    std::vector<std::string> unavailable;
    const std::optional<std::string> subrole = co_await readAttributeBudgeted(
        "AXSubrole", "subrole", element, table, isBound, deadline, appId, role, unavailable);
    const bool subroleUnavailable = std::find(unavailable.begin(), unavailable.end(), "subrole") != unavailable.end();

    if (role == "AXSecureTextField" || subrole == "AXSecureTextField") throw ComputerControlError(kPassword, "HUMAN_REQUIRED");

    std::optional<std::string> labelSource =
        co_await readAttributeBudgeted("AXTitle", "title", element, table, isBound, deadline, appId, role, unavailable);
    if (!labelSource)
        labelSource = co_await readAttributeBudgeted("AXDescription", "description", element, table, isBound, deadline,
                                                     appId, role, unavailable);
    const std::string label = labelSource.value_or("");
    const std::string guardText = lowercased(trimmedWhitespaceAndNewlines(label));

    const bool isDialog = role == "AXSheet" || subrole == "AXDialog" || subrole == "AXSystemDialog";
    if (isDialog && std::any_of(kSystemDialogWords.begin(), kSystemDialogWords.end(), [&](std::string_view word) {
            return guardText.find(word) != std::string::npos;
        }))
        throw ComputerControlError(kSystemDialog, "HUMAN_REQUIRED");
    // The desktop names a terminal widget by its role, not by its label.
    if ((isOneOf(role, kTerminalRoles) && isOneOf(guardText, kTerminalTexts)) || subrole == "AXTerminal")
        throw ComputerControlError(kTerminal, "HUMAN_REQUIRED");

    const std::optional<DesktopRect> frame = table.empty() ? elementFrame(element) : positionAndSize(table);
    if (frame && frame->width > 0 && frame->height > 0 && intersects(*frame, windowFrame)) {
        const std::string id = makeUuid();
        const bool entered = !subroleUnavailable || role == "AXButton" || role == "AXCheckBox";
        if (entered) elements[id] = element;

        Json node = Json::object();
        node["id"] = id;
        node["role"] = role;
        node["label"] = prefixGraphemes(label, kLabelGraphemes);
        node["bounds"] = {{"x", (frame->x - windowFrame.x) * scale},
                          {"y", (frame->y - windowFrame.y) * scale},
                          {"width", frame->width * scale},
                          {"height", frame->height * scale}};

        if (appId == kCalendar && isOneOf(role, kCalendarSelectionRoles)) {
            element.setMessagingTimeout(static_cast<float>(kReadTimeout));
            AXOutcome selected = accessibility().copyValue(element, "AXSelected");
            if (selected.error == AXError::success)
                if (const auto* flag = selected.value.get<bool>()) node["selected"] = *flag;
        }

        if (!unavailable.empty()) node["_unavailableMetadata"] = unavailable;
        if (isDialog) node["_modalBarrier"] = true;

        if (appId == kQQMusic && role == "AXUnknown" && !subroleUnavailable) {
            auto before = checkpoint(binding, deadline);
            if (!before) throw before.error();
            const double left = deadline - MainLoop::main().uptime();
            element.setMessagingTimeout(
                static_cast<float>(left >= kSmallestTimeout ? std::min(left, kFocusedActionTimeout) : kSmallestTimeout));
            const bool pressable = hasPressLikeAction(accessibility().copyActionNames(element));
            const bool valueSettable = settable(accessibility().isSettable(element, "AXValue"));
            const bool focusSettable = settable(accessibility().isSettable(element, "AXFocused"));
            const bool focused = scanFocusedElement_ && scanFocusedElement_ == element;
            node["_nativeActionable"] = pressable || valueSettable || focusSettable || focused;
            if (auto after = checkpoint(binding, deadline); !after) throw after.error();
        }

        if (!entered) node["enabled"] = false;

        std::optional<std::string> value;
        if (!subroleUnavailable) {
            element.setMessagingTimeout(static_cast<float>(kReadTimeout));
            AXOutcome read = accessibility().copyValue(element, "AXValue");
            if (read.error == AXError::success)
                if (const auto* text = read.value.get<std::string>()) value = *text;
        }
        if (value) {
            node["value"] = prefixGraphemes(*value, kValueGraphemes);
            node["valueHash"] = sha256Hex(*value);
            node["valueLength"] = utf16Length(*value);
            node["valueComplete"] = graphemeCount(*value) <= kValueGraphemes;
            if (role == "AXTextArea") node["documentId"] = documentIdentity(appId, element.pid(), element, *value);
            if (valueIsSettable(element).value_or(false))
                node["editCapabilities"] = Json::array({"replace", "append", "insert"});
        }

        if (ComputerObservationState::isActionableElement(node)) {
            if (auto identifier = table.find("AXIdentifier");
                identifier != table.end() && identifier->second.error == AXError::success) {
                const auto* text = identifier->second.value.get<std::string>();
                if (text && !text->empty() && graphemeCount(*text) <= kIdentifierGraphemes)
                    node["_nativeIdentifier"] =
                        ComputerObservationState::semanticDigest(role, subrole.value_or(""), *text, std::nullopt);
            }
        }
        node["_semanticDigest"] = ComputerObservationState::semanticDigest(role, subrole.value_or(""), label, value);
        nodes.push_back(std::move(node));
    }

    std::vector<AXElement> children;
    std::optional<ComputerControlError> failure;
    try {
        children = co_await readChildren(element, appId, prefetched("AXChildren"), deadline, isBound);
    } catch (const ComputerControlError& error) {
        failure = error;
    }
    if (!failure) {
        for (const AXElement& child : children)
            co_await readTree(child, appId, windowFrame, scale, isBound, deadline, depth + 1, elementCount, elements,
                              nodes);
        co_return;
    }

    const auto& diagnostic = failure->diagnostic();
    const bool tolerated = failure->code() == "ACCESSIBILITY_READ_FAILED" && isVisualFirstApplication(appId) &&
                           desktopV2Enabled(appId) &&
                           (appId != kQQMusic || (role == "AXUnknown" && !subroleUnavailable)) && diagnostic &&
                           isOneOf(diagnostic->stage, kPlaceholderStages) &&
                           diagnostic->status == axCode(AXError::failure);
    if (!tolerated) throw ComputerControlError(kChildrenFailed, failure->code(), diagnostic, role);

    // The element keeps its node but can no longer be targeted; without a node it gets a
    // placeholder, so the reply still says that something could not be read.
    for (auto node = nodes.rbegin(); node != nodes.rend(); ++node) {
        auto id = node->find("id");
        if (id == node->end() || !id->is_string()) continue;
        auto entry = elements.find(id->get<std::string>());
        if (entry == elements.end() || !(entry->second == element)) continue;
        elements.erase(entry);
        (*node)["childrenUnavailable"] = true;
        (*node)["enabled"] = false;
        co_return;
    }
    nodes.push_back({{"id", makeUuid()},
                     {"role", role},
                     {"label", ""},
                     {"childrenUnavailable", true},
                     {"enabled", false},
                     {"bounds", {{"x", 0}, {"y", 0}, {"width", 0}, {"height", 0}}}});
}

void ComputerAutomation::recordUnavailableAttribute(std::string_view stage, std::int32_t code,
                                                    std::vector<ComputerReadDiagnostic>& diagnostics,
                                                    std::optional<std::string> role) {
    if (code == 0 || code == axCode(AXError::noValue) || code == axCode(AXError::attributeUnsupported)) return;
    if (diagnostics.size() >= kMaxUnavailableDiagnostics) return;
    auto diagnostic = ComputerReadDiagnostic::make(stage, code, std::move(role));
    if (!diagnostic) return;
    if (std::find(diagnostics.begin(), diagnostics.end(), *diagnostic) != diagnostics.end()) return;
    diagnostics.push_back(std::move(*diagnostic));
}

}  // namespace quillstar

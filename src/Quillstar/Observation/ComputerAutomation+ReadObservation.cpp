/*
 * Reads the window's element tree, takes a screenshot and reads the tree again, so that the
 * picture lies between two scans that can be compared. If the scans agree, the second one is used
 * whole; if not, only the elements found stable in both are kept, or the reading fails when none
 * are left or a dialog changed. The result is stored in snapshot_ for later use and returned as a
 * JSON reply, both limited to the same offered ids. Binding, deadline and window are checked again
 * between the steps, and a failed check leaves by exception to the retry loop in observe.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Quillstar/Observation/ComputerAutomation.h"
#include "Quillstar/Observation/ComputerObservationState.h"
#include "Quillstar/Observation/ComputerWindowFrames.h"
#include "Support/Crypto.h"
#include "Support/MainLoop.h"

namespace quillstar {

namespace {

constexpr const char* kQQMusic = "com.tencent.QQMusicMac";

constexpr const char* kWindowChanged = "目标窗口已变化，请重新读取";
constexpr const char* kDialogChanged = "读取期间对话框状态已变化，请重新观察";
constexpr const char* kNothingStable = "读取时没有可确认稳定身份的交互控件，请重新读取";

constexpr const char* kIndexedReadNote =
    "子控件整值读取失败后已通过系统计数与索引完整读取，并核对数量；未跳过安全子树。";
constexpr const char* kAlternateRelationNote =
    "子控件已通过替代关系读取，并核对全部子控件计数、唯一身份与直接父节点；未跳过失败子树。";
constexpr const char* kDynamicWindowNote =
    "窗口包含动态内容；本快照只提供两次完整安全扫描中身份、语义和位置均一致的交互控件。动态区不提供操作引用，"
    "坐标只可命中这些稳定控件；浏览器可用 cmd+l 聚焦地址栏。";
constexpr const char* kSystemMetadataNote =
    "系统应用部分非安全辅助说明不可用；角色、输入框安全子角色和全部子控件仍已检查，不可读取子角色的普通分组不提供动作引用。";
constexpr const char* kPartialSubtreeNote =
    "QQ音乐自绘内容子树读取失败，返回部分AX结构与同窗口截图；缺失子树并非空树，该节点无AX动作引用，使用当前视觉目标继续。";

using State = ComputerObservationState;

// A missing or non-boolean mark counts as false, so only nodes that the scan marked explicitly are
// treated as partial.
bool childrenUnavailable(const Json& node) {
    auto it = node.find("childrenUnavailable");
    return it != node.end() && it->is_boolean() && it->get<bool>();
}

// The pointer leads into the node itself and is valid only while that node exists unchanged; a
// node without a string id gives null and is left out of every id table below.
const std::string* stringId(const Json& node) {
    auto it = node.find("id");
    return it != node.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// One run of the tree scan with its own accumulators.
struct Scan {
    std::int64_t count = 0;
    ComputerAutomation::ElementTable elements;
    std::vector<Json> nodes;
};

}  // namespace

// Expects observe to have cleared the earlier observation and zeroed the child-read counters,
// which decide on two of the notes in the reply.
Task<Json> ComputerAutomation::readObservation(std::string appId, PreparedWindow prepared, double deadline,
                                               std::function<bool()> isBound, StageReporter reportStage,
                                               bool windowContext) {
    auto cancelState = co_await currentCancelState();
    const Binding binding{isBound, std::move(cancelState)};
    auto check = [&] {
        auto passed = checkpoint(binding, deadline);
        if (!passed) throw passed.error();
    };
    auto report = [&](const std::string& stage) {
        if (reportStage) reportStage(stage);
    };

    // First reading.
    report("read_controls");
    check();
    // Computed once and passed to both scans, so that a different scale cannot make unchanged
    // elements look moved.
    const ImageGeometry geometry = imageGeometry(prepared.frame);
    Scan first;
    co_await readTree(prepared.window, appId, prepared.frame, geometry.scale, isBound, deadline, 0, first.count,
                      first.elements, first.nodes);

    // Capture.
    check();
    report("capture_window");
    VerifiedCapture capture =
        co_await captureForObservation(appId, prepared, geometry, deadline, isBound, reportStage, true);

    // After the capture.
    check();
    // The capture took time; without this check the picture and the tree could belong to different
    // states of the window.
    recheckWindow(prepared, kWindowChanged);
    const std::string jpeg = encodeScreenshot(capture.image);
    // The same id goes into visualFrame_ and the snapshot, which ties the kept image to the
    // elements read with it.
    const std::string snapshotId = makeUuid();
    if (desktopV2Enabled(appId)) visualFrame_ = VisualFrame{snapshotId, capture.image};
    const double capturedAt = MainLoop::main().now();

    report("verify_controls");
    Scan second;
    co_await readTree(prepared.window, appId, prepared.frame, geometry.scale, isBound, deadline, 0, second.count,
                      second.elements, second.nodes);

    // Comparison.
    const State::StepCheck step = State::stepCheck(*this, binding, deadline);
    const State::Normalized firstNormalized = State::normalizeObservationElements(first.nodes, step);
    const State::Normalized secondNormalized = State::normalizeObservationElements(second.nodes, step);
    // Only the observation form decides whether the scans agree; the execution form is what the
    // snapshot stores as its state.
    const bool scansEqual = firstNormalized.observation == secondNormalized.observation;
    const std::string modalState = State::normalizeRespectingModalBarrier(second.nodes, step);

    std::vector<Json> finalElements;
    if (scansEqual) {
        finalElements = second.nodes;
    } else {
        // An appearing or vanishing dialog changes what can be operated at all, so elements that
        // happen to match in both scans are not offered then.
        if (State::normalizeRespectingModalBarrier(first.nodes, step) != modalState)
            throw ComputerControlError(kDialogChanged, "OBSERVATION_CHANGED");
        const auto idMap = carryElementIds(first.elements, second.elements);
        finalElements = State::stableElements(first.nodes, second.nodes, idMap, step);
        // The music player's own drawing never reads as stable; its marked nodes stand for it.
        if (appId == kQQMusic && desktopV2Enabled(appId))
            for (const Json& node : second.nodes)
                if (childrenUnavailable(node)) finalElements.push_back(node);
        if (finalElements.empty()) throw ComputerControlError(kNothingStable, "OBSERVATION_CHANGED");
    }

    co_await yieldNow();

    // Snapshot.
    check();
    // Other tasks may have run during the yield, so the window is compared once more. The check
    // after it catches a deadline or binding lost during that comparison.
    recheckWindow(prepared, kWindowChanged);
    check();

    const State::Normalized offered =
        scansEqual ? secondNormalized : State::normalizeObservationElements(finalElements, step);
    // This set is the gate for the snapshot: an id that the reply does not offer gets no element,
    // state or identifier there. If the second scan has a, b and c but only a and c are offered,
    // the snapshot holds a and c in that order.
    std::set<std::string> offeredIds;
    for (const Json& element : offered.elements)
        if (const std::string* id = stringId(element)) offeredIds.insert(*id);

    std::map<std::string, std::string> targetStates;
    for (const Json& node : finalElements) {
        const std::string* id = stringId(node);
        if (!id || !offeredIds.contains(*id) || !State::isActionableElement(node)) continue;
        // Each node is normalized alone, so its state does not depend on changes elsewhere in the
        // window.
        targetStates[*id] = State::normalizeObservationElements({node}, step).execution;
    }
    std::map<std::string, std::string> targetIdentifiers;
    for (const Json& node : second.nodes) {
        const std::string* id = stringId(node);
        if (!id || !offeredIds.contains(*id)) continue;
        auto native = node.find("_nativeIdentifier");
        if (native != node.end() && native->is_string()) targetIdentifiers[*id] = native->get<std::string>();
    }
    ElementTable snapshotElements;
    for (const auto& [id, element] : second.elements)
        if (offeredIds.contains(id)) snapshotElements.emplace(id, element);
    std::vector<std::string> elementOrder;
    for (const Json& node : second.nodes)
        if (const std::string* id = stringId(node); id && snapshotElements.contains(*id)) elementOrder.push_back(*id);

    Snapshot snapshot = capturedSnapshot(snapshotId, appId, prepared, capture, capturedAt, geometry.scale);
    snapshot.state = secondNormalized.execution;
    snapshot.elements = std::move(snapshotElements);
    snapshot.elementOrder = std::move(elementOrder);
    snapshot.targetStates = targetStates;
    snapshot.targetIdentifiers = std::move(targetIdentifiers);
    snapshot.stableOnly = !scansEqual;
    snapshot.modalState = modalState;
    // Stored only after the last window check, so an attempt that fails earlier leaves no
    // half-built snapshot.
    snapshot_ = std::move(snapshot);

    // Reply.
    const bool partialSubtree = std::any_of(second.nodes.begin(), second.nodes.end(), childrenUnavailable);
    const bool metadataMissing = std::any_of(second.nodes.begin(), second.nodes.end(),
                                             [](const Json& node) { return node.contains("_unavailableMetadata"); });
    Json limitations = Json::array();
    if (indexedChildReads_ > 0) limitations.push_back(kIndexedReadNote);
    if (alternateChildReads_ > 0) limitations.push_back(kAlternateRelationNote);
    if (!scansEqual) limitations.push_back(kDynamicWindowNote);
    // Left out for a partial subtree, because the note claims that all children were checked.
    if (!partialSubtree && metadataMissing) limitations.push_back(kSystemMetadataNote);

    Json reply = replyHead(*snapshot_, jpeg);
    reply["elements"] = offered.elements;
    reply["limitations"] = std::move(limitations);
    if (partialSubtree) {
        reply["accessibility"] = {{"available", false},
                                  {"diagnostic", {{"stage", "children_relations"}, {"status", axCode(AXError::failure)}}}};
        reply["limitations"].push_back(kPartialSubtreeNote);
    }

    const std::optional<DesktopPoint> pointer = services_.windows ? services_.windows->pointerLocation() : std::nullopt;
    const DesktopRect frame = standardized(prepared.frame);
    // The frame's minimum edges belong to it, its maximum edges do not.
    if (pointer && pointer->x >= frame.x && pointer->x < frame.x + frame.width && pointer->y >= frame.y &&
        pointer->y < frame.y + frame.height) {
        // Converts from screen to image coordinates: with a frame at x 100 and 800 wide, a pointer
        // at 300 lies a quarter across, which is 400 in an image 1600 wide. A frame without width
        // or height contains no point, so the division never meets a zero.
        reply["cursorPosition"] = {{"x", (pointer->x - frame.x) / frame.width * capture.image.width()},
                                   {"y", (pointer->y - frame.y) / frame.height * capture.image.height()}};
    }

    if (scanFocusedElement_) {
        for (const auto& [id, element] : second.elements) {
            // The search stops at the first match even when that element is not offered; the id is
            // reported only if the snapshot also has a target state for it.
            if (!(element == scanFocusedElement_)) continue;
            if (offeredIds.contains(id) && targetStates.contains(id)) reply["focusedElementId"] = id;
            break;
        }
    }

    if (!windowContext) co_return reply;

    Json block = windowContextBlock(prepared);
    // The focus question is optional: it is skipped when little time is left and never waits
    // longer than the remainder. Without an answer the block has no focused entry, which differs
    // from false.
    const double left = deadline - MainLoop::main().uptime();
    if (left > kFocusProbeMinimum) {
        const AXElement application = accessibility().applicationElement(prepared.app.pid);
        application.setMessagingTimeout(static_cast<float>(std::min(left, kFocusProbeTimeout)));
        const AXOutcome focused = accessibility().copyValue(application, "AXFocusedWindow");
        if (focused.error == AXError::success)
            if (const auto* window = focused.value.get<AXElement>()) block["focused"] = *window == prepared.window;
    }
    // The snapshot is already stored here, so losing the binding during the focus question must
    // clear it before the error leaves. An empty isBound counts as not bound.
    if (!isBound || !isBound()) {
        resetObservation();
        throw notBoundError();
    }
    reply["windowContext"] = std::move(block);
    co_return reply;
}

}  // namespace quillstar

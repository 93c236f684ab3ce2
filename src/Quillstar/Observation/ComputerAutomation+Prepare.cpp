// One look at an allowed application on its way to a usable window: which of its windows to
// work on, and whether that window is known to the window server yet.

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include "Quillstar/Observation/ComputerAutomation.h"
#include "Quillstar/Observation/ComputerWindowFrames.h"
#include "Support/MainLoop.h"

namespace quillstar {

namespace {

constexpr const char* kOpenFailed = "目标应用无法自动打开，请在电脑上检查应用";
constexpr const char* kProcessChanged = "动作后的目标应用进程已变化，结果需要重新核验";
constexpr const char* kNotRegular = "目标应用不支持常规窗口操作";
constexpr const char* kWindowListUnreadable = "无法读取目标应用窗口，请检查辅助功能权限";
constexpr const char* kWindowUnreadable = "目标应用窗口暂时不可读取";
constexpr const char* kIdentityUnresolved = "AX窗口存在，但尚未唯一匹配到同一系统窗口";
constexpr const char* kShareableListFailed = "无法读取目标应用截图窗口";
constexpr const char* kWindowNotReady = "目标应用窗口尚未准备好";

constexpr std::string_view kQQMusic = "com.tencent.QQMusicMac";

// The limits are inclusive: 240 by 240 is small, 241 by 100 is not. prepareWindow uses the same
// side to recognise the music player's mini window.
constexpr double kSmallSide = 240;               // a small window: neither side longer
constexpr double kSmallAreaFactor = 4;           // how much larger a window must be to beat a small one
constexpr double kAlternativeMinWidth = 300;
constexpr double kAlternativeMinHeight = 240;

// One attribute under the fixed time-out; a failed read gives no value.
AXValue read(DesktopAccessibility& accessibility, const AXElement& element, std::string_view attribute) {
    element.setMessagingTimeout(static_cast<float>(ComputerAutomation::kReadTimeout));
    AXOutcome outcome = accessibility.copyValue(element, attribute);
    if (outcome.error != AXError::success) return {};
    return std::move(outcome.value);
}

// A failed read arrives here as an empty value and counts as false, so a window whose AXMinimized
// or AXModal cannot be read is handled as neither minimized nor modal.
bool isTrue(const AXValue& value) {
    const auto* flag = value.get<bool>();
    return flag && *flag;
}

std::optional<std::string> text(const AXValue& value) {
    const auto* string = value.get<std::string>();
    return string ? std::optional<std::string>(*string) : std::nullopt;
}

// An empty element stands for a failed read or a value of another type; callers test it before
// they rely on it.
AXElement element(const AXValue& value) {
    const auto* found = value.get<AXElement>();
    return found ? *found : AXElement();
}

bool isDialogSubrole(const std::optional<std::string>& subrole) {
    return subrole && (*subrole == "AXDialog" || *subrole == "AXSystemDialog");
}

double area(const DesktopRect& frame) { return frame.width * frame.height; }

// A window the choice looked at.
struct Candidate {
    AXElement window;
    // Stays all zero when the frame could not be read; the size test in chooseWindow then keeps
    // the window out of the pools but not out of the last fallback.
    DesktopRect frame;
    bool minimized = false;
    bool standard = false;
};

// Limits a 64-bit code to the 32 bits a diagnostic holds: 3000000000 becomes 2147483647 instead of
// wrapping round to a negative number.
std::optional<std::int32_t> clampedStatus(std::int64_t code) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(code, std::numeric_limits<std::int32_t>::min(),
                                                               std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

// Records the windows in list order and returns at once on a modal one or a dialog. Otherwise it
// picks from the visible standard windows or, without any, from all visible ones, preferring the
// main window, then the focused one, then the largest. The result is empty only when nothing was
// recorded: the list was empty or the time ran out before its first window.
AXElement ComputerAutomation::chooseWindow(const AXElement& application, const std::vector<AXElement>& windows,
                                           double deadline) {
    DesktopAccessibility& ax = accessibility();
    const AXElement focused = element(read(ax, application, "AXFocusedWindow"));
    const AXElement main = element(read(ax, application, "AXMainWindow"));

    std::vector<Candidate> recorded;
    for (const AXElement& window : windows) {
        // What was collected before the time ran out still counts.
        if (deadline <= MainLoop::main().uptime()) break;
        const std::optional<std::string> subrole = text(read(ax, window, "AXSubrole"));
        const bool standard = subrole == "AXStandardWindow";
        // Tested before the modal check, so a minimized dialog is merely recorded and cannot win
        // over a visible window.
        if (isTrue(read(ax, window, "AXMinimized"))) {
            recorded.push_back({window, elementFrame(window).value_or(DesktopRect{}), true, standard});
            continue;
        }
        // A modal window or a dialog is what the user must deal with first.
        if (isTrue(read(ax, window, "AXModal")) || isDialogSubrole(subrole)) return window;
        recorded.push_back({window, elementFrame(window).value_or(DesktopRect{}), false, standard});
    }

    // Both lists point into recorded, which must not grow or be reordered from here on.
    std::vector<const Candidate*> eligible, standardOnes;
    for (const Candidate& candidate : recorded) {
        // Written as a negated comparison so that a frame with a side that is not a number is
        // dropped together with the empty ones.
        if (candidate.minimized || !(candidate.frame.width > 0 && candidate.frame.height > 0)) continue;
        eligible.push_back(&candidate);
        if (candidate.standard) standardOnes.push_back(&candidate);
    }
    std::vector<const Candidate*> pool = standardOnes;
    if (pool.empty()) {
        // Only a minimized main window is left: the loop restores it.
        if (main)
            for (const Candidate& candidate : recorded)
                if (candidate.minimized && candidate.standard && candidate.window == main) return candidate.window;
        pool = eligible;
    }
    // Everything recorded is minimized or has no area. Returning the first still lets
    // prepareWindow tell the loop to restore it or to wait, where an empty result could lead to a
    // reopen.
    if (pool.empty()) return recorded.empty() ? AXElement() : recorded.front().window;

    // The comparison is strict, so among windows of equal area the one earlier in the list stays.
    const Candidate* largest = pool.front();
    for (const Candidate* candidate : pool)
        if (area(candidate->frame) > area(largest->frame)) largest = candidate;

    // The focused window counts only when the main one is unknown or not in the pool, because the
    // first preferred window found there decides the result.
    for (const AXElement& preferred : {main, focused}) {
        if (!preferred) continue;
        auto member = std::find_if(pool.begin(), pool.end(),
                                   [&](const Candidate* candidate) { return candidate->window == preferred; });
        if (member == pool.end()) continue;
        // A small preferred window (a palette, a login box) loses to a much larger one.
        const DesktopRect& frame = (*member)->frame;
        // With a preferred window of 240 by 100, the area is 24000 and the limit 96000: a largest
        // window of 400 by 240 reaches exactly that and does not win, one of 400 by 300 does.
        const bool small = frame.width <= kSmallSide && frame.height <= kSmallSide;
        if (small && area(largest->frame) > kSmallAreaFactor * area(frame)) return largest->window;
        return (*member)->window;
    }
    return largest->window;
}

// Replaces the chosen window only when its frame matches no system window and exactly one other
// window is visible, large enough, not a dialog and does match. In every other case the choice
// stands, and prepareWindow then reports the unresolved identity if there still is no match.
AXElement ComputerAutomation::alternativeWindow(std::int32_t pid, const AXElement& chosen,
                                                const std::vector<AXElement>& windows, double deadline) {
    DesktopAccessibility& ax = accessibility();
    const std::optional<DesktopRect> chosenFrame = elementFrame(chosen);
    // Without a readable frame there is nothing to compare, so the choice is kept just as when it
    // already matches.
    if (!chosenFrame || matchSystemWindow(pid, std::nullopt, *chosenFrame)) return chosen;
    // A dialog keeps its precedence from chooseWindow even if the window server does not show it
    // yet; swapping it would lead to work on the window behind it.
    if (isTrue(read(ax, chosen, "AXModal")) || isDialogSubrole(text(read(ax, chosen, "AXSubrole")))) return chosen;

    AXElement alternative;
    int found = 0;
    for (const AXElement& window : windows) {
        if (deadline <= MainLoop::main().uptime()) continue;
        if (isTrue(read(ax, window, "AXMinimized")) || isTrue(read(ax, window, "AXModal")) ||
            isDialogSubrole(text(read(ax, window, "AXSubrole"))))
            continue;
        const std::optional<DesktopRect> frame = elementFrame(window);
        if (!frame || !(frame->width >= kAlternativeMinWidth && frame->height >= kAlternativeMinHeight)) continue;
        if (!matchSystemWindow(pid, std::nullopt, *frame)) continue;
        alternative = window;
        ++found;
    }
    // Two or more would be a guess.
    return found == 1 ? alternative : chosen;
}

// An error returned here ends the preparation, since ensureApplicationWindow throws it at once. A
// waiting state only hands over its error to be remembered: the loop looks again and throws it if
// the time runs out with no better answer. Whatever may pass by itself must therefore be waiting,
// not an error.
Expected<ComputerAutomation::PreparationState, ComputerControlError> ComputerAutomation::prepareWindow(
    const ProbeRequest& request, double deadline, ProbeState& state) {
    // The callback given to open in openApplication sets this flag later, so a failed launch is
    // noticed by a following look and not by the one that asked for it.
    if (request.openResult && request.openResult->failed)
        return makeUnexpected(ComputerControlError(kOpenFailed, "APP_LAUNCH_FAILED"));

    DesktopApplications& applications = *services_.applications;
    std::optional<DesktopRunningApplication> instance;
    for (DesktopRunningApplication& running : applications.running(request.appId))
        if (!running.terminated) {
            instance = std::move(running);
            break;
        }
    if (!instance) return PreparationState::needsOpen("launch_app");
    // An empty verificationProcess differs from every pid too, so a look after an action without a
    // verified process ends with WINDOW_CHANGED.
    const std::int32_t pid = instance->pid;
    // After an action only the process the action verified may be looked at.
    if (!request.isRequest && request.verificationProcess != pid)
        return makeUnexpected(ComputerControlError(kProcessChanged, "WINDOW_CHANGED"));
    if (!instance->regular || pid == applications.ownPid())
        return makeUnexpected(ComputerControlError(kNotRegular, "APP_DENIED"));

    const AXElement application = accessibility().applicationElement(pid);
    application.setMessagingTimeout(static_cast<float>(kReadTimeout));
    // noValue means an application without windows and leads on to a reopen. Any other failure
    // says nothing about the windows, so it only waits and must not cause an open.
    const AXOutcome list = accessibility().copyValue(application, "AXWindows");
    if (list.error != AXError::success && list.error != AXError::noValue)
        return PreparationState::waiting(ComputerControlError(
            kWindowListUnreadable, "ACCESSIBILITY_READ_FAILED",
            ComputerControlError::Diagnostic{"window_list", axCode(list.error)}));
    const std::vector<AXElement> windows =
        list.error == AXError::success ? list.value.elements().value_or(std::vector<AXElement>{})
                                       : std::vector<AXElement>{};

    AXElement chosen = chooseWindow(application, windows, deadline);
    if (!chosen) {
        // With no window left, a pending shareable list would describe one that is gone, so it is
        // dropped before the reopen.
        if (windows.empty()) {
            state.content.reset();
            state.pending.reset();
            return PreparationState::needsOpen("reopen_app");
        }
        // Reached when windows exist but the time ran out before one was recorded; the deadline
        // check below then ends the look.
        chosen = windows.front();
    }
    // The visual-first applications show their content in a window the window server may know
    // better than the accessibility tree does.
    if (isVisualFirstApplication(request.appId) && desktopV2Enabled(request.appId))
        chosen = alternativeWindow(pid, chosen, windows, deadline);

    if (deadline <= MainLoop::main().uptime()) return PreparationState::waiting();

    // captureId stays empty until one of the two matching ways below finds the system window. The
    // minimized state comes before every size test because restoring needs only the element, not a
    // usable frame.
    PreparedWindow candidate{{request.appId, pid}, chosen, elementFrame(chosen).value_or(DesktopRect{}), std::nullopt};
    if (isTrue(read(accessibility(), chosen, "AXMinimized"))) return PreparationState::minimized(std::move(candidate));

    const DesktopRect frame = candidate.frame;
    // QQ Music shows only its small mini player until it is brought forward; once that was
    // asked for, it is reopened instead.
    if (request.isRequest && request.appId == kQQMusic && frame.width <= kSmallSide && frame.height <= kSmallSide) {
        state.content.reset();
        state.pending.reset();
        // The flag lives in the probe's state, so it lasts for one preparation: the first small
        // look asks for activate_app, later ones for reopen_app. The loop carries out each reason
        // once, and it may hold back the reopen for a while after the first open.
        if (state.activationRequested) return PreparationState::needsOpen("reopen_app");
        state.activationRequested = true;
        return PreparationState::needsOpen("activate_app");
    }
    if (!(frame.width > 0 && frame.height > 0))
        return PreparationState::waiting(ComputerControlError(kWindowUnreadable, "WINDOW_NOT_AVAILABLE"));

    // This way asks the system windows directly and can be ready in one look, without the
    // shareable list the other applications wait for.
    if (isVisualFirstApplication(request.appId) && desktopV2Enabled(request.appId)) {
        const auto match = matchSystemWindow(pid, std::nullopt, frame);
        if (!match)
            return PreparationState::waiting(ComputerControlError(kIdentityUnresolved, "WINDOW_IDENTITY_UNRESOLVED"));
        candidate.captureId = match->identity.windowID;
        return PreparationState::ready(std::move(candidate));
    }
    return matchShareableWindow(std::move(candidate), state);
}

// Works across several looks: one starts the request and waits, a later one finds the answer in
// the shared box and compares it. The request belongs to the candidate stored in pending, so a
// window that moves or changes meanwhile starts a new one.
Expected<ComputerAutomation::PreparationState, ComputerControlError> ComputerAutomation::matchShareableWindow(
    PreparedWindow candidate, ProbeState& state) {
    // A list asked for another window, or for this one elsewhere, says nothing about it now.
    if (state.pending && !(state.pending->app.pid == candidate.app.pid && state.pending->window == candidate.window &&
                           state.pending->frame == candidate.frame))
        state.content.reset();
    if (!state.content) {
        auto box = std::make_shared<ContentResult>();
        state.content = box;
        state.pending = candidate;
        // Answers later on the main thread; a box dropped meanwhile is filled and never read.
        services_.windows->shareableWindows([box](ScreenAnswer<ShareableContent> answer) {
            box->content = std::move(answer.value);
            if (answer.error || !box->content) box->failed = true;
            if (answer.error) box->status = clampedStatus(answer.error->code);
        });
    }
    // The local pointer keeps the list alive: the loop below resets state.content while it still
    // walks through the rows.
    const std::shared_ptr<ContentResult> box = state.content;
    // A failed request ends the preparation, whereas a list without the window only leads to
    // another look.
    if (box->failed)
        return makeUnexpected(ComputerControlError(kShareableListFailed, "SCREEN_CAPTURE_FAILED",
                                                   ComputerControlError::Diagnostic{"screenshot_window_list",
                                                                                    box->status}));
    if (!box->content) return PreparationState::waiting();

    // Each list is used once: a match from it is not taken again.
    for (const DesktopWindowRow& row : *box->content) {
        // Process and frame together identify the window, and the first row that fits gives the
        // capture id. A row without bounds cannot be compared and is passed over.
        if (row.pid != candidate.app.pid || !row.bounds || !sameFrame(*row.bounds, candidate.frame)) continue;
        state.content.reset();
        candidate.captureId = row.windowId;
        return PreparationState::ready(std::move(candidate));
    }
    // The window may reach the list a little later, so the used list is dropped and the next look
    // requests a fresh one.
    state.content.reset();
    return PreparationState::waiting(ComputerControlError(kWindowNotReady, "WINDOW_NOT_AVAILABLE"));
}

}  // namespace quillstar

// The two scans the observe entry falls back on when a window's tree cannot be read: whether the
// window may still be shown as a bare screenshot, and which attributes failed to read.
//
// Both walk the subtree breadth first over a list that only grows, by index, and make their own
// single calls at a 0.1 s cap per element: a window that is already failing its budgeted reads
// must not be given their retries and pauses again.

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>
#include <utility>

#include "Quillstar/Observation/ComputerAutomation.h"
#include "Support/MainLoop.h"

namespace quillstar {

namespace {

// The diagnostic scan's own sentence for a stopped task.
constexpr const char* kDiagnosticNotBound = "任务已停止";

constexpr std::array<std::string_view, 2> kTerminalApps{"com.apple.Terminal", "com.googlecode.iterm2"};

// Values that mean a person has to handle the window. "AXTerminal" is the subrole a terminal
// widget has on the Linux desktop, where no application identifier gives a terminal away.
bool blocksScreenshot(std::string_view role, std::string_view subrole) {
    return role == "AXSecureTextField" || subrole == "AXSecureTextField" || role == "AXSheet" ||
           role == "AXSystemDialog" || subrole == "AXDialog" || subrole == "AXSystemDialog" ||
           subrole == "AXTerminal";
}

const std::string* textOf(const AXOutcome& outcome) {
    return outcome.error == AXError::success ? outcome.value.get<std::string>() : nullptr;
}

void setGuardTimeout(const AXElement& element, double now, double deadline) {
    element.setMessagingTimeout(static_cast<float>(std::min(deadline - now, ComputerAutomation::kGuardScanTimeout)));
}

}  // namespace

Task<bool> ComputerAutomation::verifySubtreeFreeOfSecureFields(AXElement root, std::string appId, double deadline,
                                                               std::function<bool()> isBound) {
    if (std::find(kTerminalApps.begin(), kTerminalApps.end(), appId) != kTerminalApps.end()) co_return false;
    auto cancelState = co_await currentCancelState();
    const Binding binding{std::move(isBound), std::move(cancelState)};

    struct Queued {
        AXElement element;
        int depth;
    };
    std::vector<Queued> queue{{std::move(root), 0}};
    for (std::size_t position = 0; position < queue.size(); ++position) {
        if (!binding.holds()) throw notBoundError();
        const double now = MainLoop::main().uptime();
        if (!(now < deadline)) co_return false;
        if (queue[position].depth > kGuardScanMaxDepth) co_return false;
        // Copied: appending children may move the queue.
        const AXElement element = queue[position].element;
        const int depth = queue[position].depth;

        setGuardTimeout(element, now, deadline);
        const AXOutcome role = accessibility().copyValue(element, "AXRole");
        const std::string* roleText = textOf(role);
        if (!roleText) co_return false;
        // An element without a subrole is a doubt too.
        const AXOutcome subrole = accessibility().copyValue(element, "AXSubrole");
        const std::string* subroleText = textOf(subrole);
        if (!subroleText) co_return false;
        if (blocksScreenshot(*roleText, *subroleText)) co_return false;

        const AXOutcome children = accessibility().copyValue(element, "AXChildren");
        if (children.error != AXError::success) co_return false;
        auto childElements = children.value.elements();
        if (!childElements) co_return false;
        if (queue.size() + childElements->size() > kGuardScanMaxElements) co_return false;
        for (AXElement& child : *childElements) queue.push_back({std::move(child), depth + 1});

        co_await yieldNow();
    }
    co_return true;
}

Task<std::vector<ComputerReadDiagnostic>> ComputerAutomation::scanRolesForDiagnostic(AXElement root, double deadline,
                                                                                     std::function<bool()> isBound) {
    auto cancelState = co_await currentCancelState();
    const Binding binding{std::move(isBound), std::move(cancelState)};
    auto deadlinePassed = [deadline] { return !(MainLoop::main().uptime() < deadline); };

    std::vector<ComputerReadDiagnostic> diagnostics;
    std::vector<AXElement> queue{std::move(root)};
    for (std::size_t position = 0; position < queue.size() && position != kDiagnosticScanMaxElements &&
                                   diagnostics.size() < kDiagnosticScanMaxDiagnostics && !deadlinePassed();
         ++position) {
        if (!binding.holds()) throw ComputerControlError(kDiagnosticNotBound, "COMPUTER_NOT_BOUND");
        const AXElement element = queue[position];

        setGuardTimeout(element, MainLoop::main().uptime(), deadline);
        const AXOutcome role = accessibility().copyValue(element, "AXRole");
        std::optional<std::string> roleText;
        if (const std::string* text = textOf(role)) roleText = *text;
        recordUnavailableAttribute("role", axCode(role.error), diagnostics, roleText);
        if (deadlinePassed()) break;

        const AXOutcome subrole = accessibility().copyValue(element, "AXSubrole");
        recordUnavailableAttribute("subrole", axCode(subrole.error), diagnostics, roleText);
        if (deadlinePassed()) break;

        const AXOutcome children = accessibility().copyValue(element, "AXChildren");
        recordUnavailableAttribute("children", axCode(children.error), diagnostics, roleText);
        if (children.error == AXError::success) {
            if (auto childElements = children.value.elements()) {
                const std::size_t room =
                    queue.size() < kDiagnosticScanMaxElements ? kDiagnosticScanMaxElements - queue.size() : 0;
                const std::size_t taken = std::min(childElements->size(), room);
                queue.insert(queue.end(), std::make_move_iterator(childElements->begin()),
                             std::make_move_iterator(childElements->begin() + static_cast<std::ptrdiff_t>(taken)));
            }
        }

        co_await yieldNow();
    }
    co_return diagnostics;
}

}  // namespace quillstar

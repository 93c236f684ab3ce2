/*
 * Answers the steps of a drag over the page by testing the dragged types and then asking the
 * bridge, which holds the state shared between the steps. Entering resets the bridge's reports,
 * each move works out the operation afresh, and a drop is first prepared and then performed. The
 * bridge is held weakly and locked anew whenever it is used, so once it is gone a drag gets none
 * or false.
 */
#include "Quillstar/Transfer/FileDropWebView.h"

#include <string>
#include <utility>

#include "Quillstar/Transfer/NativeFileDropBridge.h"
#include "Quillstar/Transfer/NativeFileDropRules.h"

namespace quillstar {

namespace {
const char* text(bool value) { return value ? "true" : "false"; }
}  // namespace

FileDropWebView::FileDropWebView(std::weak_ptr<PlatformWebView> view) : view_(std::move(view)) {}

bool FileDropWebView::supportsDrag(const std::vector<std::string>& types) const {
    return NativeFileDropRules::isSupported(types);
}

DragOperation FileDropWebView::dragEntered(const DragInfo& drag) {
    const bool supported = supportsDrag(drag.types);
    auto bridge = nativeFileDrop.lock();
    if (bridge) {
        // The reset precedes dragOperation() below, which reads and sets the bridge's report
        // state; in the other order it would discard what this drag had just recorded.
        bridge->resetDragReports();
        bridge->logger().info(
            "drag-enter supported=%{bool}d enabled=%{bool}d recipient=%{bool}d trusted=%{bool}d active=%ld "
            "copy=%{bool}d generic=%{bool}d",
            {text(supported), text(bridge->enabled()), text(bridge->recipientGeneration().has_value()),
             text(bridge->viewShowsPage()), std::to_string(bridge->waitingBatchCount()), text(drag.actions.copy),
             text(drag.actions.generic)});
    }
    // An unsupported drag is the web view's own; its answer is not this one.
    if (!supported || !bridge) return DragOperation::none;
    return dragOperation(drag);
}

DragOperation FileDropWebView::dragUpdated(const DragInfo& drag) {
    // Asked again on every move, so a bridge that stops accepting in mid-drag turns a copy into
    // none.
    return supportsDrag(drag.types) ? dragOperation(drag) : DragOperation::none;
}

void FileDropWebView::dragExited(const DragInfo& /*drag*/) {
    if (auto bridge = nativeFileDrop.lock()) bridge->setDragOver(false);
}

void FileDropWebView::dragEnded(const DragInfo& /*drag*/) {
    // Clears the flag dragOperation() sets, for a drag that ends without leaving the view first.
    if (auto bridge = nativeFileDrop.lock()) bridge->setDragOver(false);
}

bool FileDropWebView::prepareForDrop(const DragInfo& drag) {
    if (!supportsDrag(drag.types)) return false;
    auto bridge = nativeFileDrop.lock();
    if (!bridge) return false;
    // The bridge may have changed since the last move, so the earlier answer is not reused; a
    // refusal is reported with the reason that holds now.
    const bool accepted = bridge->canAccept();
    bridge->logger().info("prepare accepted=%{bool}d", {text(accepted)});
    if (!accepted) bridge->reportRejection(bridge->refusalReason());
    return accepted;
}

bool FileDropWebView::performDrop(const DragInfo& drag, std::shared_ptr<const DropPasteboard> pasteboard) {
    if (!supportsDrag(drag.types)) return false;
    auto bridge = nativeFileDrop.lock();
    return bridge && pasteboard ? bridge->performDrop(pasteboard) : false;
}

DragOperation FileDropWebView::dragOperation(const DragInfo& drag) {
    auto bridge = nativeFileDrop.lock();
    if (!bridge) return DragOperation::none;
    // An earlier move may have been accepted, so the drag-over state is cleared before the refusal
    // is reported.
    if (!bridge->canAccept()) {
        bridge->setDragOver(false);
        bridge->reportRejection(bridge->refusalReason());
        return DragOperation::none;
    }
    // Copy wins when the source offers both copy and generic; generic alone gives generic. With
    // neither, the result is none, the drag-over state goes off and "operation_unavailable" is
    // reported.
    DragOperation operation = DragOperation::none;
    if (drag.actions.copy) {
        operation = DragOperation::copy;
    } else if (drag.actions.generic) {
        operation = DragOperation::generic;
    }
    bridge->setDragOver(operation != DragOperation::none);
    // Moves arrive in quick succession, so the log line is written once and then held back by the
    // mark. The rejection below is outside this guard and goes to the bridge on each such move.
    if (!bridge->operationReported()) {
        bridge->logger().info("operation accepted=%{bool}d", {text(operation != DragOperation::none)});
        bridge->markOperationReported();
    }
    if (operation == DragOperation::none) bridge->reportRejection("operation_unavailable");
    return operation;
}

}  // namespace quillstar

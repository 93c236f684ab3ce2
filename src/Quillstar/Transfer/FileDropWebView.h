#pragma once
// The drop delegate of the page's web view: drags that carry files or an image go to the drop
// bridge, every other drag to the web view's own handling. Main thread.

#include <memory>
#include <vector>
#include <string>

#include "Platform/DropTarget.h"
#include "Platform/PlatformWebView.h"

namespace quillstar {

class NativeFileDropBridge;

class FileDropWebView final : public WebViewDropDelegate, public std::enable_shared_from_this<FileDropWebView> {
public:
    explicit FileDropWebView(std::weak_ptr<PlatformWebView> view);

    // Set by the bridge's install; empty before it and once the bridge is gone.
    std::weak_ptr<NativeFileDropBridge> nativeFileDrop;

    std::shared_ptr<PlatformWebView> platformView() const { return view_.lock(); }

    bool supportsDrag(const std::vector<std::string>& types) const override;
    DragOperation dragEntered(const DragInfo& drag) override;
    DragOperation dragUpdated(const DragInfo& drag) override;
    void dragExited(const DragInfo& drag) override;
    bool prepareForDrop(const DragInfo& drag) override;
    bool performDrop(const DragInfo& drag, std::shared_ptr<const DropPasteboard> pasteboard) override;
    void dragEnded(const DragInfo& drag) override;

private:
    // The operation the page's bridge allows for this drag; reports a refusal to the page.
    DragOperation dragOperation(const DragInfo& drag);

    std::weak_ptr<PlatformWebView> view_;
};

}  // namespace quillstar

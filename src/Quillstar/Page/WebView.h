#pragma once
// The page's web view as the main window shows it, and the one place where the page's bridges
// are created and linked.
//
// `makeView` builds one configuration, registers every script-message handler of the
// registration table in its fixed order with the user scripts that follow them, creates the
// platform view, links the coordinator and the bridges to it and starts the first load of the
// entry URL (60 s). `dismantle` ends the work of the bridges that outlive a single message.
// A new `WebView` (the failure view's retry) builds everything afresh.
//
//   WebView webView(entryURL, [](std::string text) { /* show the failure view */ });
//   window->showWebView(webView.makeView(window));

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/PlatformWebView.h"
#include "Platform/Window.h"
#include "Quillstar/Page/WebViewCoordinator.h"

namespace quillstar {

class FileDropWebView;
class NativeAccountBridge;
class NativeAuthBridge;
class NativeComputerBridge;
class NativeDownloadBridge;
class NativeFileBridge;
class NativeFileDropBridge;
class NativePrinterLanBridge;
class NativeSaveTextBridge;
class NativeWorkflowConfigPicker;
class SaltgroveRuntime;
class WebConsoleBridge;

class WebView final {
public:
    using Coordinator = WebViewCoordinator;

    // One row of the registration table. Rows whose bridge is not built yet stay in the table,
    // in their place, with `built` false: the page sees no handler of that name.
    struct BridgeSlot {
        const char* name;
        bool withReply;
        bool built;
    };
    static const std::vector<BridgeSlot>& registrationTable();

    // The user scripts, all at document start.
    static std::string fileDropFlagScript();
    static std::string versionScript(const std::optional<std::string>& shortVersion);
    static std::string backKeyScript();
    static std::string meetingCaptureFlagScript();

    WebView(std::string entryURL, std::function<void(std::string)> onLoadFailure);
    ~WebView();
    WebView(const WebView&) = delete;
    WebView& operator=(const WebView&) = delete;

    // Builds the platform web view and starts the first load (once). The keyboard commands
    // join `window`, the main window that shows the view, when one is given.
    std::shared_ptr<PlatformWebView> makeView(const std::shared_ptr<Window>& window = nullptr);
    void dismantle();

    const std::string& entryURL() const { return entryURL_; }
    const std::shared_ptr<PlatformWebView>& view() const { return view_; }
    Coordinator& coordinator() { return *coordinator_; }
    const std::shared_ptr<NativeAuthBridge>& authBridge() const { return authBridge_; }
    const std::shared_ptr<NativeComputerBridge>& computerBridge() const { return computerBridge_; }
    const std::shared_ptr<NativeAccountBridge>& accountBridge() const { return accountBridge_; }
    const std::shared_ptr<NativeFileBridge>& fileBridge() const { return fileBridge_; }
    const std::shared_ptr<NativeDownloadBridge>& downloadBridge() const { return downloadBridge_; }
    const std::shared_ptr<NativeWorkflowConfigPicker>& workflowPicker() const { return workflowPicker_; }
    const std::shared_ptr<NativeSaveTextBridge>& saveTextBridge() const { return saveTextBridge_; }
    const std::shared_ptr<SaltgroveRuntime>& saltgroveRuntime() const { return coordinator_->saltgroveRuntime(); }
    const std::shared_ptr<NativeFileDropBridge>& fileDropBridge() const { return coordinator_->fileDropBridge(); }
    const std::shared_ptr<NativePrinterLanBridge>& printerLanBridge() const { return coordinator_->printerLanBridge(); }
    // The platform view's drop delegate; none before `makeView` and after `dismantle`.
    const std::shared_ptr<FileDropWebView>& fileDropView() const { return fileDropView_; }

private:
    struct Registration;
    static const std::vector<Registration>& registrations();

    void registerBridges(WebViewConfiguration& configuration);
    SecurityOrigin pageOrigin() const;

    std::string entryURL_;
    std::unique_ptr<Coordinator> coordinator_;
    std::shared_ptr<PlatformWebView> view_;
    // Held here only: the platform view and the bridge hold it weakly.
    std::shared_ptr<FileDropWebView> fileDropView_;
    std::shared_ptr<WebConsoleBridge> consoleBridge_;
    std::shared_ptr<NativeAuthBridge> authBridge_;
    std::shared_ptr<NativeComputerBridge> computerBridge_;
    std::shared_ptr<NativeAccountBridge> accountBridge_;
    std::shared_ptr<NativeFileBridge> fileBridge_;
    std::shared_ptr<NativeDownloadBridge> downloadBridge_;
    std::shared_ptr<NativeWorkflowConfigPicker> workflowPicker_;
    std::shared_ptr<NativeSaveTextBridge> saveTextBridge_;
};

}  // namespace quillstar

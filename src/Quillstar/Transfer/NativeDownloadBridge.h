#pragma once
// The page's downloads to places the user picks ("nativeDownload") and its questions about
// files saved that way ("nativeSavedDownload", with reply). One bridge per web view; the
// process's one download engine is `NativeDownloadService`.
//
//   auto bridge = std::make_shared<NativeDownloadBridge>(entryURL);
//   configuration.addScriptMessageHandler("nativeDownload", bridge, SenderPolicy::anyFrame());
//   configuration.addScriptMessageHandlerWithReply("nativeSavedDownload", bridge, SenderPolicy::anyFrame());
//   bridge->setWebView(view);   // once the view exists
//
// Main thread only.

#include <memory>
#include <optional>
#include <string>

#include "Platform/Panels.h"
#include "Platform/PlatformWebView.h"
#include "Support/Json.h"
#include "Support/Logger.h"

namespace quillstar {

class MacSavedDownloads;

class NativeDownloadBridge final : public ScriptMessageHandler,
                                   public ScriptMessageHandlerWithReply,
                                   public std::enable_shared_from_this<NativeDownloadBridge> {
public:
    static constexpr const char* kMessageName = "nativeDownload";
    static constexpr const char* kSavedMessageName = "nativeSavedDownload";

    explicit NativeDownloadBridge(std::string entryURL);
    ~NativeDownloadBridge() override;

    void setWebView(const std::shared_ptr<PlatformWebView>& view) { webView_ = view; }

    // "nativeDownload".
    void didReceiveScriptMessage(const ScriptMessage& message) override;
    // "nativeSavedDownload" (NativeDownloadBridge+Saved.cpp).
    void didReceiveScriptMessage(const ScriptMessage& message, std::function<void(ScriptResult)> reply) override;

    // One page call of `window.__nativeDownload__`, evaluated later on the main loop.
    void callPage(const std::string& method, Json arguments);
    void cancelDownload(const std::string& key);

    // The saved-location index this bridge answers from (tests give their own).
    void setSavedDownloads(MacSavedDownloads* saved) { savedDownloads_ = saved; }

private:
    MacSavedDownloads& savedDownloads() const;

    std::weak_ptr<PlatformWebView> webView_;
    std::optional<std::string> entryURL_;
    Logger logger_;
    struct PendingPanel {
        std::string key;
        std::shared_ptr<PanelHandle> panel;
        std::uint64_t id = 0;
    };
    std::optional<PendingPanel> pendingPanel_;
    MacSavedDownloads* savedDownloads_ = nullptr;
};

}  // namespace quillstar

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
// Both handlers hear every frame and answer refusals themselves: a subframe, a host other than
// 127.0.0.1 or a body that is no object gets "reject" with an empty key; a scheme or port
// other than the entry URL's gets nothing.
//
// Page calls go to `window.__nativeDownload__` ("start", "progress", "resolve", "reject",
// "cancel"), each evaluated on a later turn of the main loop. Main thread only.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Platform/Panels.h"
#include "Platform/PlatformWebView.h"
#include "Quillstar/Transfer/KnowledgeDownload.h"
#include "Support/Json.h"
#include "Support/Logger.h"

namespace quillstar {

class MacSavedDownloads;
class NativeDownloadService;

class NativeDownloadBridge final : public ScriptMessageHandler,
                                   public ScriptMessageHandlerWithReply,
                                   public std::enable_shared_from_this<NativeDownloadBridge> {
public:
    static constexpr const char* kMessageName = "nativeDownload";
    static constexpr const char* kSavedMessageName = "nativeSavedDownload";

    // `entryURL`: the page's loopback entry URL; its scheme and port must be the sender's.
    explicit NativeDownloadBridge(std::string entryURL);
    // With its own engine instead of the shared one (tests).
    NativeDownloadBridge(std::string entryURL, NativeDownloadService& service);
    ~NativeDownloadBridge() override;

    void setWebView(const std::shared_ptr<PlatformWebView>& view) { webView_ = view; }

    // "nativeDownload".
    void didReceiveScriptMessage(const ScriptMessage& message) override;
    // "nativeSavedDownload" (NativeDownloadBridge+Saved.cpp).
    void didReceiveScriptMessage(const ScriptMessage& message, std::function<void(ScriptResult)> reply) override;

    // One page call of `window.__nativeDownload__`, evaluated later on the main loop; nothing
    // when `arguments` cannot be written as JSON.
    void callPage(const std::string& method, Json arguments);
    // Closes this bridge's save panel when it was opened for `key` (the page hears "cancel"),
    // else cancels the running knowledge-base download under `key`.
    void cancelDownload(const std::string& key);

    // The saved-location index this bridge records into and answers from (tests give their own).
    void setSavedDownloads(MacSavedDownloads* saved) { savedDownloads_ = saved; }
    MacSavedDownloads& savedDownloads() const;

    // Whether a save panel of this bridge is open.
    bool hasPendingPanel() const { return pendingPanel_.has_value(); }

private:
    NativeDownloadService& service() const;
    void handleDownload(const ScriptMessage& message, const std::string& key, bool knowledge);
    void panelDidEnd(std::uint64_t panelID, std::optional<std::filesystem::path> chosen, const std::string& key,
                     const std::string& url, const std::optional<std::string>& downloadID,
                     const std::optional<KnowledgeDownload>& knowledge);

    std::weak_ptr<PlatformWebView> webView_;
    std::optional<std::string> entryURL_;
    Logger logger_;
    struct PendingPanel {
        std::string key;
        std::shared_ptr<PanelHandle> panel;
        std::uint64_t id = 0;
    };
    std::optional<PendingPanel> pendingPanel_;
    std::uint64_t nextPanelID_ = 0;
    MacSavedDownloads* savedDownloads_ = nullptr;
    NativeDownloadService* service_ = nullptr;
};

}  // namespace quillstar

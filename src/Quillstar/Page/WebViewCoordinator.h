#pragma once
// The delegate of the page's web view and the owner of per-page state that outlives a message.
//
// It reloads the entry URL after failed loads (after 0.5 s, 1 s, 1.5 s; the fourth failure in a
// row hands a text to the failure view), reloads after a lost content process (the fourth loss
// hands over too), keeps links off the page's origin out of the main view (they go to the
// in-app browser or the desktop), shows a return button while the view is off the origin,
// answers the loopback authentication challenges, decides microphone requests, and handles the
// view's own downloads and file inputs (WebViewCoordinator+Downloads.cpp), and gives the main
// window two keyboard commands ahead of the page (WebViewCoordinator+Keys.cpp): Control-[ asks
// the page to go back, Control-V pastes the clipboard's files or image into the page.
//
// Loads that were cancelled, or that turned into a download or were handed elsewhere, are no
// failures; the application's own load time-out is one.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Platform/Pasteboard.h"
#include "Platform/PlatformWebView.h"
#include "Platform/Window.h"
#include "Quillstar/Staging/NativePasteFileStore.h"
#include "Quillstar/Page/WebURL.h"
#include "Support/Logger.h"
#include "Support/Task.h"
#include "Support/WeakPtr.h"

namespace quillstar {

class NativeComputerBridge;
class NativeFileDropBridge;
class NativePrinterLanBridge;
class SaltgroveRuntime;

class WebViewCoordinator final : public WebViewDelegate {
public:
    // Every load of the page and of the in-app browser.
    static constexpr double kLoadTimeoutSeconds = 60;
    // Test seam: in a test bundle ("FernhillLocalTest" true) a number of seconds above 0 and up
    // to 60 under this key shortens the page's load time-out, so a test need not wait a minute.
    static constexpr const char* kLoadTimeoutForTestingKey = "QuillstarLocalTestLoadTimeout";

    WebViewCoordinator(std::string entryURL, std::function<void(std::string)> onLoadFailure);
    ~WebViewCoordinator() override;
    WebViewCoordinator(const WebViewCoordinator&) = delete;
    WebViewCoordinator& operator=(const WebViewCoordinator&) = delete;

    // Set once by the assembly; held weakly.
    void setWebView(std::weak_ptr<PlatformWebView> webView) { webView_ = std::move(webView); }
    void installReturnButton(PlatformWebView& webView);

    // On the page's origin: scheme, host and port equal to the entry URL's. An empty (absent)
    // URL is off the origin.
    bool isEntryOrigin(const std::string& url) const;
    // Actions of subframes and of frames not known yet never leave.
    bool shouldOpenOutside(const NavigationAction& action) const;
    // The time-out of the page's loads: 60 s, unless a test bundle says otherwise.
    double loadTimeoutSeconds() const { return loadTimeoutSeconds_; }
    void returnToConversation();

    // Computer control of this page, held weakly. It stops ("页面已重新加载，电脑控制已停止") on
    // every committed load, a lost content process and the view's tear-down, if it is on or
    // holds a relay socket.
    void setComputerBridge(std::weak_ptr<NativeComputerBridge> bridge) { computerBridge_ = std::move(bridge); }
    void stopComputerControl();

    // The page's workbench runtime, kept here for the view's life. It closes whenever a
    // main-page load starts and when the content process ends, and answers its own listeners'
    // authentication challenges before anything else is asked.
    void setSaltgroveRuntime(std::shared_ptr<SaltgroveRuntime> runtime) { saltgroveRuntime_ = std::move(runtime); }
    const std::shared_ptr<SaltgroveRuntime>& saltgroveRuntime() const { return saltgroveRuntime_; }

    // The page's drop bridge, kept here for the view's life. Every main-page load start tells it
    // that the page changed, which ends the batches of the page before.
    void setFileDropBridge(std::shared_ptr<NativeFileDropBridge> bridge) { fileDropBridge_ = std::move(bridge); }
    const std::shared_ptr<NativeFileDropBridge>& fileDropBridge() const { return fileDropBridge_; }

    // The page's printer bridge, kept here for the view's life. Every main-page load start and
    // every lost content process give it a fresh page generation, so nothing of the page before
    // is answered, and close its sessions.
    void setPrinterLanBridge(std::shared_ptr<NativePrinterLanBridge> bridge) { printerLanBridge_ = std::move(bridge); }
    const std::shared_ptr<NativePrinterLanBridge>& printerLanBridge() const { return printerLanBridge_; }

    // ---- Downloads and file inputs ----
    NavigationPolicy responsePolicy(const NavigationResponse& response) const;
    static std::string sanitizedDownloadFileName(std::string_view suggested);
    void chooseDownloadDestination(DownloadId id, const std::string& suggestedFilename,
                                   std::function<void(std::optional<std::filesystem::path>)> completion);
    void handleSavePanelResult(std::optional<std::filesystem::path> chosen, DownloadId id,
                               const std::function<void(std::optional<std::filesystem::path>)>& completion);
    void presentOpenPanel(const OpenPanelParameters& parameters,
                          std::function<void(std::optional<std::vector<std::filesystem::path>>)> completion);
    void showToast(const std::string& title);

    // ---- Keyboard commands ----
    // Control (the original platform's Command key) alone with "[" or "v", while `window` is
    // the key window. The monitor holds the coordinator and the view weakly; it is removed with
    // the coordinator. Once.
    void installKeyMonitor(const std::shared_ptr<Window>& window);
    // True consumes the key; false lets it go on to the view. Control-V consumes the key when
    // the clipboard offers files or an image; they are read and staged afterwards (staging off
    // the main thread), and the page hears of them when that is done.
    bool handleKeyDown(const KeyEvent& event);
    void askPageToGoBack();
    void dispatchPasteEvent(const std::vector<NativePasteFileStore::Descriptor>& files,
                            const std::vector<std::string>& errors, PlatformWebView& webView);
    static constexpr const char* kPasteEventName = "fernhill-native-file-paste";
    // Calls the page's `window.__nativeBack__` if it has one; yields a Boolean.
    static std::string goBackScript();
    // Dispatches the paste event with {"files","errors"} as its detail.
    static std::string pasteEventScript(const std::vector<NativePasteFileStore::Descriptor>& files,
                                        const std::vector<std::string>& errors);
    const std::optional<KeyMonitorId>& desktopKeyboardMonitor() const { return desktopKeyboardMonitor_; }

    int reloadAttempts() const { return reloadAttempts_; }
    int processTerminations() const { return processTerminations_; }
    // Where a running download goes; none when it has no destination (yet).
    std::optional<std::filesystem::path> downloadDestination(DownloadId id) const;

    // ---- WebViewDelegate ----
    void didStartProvisionalNavigation() override;
    void didCommitNavigation() override;
    void didFinishNavigation() override;
    void didFailNavigation(const NavigationError& error, bool provisional) override;
    void webContentProcessDidTerminate() override;
    NavigationPolicy decidePolicyForNavigationAction(const NavigationAction& action) override;
    NavigationPolicy decidePolicyForNavigationResponse(const NavigationResponse& response) override {
        return responsePolicy(response);
    }
    void didRequestNewWindow(const NavigationAction& action) override;
    AuthenticationAnswer didReceiveAuthenticationChallenge(const AuthenticationChallenge& challenge) override;
    void decideMediaCapturePermission(const MediaCaptureRequest& request, std::function<void(bool)> decide) override;
    void runOpenPanel(const OpenPanelParameters& parameters,
                      std::function<void(std::optional<std::vector<std::filesystem::path>>)> done) override;
    void decideDownloadDestination(DownloadId id, const std::string& suggestedFilename,
                                   std::function<void(std::optional<std::filesystem::path>)> decide) override {
        chooseDownloadDestination(id, suggestedFilename, std::move(decide));
    }
    void downloadDidFinish(DownloadId id) override;
    void downloadDidFail(DownloadId id, const std::string& description) override;

private:
    // A chosen destination and the temporary file beside it that the download writes; the
    // temporary file replaces the destination only once the download has finished, so a failed
    // or cancelled download never costs the user the file that was there.
    struct Destination {
        std::filesystem::path chosen;
        std::filesystem::path temporary;
    };

    // Downloads still running when the coordinator goes: cancelled, their partial files removed.
    void abandonDownloads();
    void reportNavigationFailure(const NavigationError& error, const char* stage);
    void handleLoadFailure(const NavigationError& error, const char* stage);
    // A fresh page generation for the printer bridge, then its sessions close.
    void renewPrinterLanPage();
    void updateReturnButton(const std::string& url);
    void loadEntryURL(PlatformWebView& webView);
    static Task<void> pasteFromClipboard(WeakPtr<WebViewCoordinator> weak, std::shared_ptr<Pasteboard> pasteboard,
                                         PasteboardFormats offered);

    std::weak_ptr<PlatformWebView> webView_;
    // Bridges that end per-page work: the computer bridge (weak), the workbench runtime, the
    // printer bridge and the drop bridge.
    std::weak_ptr<NativeComputerBridge> computerBridge_;
    std::shared_ptr<SaltgroveRuntime> saltgroveRuntime_;
    std::shared_ptr<NativePrinterLanBridge> printerLanBridge_;
    std::shared_ptr<NativeFileDropBridge> fileDropBridge_;
    std::string entryURL_;
    WebURL entry_;
    double loadTimeoutSeconds_ = kLoadTimeoutSeconds;
    std::function<void(std::string)> onLoadFailure_;
    std::map<DownloadId, Destination> downloadDestinations_;
    std::set<DownloadId> downloadsWithoutFailureToast_;
    int reloadAttempts_ = 0;
    int processTerminations_ = 0;
    bool returnButtonInstalled_ = false;
    std::optional<KeyMonitorId> desktopKeyboardMonitor_;
    std::weak_ptr<Window> keyWindow_;
    // Pastes still reading or staging; cancelled with the coordinator.
    std::shared_ptr<CancelState> pasteWork_ = std::make_shared<CancelState>();
    Logger logger_;
    WeakPtrFactory<WebViewCoordinator> weakFactory_{this};
};

}  // namespace quillstar

#pragma once
// A WebKitGTK 6.0 web view behind the `PlatformWebView` seam. The main frame's load events go
// to the delegate: load-changed (started, committed, finished) and load-failed (cancelled,
// interrupted by a policy change, or any other error with its description; a failure before
// the commit is provisional), and web-process-terminated.
//
// `load` also starts an application-side timer: a load that has not finished when it fires is
// reported as a TimedOut failure (not as a cancellation) and stopped.
//
// Script messages: the project's web-process extension gives every frame the page's
// `window.webkit.messageHandlers.<name>.postMessage` for the configuration's names and sends
// each message here with the frame's main-frame flag and URL (the engine's, not the page's
// word). The sender's origin is derived from that URL; a document without a host of its own
// (about:blank, srcdoc, data:) has an origin that matches no page, so such a sender only
// reaches handlers that accept any frame. Views whose configurations register the same names
// share a web context (the extension learns the names when a web process starts).
//
// Everything the view wants decided goes to the delegate: navigation and response policies,
// new windows (never opened), downloads, HTTP authentication, microphone and camera requests
// and file inputs. Limits of WebKitGTK 2.50: a navigation action does not tell which frame it
// targets, so an action the user started (a link, a form, back, reload) or the view's own load
// counts as the main frame's and any other (a frame's src, a script's location change without a
// gesture) as a subframe's; a named target frame other than "_top" is a subframe. A media
// request does not tell its frame either: it is reported as the main frame's, with the main
// document's origin (cross-origin frames are refused capture by the engine's default
// permissions policy unless the page delegates it).
//
// The widget is an overlay: the web view fills it and the optional overlay button floats over
// its top-leading corner.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "Platform/PlatformWebView.h"
#include "Support/MainLoop.h"

typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitDownload WebKitDownload;
typedef struct _GtkWidget GtkWidget;

namespace quillstar::gtk {

class GtkPlatformWebView final : public PlatformWebView {
public:
    explicit GtkPlatformWebView(const WebViewConfiguration& configuration);
    ~GtkPlatformWebView() override;
    GtkPlatformWebView(const GtkPlatformWebView&) = delete;
    GtkPlatformWebView& operator=(const GtkPlatformWebView&) = delete;

    void setDelegate(WebViewDelegate* delegate) override { delegate_ = delegate; }
    void load(const std::string& url, double timeoutSeconds) override;
    void reload() override;
    void stopLoading() override;
    std::string url() const override;
    std::vector<std::string> backList() const override;
    void goBack(std::size_t index) override;
    void evaluateJavaScript(const std::string& script) override;
    void evaluateJavaScript(const std::string& script, std::function<void(ScriptResult)> completion) override;
    void removeScriptMessageHandler(const std::string& name) override;
    void useWindowBackgroundUnderPage() override;
    void installOverlayButton(const OverlayButtonSpec& spec, std::function<void()> action) override;
    void setOverlayButtonHidden(bool hidden) override;
    bool windowHasAttachedSheet() const override;
    void paste() override;
    void cancelDownload(DownloadId id) override;

    WebKitWebView* webKitView() const { return view_; }
    // What a window shows: the overlay holding the web view.
    GtkWidget* widget() const { return overlay_; }
    const WebViewConfiguration& configuration() const { return configuration_; }

    // The web-process extension's folder: $QUILLSTAR_WEBEXTENSION_DIR, else "webextension"
    // beside the running binary, else the installed one; none when the library is in none.
    static std::optional<std::filesystem::path> webExtensionDirectory();
    // The origin of a document at `url` (port 0 for the scheme's default).
    static SecurityOrigin originOf(const std::string& url);

private:
    struct DownloadState;

    WebViewDelegate& delegate();
    static void onLoadChanged(WebKitWebView* view, int event, void* self);
    static int onLoadFailed(WebKitWebView* view, int event, char* uri, void* error, void* self);
    static void onWebProcessTerminated(WebKitWebView* view, int reason, void* self);
    static int onUserMessage(WebKitWebView* view, void* message, void* self);
    static int onDecidePolicy(WebKitWebView* view, void* decision, int type, void* self);
    static GtkWidget* onCreate(WebKitWebView* view, void* action, void* self);
    static int onAuthenticate(WebKitWebView* view, void* request, void* self);
    static int onPermissionRequest(WebKitWebView* view, void* request, void* self);
    static int onRunFileChooser(WebKitWebView* view, void* request, void* self);
    static void onDownloadStarted(void* session, WebKitDownload* download, void*);
    void timeOut();
    void adoptDownload(WebKitDownload* download);
    NavigationAction navigationActionOf(void* action, int decisionType) const;

    WebViewConfiguration configuration_;
    WebKitWebView* view_;
    GtkWidget* overlay_;
    GtkWidget* overlayButton_ = nullptr;
    std::function<void()> overlayAction_;
    WebViewDelegate* delegate_ = nullptr;
    TimerHandle timeout_;
    bool timedOut_ = false;  // reported; the engine's end of that load is not
    bool committed_ = false;
    // WebKit follows a failed load with a "finished" event; the delegate hears only the failure.
    bool failedSinceStart_ = false;
    // URLs this view itself was asked to load: their navigation actions are the main frame's.
    std::set<std::string> ownLoads_;
    // The last action allowed for a new window, handed over when WebKit asks for the window.
    std::optional<NavigationAction> newWindowAction_;
    // Downloads of this view that have not ended (each holds a reference); cancelled with the view.
    std::map<DownloadId, WebKitDownload*> downloads_;
    // Completions that arrive after the view is gone (script results, replies, panels, media
    // decisions, download destinations) do nothing.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class GtkPlatformWebViewFactory final : public PlatformWebViewFactory {
public:
    std::shared_ptr<PlatformWebView> createWebView(const WebViewConfiguration& configuration) override;
};

}  // namespace quillstar::gtk

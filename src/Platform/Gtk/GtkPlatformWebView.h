#pragma once
// A WebKitGTK 6.0 web view behind the `PlatformWebView` seam. The main frame's load events go
// to the delegate: load-changed (started, committed, finished) and load-failed (cancelled,
// interrupted by a policy change, or any other error with its description; a failure before
// the commit is provisional), and web-process-terminated.
//
// `load` also starts an application-side timer: a load that has not committed when it fires is
// reported as a TimedOut failure (not as a cancellation) and stopped. The commit ends the timer:
// a subresource that never answers does not fail a page that is already shown.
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
// and file inputs.
//
// Frames of navigations: a WebKitGTK 2.50 navigation action does not tell which frame it
// navigates, and while the main frame loads a document the page asked for, neither the view's
// URL nor its main resource names it before the response. What the view knows: its own `load`
// and a "_top" target are the main frame's, a new-window request is no frame's. Every other
// http(s) action goes to the delegate with target Unknown; the first sure sign is the response
// policy's "main frame, main resource" flag. There the action policy is asked again with Main and
// the response URL, unless it already allowed that very URL for the main frame (for a load that
// fails before any response: the failing URL). Cancel ignores the response, so the page stays as
// it was and the delegate hears no start, commit or failure of that load (the start of a load
// the page began is held back until the frame is known); Download turns it into a download.
// Subframe loads never come back to the delegate. Other schemes have no response to wait for
// (mailto:, tel:): an action the user started (a link, a form, back, reload) or one before the
// first commit counts as the main frame's unless it names a target frame; anything else as a
// subframe's.
//
// A media request does not tell its frame either: it is reported as the main frame's, with the
// main document's origin (cross-origin frames are refused capture by the engine's default
// permissions policy unless the page delegates it).
//
// The widget is an overlay: the web view fills it and the optional overlay button floats over
// its top-leading corner.
//
// Drops: a drop target of the view's own sits on the web view in the capture phase. Every drag
// that enters is reported to the drop delegate (dragEntered); a drag whose types the delegate
// does not support is refused there and left to the engine. A supported drag is the delegate's
// alone: the engine's own drop target is held back for it (it never sees the drag, so the page
// gets no DOM drag events), motions go to dragUpdated (answered with copy or nothing; GTK has
// no "generic" action), a leave to dragExited and dragEnded, and a drop to prepareForDrop, then
// reads the drag's local files (a GdkFileList or "text/uri-list"; other URIs are left out) or,
// without any, the first image offered as PNG, TIFF or JPEG (up to kMaxDroppedImageBytes), hands
// that snapshot to performDrop, finishes the drop with its answer and ends the drag, once.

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
typedef struct _GtkEventController GtkEventController;
typedef struct _GdkDrop GdkDrop;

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
    bool hasWindow() const override;
    void setDropDelegate(std::weak_ptr<WebViewDropDelegate> delegate) override;
    void paste() override;
    void cancelDownload(DownloadId id) override;

    WebKitWebView* webKitView() const { return view_; }
    // The drop target of the view's own (on webKitView(), capture phase).
    GtkEventController* dropTarget() const { return dropTarget_; }
    // Whether the engine's own drop target was found and is held back for supported drags.
    bool holdsBackEngineDrops() const { return engineAcceptHandler_ != 0; }
    // Image bytes read from a drop at most; a larger image gives no data.
    static constexpr std::size_t kMaxDroppedImageBytes = std::size_t{256} << 20;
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
    struct DragState;

    void installDropTarget();
    void removeDropTarget();
    // Whether the delegate takes a drag offering `drop`'s types.
    bool takesDrag(GdkDrop* drop) const;
    void dropTaken(std::unique_ptr<DragState> drag);
    static int onDropAccept(void* target, GdkDrop* drop, void* self);
    static int onEngineDropAccept(void* target, GdkDrop* drop, void* self);
    static int onDragEnter(void* target, GdkDrop* drop, double x, double y, void* self);
    static int onDragMotion(void* target, GdkDrop* drop, double x, double y, void* self);
    static void onDragLeave(void* target, GdkDrop* drop, void* self);
    static int onDrop(void* target, GdkDrop* drop, double x, double y, void* self);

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
    // Asks the action policy about `url` as the main frame's, unless it already allowed exactly
    // that URL for the main frame's current load.
    NavigationPolicy confirmMainFrame(const std::string& url);
    // Tells the delegate of a start held back. False when the delegate let the view go.
    bool releaseHeldStart();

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
    // The URL the delegate allowed as the main frame's for the load under way.
    std::optional<std::string> confirmedMainURL_;
    // The main frame's load started, but whose it is was not known yet: the delegate hears of
    // the start once the action policy allowed it as the main frame's.
    bool startHeld_ = false;
    // The action policy refused the main frame's load when it learned the frame; how that load
    // ends is nobody's business.
    bool disowned_ = false;
    // The last action allowed for a new window, handed over when WebKit asks for the window.
    std::optional<NavigationAction> newWindowAction_;
    // Downloads of this view that have not ended (each holds a reference); cancelled with the view.
    std::map<DownloadId, WebKitDownload*> downloads_;
    std::weak_ptr<WebViewDropDelegate> dropDelegate_;
    GtkEventController* dropTarget_ = nullptr;
    // The engine's drop target (a reference of ours), its own "accept" handler, held blocked, and
    // ours in its place, which hands it only the drags the delegate does not take.
    void* engineDropTarget_ = nullptr;
    unsigned long engineAcceptHandler_ = 0;
    unsigned long engineAcceptGate_ = 0;
    // The supported drag over the view; none once it left or dropped.
    std::unique_ptr<DragState> drag_;
    // Completions that arrive after the view is gone (script results, replies, panels, media
    // decisions, download destinations) do nothing.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class GtkPlatformWebViewFactory final : public PlatformWebViewFactory {
public:
    std::shared_ptr<PlatformWebView> createWebView(const WebViewConfiguration& configuration) override;
};

}  // namespace quillstar::gtk

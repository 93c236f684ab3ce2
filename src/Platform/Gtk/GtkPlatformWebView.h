#pragma once
// A WebKitGTK 6.0 web view behind the `PlatformWebView` seam. The main frame's load events go
// to the delegate: load-changed (started, committed, finished) and load-failed (cancelled,
// interrupted by a policy change, or any other error with its description; a failure before
// the commit is provisional), and web-process-terminated.
//
// `load` also starts an application-side timer: a load that has not finished when it fires is
// stopped and reported as a TimedOut failure, not as a cancellation.
//
// The widget is an overlay: the web view fills it and the optional overlay button floats over
// its top-leading corner. Script-message handlers, user scripts, policy decisions, downloads,
// authentication, media capture and file inputs are not wired yet: the view behaves as
// WebKitGTK does by default for them, and the configuration's handlers and scripts are kept
// but not installed.

#include <functional>
#include <memory>

#include "Platform/PlatformWebView.h"
#include "Support/MainLoop.h"

typedef struct _WebKitWebView WebKitWebView;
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

    WebKitWebView* webKitView() const { return view_; }
    // What a window shows: the overlay holding the web view.
    GtkWidget* widget() const { return overlay_; }
    const WebViewConfiguration& configuration() const { return configuration_; }

private:
    static void onLoadChanged(WebKitWebView* view, int event, void* self);
    static int onLoadFailed(WebKitWebView* view, int event, char* uri, void* error, void* self);
    static void onWebProcessTerminated(WebKitWebView* view, int reason, void* self);

    WebViewConfiguration configuration_;
    WebKitWebView* view_;
    GtkWidget* overlay_;
    GtkWidget* overlayButton_ = nullptr;
    std::function<void()> overlayAction_;
    WebViewDelegate* delegate_ = nullptr;
    TimerHandle timeout_;
    bool timedOut_ = false;
    // WebKit follows a failed load with a "finished" event; the delegate hears only the failure.
    bool failedSinceStart_ = false;
    // Completions of script evaluations that arrive after the view is gone do nothing.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class GtkPlatformWebViewFactory final : public PlatformWebViewFactory {
public:
    std::shared_ptr<PlatformWebView> createWebView(const WebViewConfiguration& configuration) override;
};

}  // namespace quillstar::gtk

#pragma once
// A WebKitGTK 6.0 web view behind the `PlatformWebView` seam. Navigation events go to the observer:
// load-changed (started, committed, finished), load-failed (a cancelled load is reported as
// cancelled, everything else with its description) and web-process-terminated.
//
// `load` also starts an application-side timer: a load that has not finished when it fires is
// stopped and reported as a failure, not as a cancellation, so the caller's retry logic sees it.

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

    void setObserver(WebViewObserver* observer) override { observer_ = observer; }
    void load(const std::string& url, double timeoutSeconds) override;
    std::string url() const override;
    void evaluateJavaScript(const std::string& script) override;

    WebKitWebView* webKitView() const { return view_; }
    GtkWidget* widget() const;

    // The description of a load stopped by its time-out.
    static constexpr const char* kTimedOutDescription = "请求超时。";

private:
    static void onLoadChanged(WebKitWebView* view, int event, void* self);
    static int onLoadFailed(WebKitWebView* view, int event, char* uri, void* error, void* self);
    static void onWebProcessTerminated(WebKitWebView* view, int reason, void* self);

    WebKitWebView* view_;
    WebViewObserver* observer_ = nullptr;
    TimerHandle timeout_;
    bool timedOut_ = false;
    // WebKit follows a failed load with a "finished" event; the observer hears only the failure.
    bool failedSinceStart_ = false;
};

class GtkPlatformWebViewFactory final : public PlatformWebViewFactory {
public:
    std::shared_ptr<PlatformWebView> createWebView(const WebViewConfiguration& configuration) override;
};

}  // namespace quillstar::gtk
